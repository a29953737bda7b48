/*
 * Merges the four BCJ2 streams back into x86 code. Bytes come from the main stream until one
 * completes a branch opcode; then one adaptively modelled bit decides whether an address follows
 * from the call or jump stream, which is made relative and queued in pending_. All state lives in
 * the object, so a read may stop anywhere, even inside an address, and the next continues there.
 */
#include "archive/formats/bcj2.h"

#include "archive/formats/errors.h"

namespace zandel {

namespace {

constexpr size_t kInputBufferSize = 65536;
// The range is brought back to at least this value after each bit. Probabilities settle between 31
// and 2017 of 2048, so neither part of a split falls below 31 * 8192, and a single byte shifted in
// is enough.
constexpr uint32_t kTopValue = 1u << 24;
constexpr int kBitModelTotalBits = 11;
constexpr uint32_t kBitModelTotal = 1u << kBitModelTotalBits;
constexpr int kMoveBits = 5;

Error bcj2Corrupt(const std::string& what) { return withCause("BCJ2: " + what, errArchiveCorrupt); }

// The first mask matches E8 and E9 alike; 80 to 8F count only directly after 0F.
bool isJump(uint8_t previous, uint8_t current) {
  return (current & 0xFE) == 0xE8 || (previous == 0x0F && (current & 0xF0) == 0x80);
}

}  // namespace

Bcj2DecoderStream::Bcj2DecoderStream(std::array<std::unique_ptr<ByteStream>, 4> inputs,
                                     uint64_t output_size)
    : remaining_(output_size) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs_[i].stream = std::move(inputs[i]);
    inputs_[i].buffer = std::make_unique<char[]>(kInputBufferSize);
  }
  // Each model starts at 1024 of 2048, both outcomes equally likely.
  probabilities_.fill(kBitModelTotal >> 1);
}

// The end is remembered in ended, so a finished stream is not read again.
Result<bool> Bcj2DecoderStream::nextByte(Input& input, uint8_t& byte) {
  if (input.position == input.filled) {
    if (input.ended) {
      return false;
    }
    ASSIGN_OR_RETURN(size_t got, input.stream->read(input.buffer.get(), kInputBufferSize));
    input.position = 0;
    input.filled = got;
    if (got == 0) {
      input.ended = true;
      return false;
    }
  }
  byte = static_cast<uint8_t>(input.buffer[input.position++]);
  return true;
}

Status Bcj2DecoderStream::initRangeCoder() {
  // Five bytes go through a 32-bit register, so the first is shifted out and code_ keeps the last
  // four.
  for (int i = 0; i < 5; ++i) {
    uint8_t byte = 0;
    ASSIGN_OR_RETURN(bool got, nextByte(inputs_[3], byte));
    if (!got) {
      return bcj2Corrupt("range coder stream too short");
    }
    code_ = (code_ << 8) | byte;
  }
  started_ = true;
  return okStatus();
}

Result<size_t> Bcj2DecoderStream::read(char* buffer, size_t n) {
  if (!started_ && remaining_ > 0) {
    RETURN_IF_ERROR(initRangeCoder());
  }
  size_t done = 0;
  while (done < n && remaining_ > 0) {
    if (pending_next_ < pending_count_) {
      buffer[done++] = static_cast<char>(pending_[pending_next_++]);
      --remaining_;
      ++output_position_;
      continue;
    }
    uint8_t byte = 0;
    ASSIGN_OR_RETURN(bool got, nextByte(inputs_[0], byte));
    if (!got) {
      return bcj2Corrupt("main stream ends early");
    }
    buffer[done++] = static_cast<char>(byte);
    --remaining_;
    ++output_position_;
    if (!isJump(previous_byte_, byte)) {
      previous_byte_ = byte;
      continue;
    }
    // No bit is taken for an opcode that is the last output byte, since no address can follow.
    if (remaining_ == 0) {
      break;
    }
    // E8 has one model per preceding byte; E9 and the 0F 8x group have one each, which makes 258.
    uint16_t& probability = byte == 0xE8   ? probabilities_[previous_byte_]
                            : byte == 0xE9 ? probabilities_[256]
                                           : probabilities_[257];
    // For the first bit this is 0x1FFFFF * 1024 = 0x7FFFFC00. A code below it means unconverted
    // and lifts the probability from 1024 to 1056; otherwise it drops to 992.
    uint32_t bound = (range_ >> kBitModelTotalBits) * probability;
    bool converted = code_ >= bound;
    if (!converted) {
      range_ = bound;
      probability =
          static_cast<uint16_t>(probability + ((kBitModelTotal - probability) >> kMoveBits));
    } else {
      range_ -= bound;
      code_ -= bound;
      probability = static_cast<uint16_t>(probability - (probability >> kMoveBits));
    }
    if (range_ < kTopValue) {
      uint8_t next = 0;
      ASSIGN_OR_RETURN(bool more, nextByte(inputs_[3], next));
      if (!more) {
        return bcj2Corrupt("range coder stream ends early");
      }
      range_ <<= 8;
      code_ = (code_ << 8) | next;
    }
    if (!converted) {
      previous_byte_ = byte;
      continue;
    }
    Input& source = byte == 0xE8 ? inputs_[1] : inputs_[2];
    uint32_t target = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t part = 0;
      ASSIGN_OR_RETURN(bool more, nextByte(source, part));
      if (!more) {
        return bcj2Corrupt(byte == 0xE8 ? "call stream ends early" : "jump stream ends early");
      }
      target = (target << 8) | part;
    }
    // The position already includes the opcode, so adding 4 gives the address after the operand.
    // With position 0x11 and target 0x115 the result is 0x100, queued as 00 01 00 00. Backward
    // branches rely on unsigned wraparound.
    uint32_t relative = target - static_cast<uint32_t>(output_position_ + 4);
    for (int i = 0; i < 4; ++i) {
      pending_[i] = static_cast<uint8_t>(relative >> (8 * i));
    }
    pending_count_ = 4;
    pending_next_ = 0;
    // Set ahead of time, because the pending branch above hands bytes out without updating it.
    previous_byte_ = pending_[3];
  }
  return done;
}

}  // namespace zandel
