// The BCJ2 branch decoder of 7z archives: x86 CALL (E8) and JMP (E9, 0F 8x) targets were moved
// out of the main stream into a call stream and a jump stream (32-bit big-endian absolute
// addresses); a range-coded bit stream says for each candidate opcode whether its target was
// moved. Decoding puts the relative targets back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "archive/formats/io.h"

namespace zandel {

// Decodes `output_size` bytes from the four BCJ2 inputs (main, call, jump, range coder). Input
// that ends early or runs out of addresses is errArchiveCorrupt. Memory: four 64 KiB buffers.
class Bcj2DecoderStream final : public ByteStream {
 public:
  Bcj2DecoderStream(std::array<std::unique_ptr<ByteStream>, 4> inputs, uint64_t output_size);
  Result<size_t> read(char* buffer, size_t n) override;

 private:
  struct Input {
    std::unique_ptr<ByteStream> stream;
    std::unique_ptr<char[]> buffer;
    size_t position = 0;
    size_t filled = 0;
    bool ended = false;
  };
  // Next byte of input `index`, or false at its end.
  Result<bool> nextByte(Input& input, uint8_t& byte);
  Status initRangeCoder();

  std::array<Input, 4> inputs_;
  uint64_t remaining_;
  uint64_t output_position_ = 0;
  std::array<uint16_t, 258> probabilities_{};
  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
  bool started_ = false;
  uint8_t previous_byte_ = 0;
  // Bytes of a converted address not yet handed out (little-endian, first at index 0).
  std::array<uint8_t, 4> pending_{};
  int pending_count_ = 0;
  int pending_next_ = 0;
};

}  // namespace zandel
