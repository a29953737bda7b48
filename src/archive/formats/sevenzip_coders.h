// The coder pipeline of 7z folders. A folder is a small graph of coders: each coder has packed
// side inputs and one unpacked output; bind pairs connect a coder's input to another coder's
// output, the remaining inputs are the folder's packed streams, and the one output no bind pair
// consumes is the folder's data. Every coder is a ByteStream over its inputs that stops exactly
// at its declared unpack size.
//
// Supported: Copy, LZMA, LZMA2, Delta, the branch filters x86, PowerPC, IA-64, ARM, ARM-Thumb,
// SPARC and ARM64 (liblzma), BCJ2, Deflate (zlib), BZip2 (libbz2) and 7zAES (SHA-256 key
// derivation, AES-256-CBC). PPMd, Deflate64 and anything else is errArchiveUnsupported naming
// the coder. ARM64 needs liblzma 5.4 or later (LZMA_FILTER_ARM64); RISC-V is not supported.
// Branch and delta filters run on any input: liblzma only runs them in front of an LZMA2
// decoder, so their input is framed as LZMA2 uncompressed chunks (a copy, no compression).
//
// Limits: at most kMaxCodersPerFolder coders of at most 4 inputs; an LZMA/LZMA2 dictionary is
// clamped to the coder's output size (a decoder never needs more) and refused above
// kMaxDictionaryBytes, the dictionaries of one folder together above kMaxFolderDictionaryBytes
// (errArchiveTooLarge); 7zAES key derivation with more than 2^kMaxAesCyclesPower rounds is
// refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/formats/io.h"

namespace zandel {

inline constexpr uint64_t kMaxDictionaryBytes = 256ull << 20;
inline constexpr uint64_t kMaxFolderDictionaryBytes = 512ull << 20;
inline constexpr size_t kMaxCodersPerFolder = 8;
inline constexpr uint32_t kMaxCoderStreams = 4;
inline constexpr int kMaxAesCyclesPower = 24;

struct SevenZipCoder {
  std::string method;  // method ID bytes, most significant first
  uint32_t num_in_streams = 1;
  uint32_t num_out_streams = 1;
  std::string properties;
};

struct SevenZipBindPair {
  uint64_t in_index = 0;   // an input of some coder (counted over the whole folder)
  uint64_t out_index = 0;  // the output that feeds it
};

struct SevenZipFolder {
  std::vector<SevenZipCoder> coders;
  std::vector<SevenZipBindPair> bind_pairs;
  std::vector<uint64_t> packed_streams;  // folder input indices fed by the archive, in order
  std::vector<uint64_t> unpack_sizes;    // one per coder output
  std::optional<uint32_t> crc;           // of the folder's data
  size_t first_pack_stream = 0;          // index into the archive's packed streams

  [[nodiscard]] uint64_t totalInStreams() const;
  [[nodiscard]] uint64_t totalOutStreams() const;
  // Index of the output no bind pair consumes (checked by validateFolder).
  [[nodiscard]] uint64_t mainOutStream() const;
  [[nodiscard]] uint64_t unpackSize() const { return unpack_sizes.at(mainOutStream()); }
  [[nodiscard]] bool encrypted() const;
};

// Human-readable name of a coder's method ID ("LZMA2", "PPMd", "method 0x…").
std::string coderName(const std::string& method);

// Checks the folder's graph (counts, bind pairs, every coder used once, no cycles) and that all
// its coders are supported and within the memory limits.
Status validateFolder(const SevenZipFolder& folder);

// Derived 7zAES keys of one password, so a folder per file does not repeat the derivation.
// Not thread-safe.
class SevenZipKeyCache {
 public:
  explicit SevenZipKeyCache(std::string password) : password_(std::move(password)) {}
  [[nodiscard]] const std::string& password() const { return password_; }
  // The 32-byte key for the coder properties (salt and rounds) of this password.
  Result<std::string> key(int cycles_power, const std::string& salt);

 private:
  std::string password_;
  std::map<std::pair<int, std::string>, std::string> keys_;
};

// Opens the decoder of a validated folder. `packed` holds one stream per packed stream of the
// folder, in the order of `packed_streams`. Decoding errors are errArchiveCorrupt; an encrypted
// folder without password is errArchiveNeedsPassword.
Result<std::unique_ptr<ByteStream>> openFolderDecoder(
    const SevenZipFolder& folder, std::vector<std::unique_ptr<ByteStream>> packed,
    SevenZipKeyCache& keys);

// A stream over [offset, offset + size) of `input` that reports a short input as
// errArchiveCorrupt. `input` must outlive it.
std::unique_ptr<ByteStream> openRangeStream(ReadAt& input, uint64_t offset, uint64_t size);

}  // namespace zandel
