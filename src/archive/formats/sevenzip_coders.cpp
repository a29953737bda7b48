/*
 * Turns the coder graph of one 7z folder into a chain of ByteStreams that decode on demand, from
 * the packed ranges to the folder's single final output. openFolderDecoder() first lets
 * validateFolder() check the graph, the methods and the memory cost, then FolderBuilder walks
 * backwards from the main output, following bind pairs until it meets packed streams, and wraps
 * the inputs of each coder in a decoder. A read() on the result pulls coded bytes through that
 * chain, and each stage stops at the unpack size recorded for its output. AES keys come from the
 * caller's SevenZipKeyCache, which keeps derived keys between calls.
 */
#include "archive/formats/sevenzip_coders.h"

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "archive/formats/bcj2.h"
#include "archive/formats/errors.h"

namespace zandel {

namespace {

// Size of the input buffer in each single-input decoder and of the AES work arrays. It must stay
// small enough for the casts to uInt, unsigned and int that hand buffer lengths to zlib, bzip2 and
// OpenSSL.
constexpr size_t kBufferSize = 65536;

// kUnsupported covers two cases: methods listed in kMethods only so that an error can name them,
// and ids absent from the table.
enum class Method {
  kCopy,
  kLzma,
  kLzma2,
  kDelta,
  kX86,
  kPowerPc,
  kIa64,
  kArm,
  kArmThumb,
  kSparc,
  kArm64,
  kBcj2,
  kDeflate,
  kBzip2,
  kAes,
  kUnsupported,
};

struct MethodInfo {
  const char* id;  // hexadecimal
  Method method;
  const char* name;
};

// Several methods have two ids, a long one and a short one, which map to the same Method.
// findMethod() compares against the output of hexOf(), so ids must be written in lower case with
// two digits per byte. An entry with kUnsupported changes only the error text, from a bare number
// to a name.
const MethodInfo kMethods[] = {
    {"00", Method::kCopy, "Copy"},
    {"030101", Method::kLzma, "LZMA"},
    {"21", Method::kLzma2, "LZMA2"},
    {"03", Method::kDelta, "Delta"},
    {"03030103", Method::kX86, "BCJ"},
    {"04", Method::kX86, "BCJ"},
    {"03030205", Method::kPowerPc, "PPC"},
    {"05", Method::kPowerPc, "PPC"},
    {"03030401", Method::kIa64, "IA64"},
    {"06", Method::kIa64, "IA64"},
    {"03030501", Method::kArm, "ARM"},
    {"07", Method::kArm, "ARM"},
    {"03030701", Method::kArmThumb, "ARMT"},
    {"08", Method::kArmThumb, "ARMT"},
    {"03030805", Method::kSparc, "SPARC"},
    {"09", Method::kSparc, "SPARC"},
    {"0a", Method::kArm64, "ARM64"},
    {"0303011b", Method::kBcj2, "BCJ2"},
    {"040108", Method::kDeflate, "Deflate"},
    {"040202", Method::kBzip2, "BZip2"},
    {"06f10701", Method::kAes, "7zAES"},
    {"030401", Method::kUnsupported, "PPMd"},
    {"040109", Method::kUnsupported, "Deflate64"},
    {"0b", Method::kUnsupported, "RISCV"},
    {"040105", Method::kUnsupported, "Implode"},
    {"040106", Method::kUnsupported, "LZH"},
    {"04f71101", Method::kUnsupported, "Zstandard"},
};

// Bytes 03 01 01 become "030101". The loop variable is unsigned so that bytes from 0x80 up give an
// index of 8 to 15 for the high digit, not a negative one.
std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The whole id has to match, so "03" finds Delta and not the longer ids that begin with 03. The
// result points into the static table and stays valid; it is null for an unknown id.
const MethodInfo* findMethod(const std::string& method) {
  std::string hex = hexOf(method);
  for (const MethodInfo& info : kMethods) {
    if (hex == info.id) {
      return &info;
    }
  }
  return nullptr;
}

Method methodOf(const SevenZipCoder& coder) {
  const MethodInfo* info = findMethod(coder.method);
  return info == nullptr ? Method::kUnsupported : info->method;
}

Error corrupt(const std::string& text) { return withCause(text, errArchiveCorrupt); }

// ---- liblzma ----

struct LzmaOptionsFree {
  void operator()(void* options) const { free(options); }  // NOLINT: liblzma allocates with malloc
};
using LzmaOptions = std::unique_ptr<void, LzmaOptionsFree>;

// The decoded LZMA/LZMA2 properties with the dictionary clamped to what `output_size` needs.
Result<LzmaOptions> lzmaOptions(lzma_vli filter_id, const std::string& properties,
                                uint64_t output_size) {
  lzma_filter filter{filter_id, nullptr};
  if (lzma_properties_decode(&filter, nullptr, reinterpret_cast<const uint8_t*>(properties.data()),
                             properties.size()) != LZMA_OK) {
    return corrupt("invalid LZMA properties");
  }
  LzmaOptions options(filter.options);
  auto* lzma = static_cast<lzma_options_lzma*>(filter.options);
  // Matches cannot reach back further than the output already produced, so a larger dictionary is
  // wasted memory. With a declared 64 MiB and an output of 10000 bytes the decoder gets 10000;
  // with an output of 100 bytes it gets liblzma's minimum of 4096. The cast below cannot truncate,
  // because it runs only when `needed` is less than a 32-bit value.
  uint64_t needed = std::max<uint64_t>(output_size, LZMA_DICT_SIZE_MIN);
  if (lzma->dict_size > needed) {
    lzma->dict_size = static_cast<uint32_t>(needed);
  }
  // Checked after the clamp, so a small file packed with a huge declared dictionary is still
  // accepted.
  if (lzma->dict_size > kMaxDictionaryBytes) {
    return withCause("LZMA dictionary of " + std::to_string(lzma->dict_size >> 20) +
                         " MiB is above the limit of " + std::to_string(kMaxDictionaryBytes >> 20) +
                         " MiB",
                     errArchiveTooLarge);
  }
  return options;
}

// Base for decoders that pull from one input and stop at a fixed output size.
class SingleInputDecoder : public ByteStream {
 public:
  SingleInputDecoder(std::unique_ptr<ByteStream> input, uint64_t output_size)
      : input_(std::move(input)), remaining_(output_size), buffer_(new char[kBufferSize]) {}

  // Enforces the output size for all subclasses: with 10 bytes remaining, a request for 8 asks
  // produce() for 8 and the next one for at most 2. After that it returns 0 without touching the
  // input, so surplus coded data is never looked at. A 0 from produce() while bytes are still owed
  // is an error, which is why subclasses may return 0 only when nothing more can come.
  Result<size_t> read(char* buffer, size_t n) final {
    if (remaining_ == 0 || n == 0) {
      return size_t{0};
    }
    n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    ASSIGN_OR_RETURN(size_t got, produce(buffer, n));
    if (got == 0) {
      return corrupt(name() + " data ends early");
    }
    remaining_ -= got;
    return got;
  }

 protected:
  // Produces 1..n bytes, or 0 when the coded data ended.
  virtual Result<size_t> produce(char* buffer, size_t n) = 0;
  [[nodiscard]] virtual std::string name() const = 0;

  // Refills the input buffer when it is empty; false at the input's end.
  Result<bool> refill() {
    // Leftover input is kept until it is used up, since next_ would otherwise be overwritten with
    // unread bytes behind it. Subclasses consume input by advancing next_ and lowering available_
    // by the same amount.
    if (available_ > 0) {
      return true;
    }
    if (input_ended_) {
      return false;
    }
    ASSIGN_OR_RETURN(size_t got, input_->read(buffer_.get(), kBufferSize));
    if (got == 0) {
      // Remembered so that later calls do not read the input again; the decompressors keep calling
      // refill() after the end while they drain output they still hold.
      input_ended_ = true;
      return false;
    }
    next_ = buffer_.get();
    available_ = got;
    return true;
  }

  std::unique_ptr<ByteStream> input_;
  uint64_t remaining_;
  std::unique_ptr<char[]> buffer_;
  const char* next_ = nullptr;
  size_t available_ = 0;
  bool input_ended_ = false;
};

class CopyDecoder final : public SingleInputDecoder {
 public:
  using SingleInputDecoder::SingleInputDecoder;

 private:
  // Reads straight into the caller's buffer and leaves buffer_ unused; read() has already cut n to
  // the bytes remaining.
  Result<size_t> produce(char* buffer, size_t n) override { return input_->read(buffer, n); }
  [[nodiscard]] std::string name() const override { return "Copy"; }
};

// Presents any input as LZMA2 uncompressed chunks, so that liblzma's branch and delta filters
// (which cannot end a raw filter chain themselves) can run on data from any coder.
class Lzma2Framing final : public ByteStream {
 public:
  explicit Lzma2Framing(std::unique_ptr<ByteStream> input)
      : input_(std::move(input)), chunk_(new char[kChunk + 3]) {}

  // Hands out the current chunk, header included, and builds the next one only when it is used up.
  // A chunk always holds at least one byte, so the first call after nextChunk() makes progress.
  Result<size_t> read(char* buffer, size_t n) override {
    if (position_ == filled_) {
      if (finished_) {
        return size_t{0};
      }
      RETURN_IF_ERROR(nextChunk());
    }
    size_t count = std::min(n, filled_ - position_);
    std::memcpy(buffer, chunk_.get() + position_, count);
    position_ += count;
    return count;
  }

 private:
  // The largest payload one LZMA2 uncompressed chunk can carry, as its size field has 16 bits and
  // stores the size minus one. The buffer has three more bytes for the chunk header.
  static constexpr size_t kChunk = 65536;

  Status nextChunk() {
    size_t got = 0;
    // Keeps reading past short reads, so that chunks are full except perhaps the last, and only a
    // read of 0 counts as the end. The payload is placed behind the three header bytes, which are
    // filled in once its size is known.
    while (got < kChunk) {
      ASSIGN_OR_RETURN(size_t part, input_->read(chunk_.get() + 3 + got, kChunk - got));
      if (part == 0) {
        break;
      }
      got += part;
    }
    position_ = 0;
    if (got == 0) {
      // A control byte of 0 ends the LZMA2 data. liblzma then reports the stream end, and a branch
      // filter can release the last bytes it was holding back for an incomplete instruction.
      chunk_[0] = 0;
      filled_ = 1;
      finished_ = true;
      return okStatus();
    }
    // Control byte 1 is an uncompressed chunk that resets the dictionary, which LZMA2 demands of
    // the first chunk; 2 is one without a reset. The size minus one follows, high byte first: 300
    // bytes give 299, stored as 01 2B, and a full chunk gives FF FF.
    chunk_[0] = static_cast<char>(first_ ? 1 : 2);
    chunk_[1] = static_cast<char>((got - 1) >> 8);
    chunk_[2] = static_cast<char>((got - 1) & 0xFF);
    filled_ = got + 3;
    first_ = false;
    return okStatus();
  }

  std::unique_ptr<ByteStream> input_;
  std::unique_ptr<char[]> chunk_;
  size_t position_ = 0;
  size_t filled_ = 0;
  bool first_ = true;
  bool finished_ = false;
};

// Runs a raw liblzma filter chain: LZMA or LZMA2 alone, or a delta or branch filter on top of
// Lzma2Framing. init() must succeed before the first read. It cannot be copied because the stream
// owns decoder state that the destructor frees.
class LzmaDecoder final : public SingleInputDecoder {
 public:
  LzmaDecoder(std::unique_ptr<ByteStream> input, uint64_t output_size, std::string name)
      : SingleInputDecoder(std::move(input), output_size), name_(std::move(name)) {}
  // Also valid when init() failed or never ran, since LZMA_STREAM_INIT leaves nothing to free. The
  // destructor body runs before options_ is destroyed, so the filter options outlive the decoder
  // state.
  ~LzmaDecoder() override { lzma_end(&stream_); }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  // `filters` ends with LZMA_VLI_UNKNOWN; the options must stay alive as long as the decoder.
  Status init(const lzma_filter* filters, std::vector<LzmaOptions> options) {
    options_ = std::move(options);
    lzma_ret ret = lzma_raw_decoder(&stream_, filters);
    if (ret == LZMA_MEM_ERROR) {
      return Error(name_ + ": out of memory");
    }
    if (ret != LZMA_OK) {
      return corrupt(name_ + ": invalid coder properties");
    }
    return okStatus();
  }

 private:
  Result<size_t> produce(char* buffer, size_t n) override {
    if (ended_) {
      return size_t{0};
    }
    stream_.next_out = reinterpret_cast<uint8_t*>(buffer);
    stream_.avail_out = n;
    // Loops until at least one byte comes out, because liblzma may take in a whole buffer, such as
    // headers, without output, and read() would treat a 0 as the end of the data.
    while (stream_.avail_out == n) {
      ASSIGN_OR_RETURN(bool more, refill());
      stream_.next_in = reinterpret_cast<const uint8_t*>(next_);
      stream_.avail_in = available_;
      // LZMA_FINISH tells liblzma that no input will follow, so that it can hand out what it still
      // holds. The input pointers are set anew in each round, and what was consumed is booked back
      // into next_ and available_ afterwards.
      lzma_ret ret = lzma_code(&stream_, more ? LZMA_RUN : LZMA_FINISH);
      size_t used = available_ - stream_.avail_in;
      next_ += used;
      available_ -= used;
      if (ret == LZMA_STREAM_END) {
        // Kept across calls: the bytes made in this call are still returned, and the next call
        // gives 0 without entering the finished decoder again.
        ended_ = true;
        break;
      }
      if (ret != LZMA_OK) {
        return corrupt(name_ + " data error");
      }
      if (!more && stream_.avail_out == n) {
        break;  // no progress at the end of the input
      }
    }
    return n - stream_.avail_out;
  }
  [[nodiscard]] std::string name() const override { return name_; }

  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<LzmaOptions> options_;
  std::string name_;
  bool ended_ = false;
};

class InflateDecoder final : public SingleInputDecoder {
 public:
  using SingleInputDecoder::SingleInputDecoder;
  ~InflateDecoder() override {
    if (initialised_) {
      inflateEnd(&stream_);
    }
  }
  InflateDecoder(const InflateDecoder&) = delete;
  InflateDecoder& operator=(const InflateDecoder&) = delete;

  Status init() {
    // Negative window bits select raw Deflate with a 32 KiB window, without the zlib header and
    // checksum, which 7z does not store.
    if (inflateInit2(&stream_, -15) != Z_OK) {
      return Error("Deflate: cannot start the decoder");
    }
    // Set only on success, so the destructor calls inflateEnd() only for a stream that was really
    // set up.
    initialised_ = true;
    return okStatus();
  }

 private:
  Result<size_t> produce(char* buffer, size_t n) override {
    if (ended_) {
      return size_t{0};
    }
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    // avail_out is a 32-bit uInt while n is a size_t, so a huge request is cut to 1 GiB. `wanted`
    // keeps the cut value, because the count returned at the end must be measured against it and
    // not against n.
    stream_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    uInt wanted = stream_.avail_out;
    while (stream_.avail_out == wanted) {
      // Even at the end of the input the decoder may hold output (a long match).
      ASSIGN_OR_RETURN(bool more, refill());
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next_));
      stream_.avail_in = static_cast<uInt>(available_);
      int ret = inflate(&stream_, Z_NO_FLUSH);
      size_t used = available_ - stream_.avail_in;
      next_ += used;
      available_ -= used;
      if (ret == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible with the present buffers, so the loop
      // goes on to refill. At the end of the input the check below ends it instead.
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return corrupt("Deflate data error");
      }
      if (!more && stream_.avail_out == wanted) {
        break;
      }
    }
    return static_cast<size_t>(wanted - stream_.avail_out);
  }
  [[nodiscard]] std::string name() const override { return "Deflate"; }

  z_stream stream_{};
  bool initialised_ = false;
  bool ended_ = false;
};

class Bzip2Decoder final : public SingleInputDecoder {
 public:
  using SingleInputDecoder::SingleInputDecoder;
  ~Bzip2Decoder() override { finish(); }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  Status init() {
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
      return Error("BZip2: cannot start the decoder");
    }
    initialised_ = true;
    return okStatus();
  }

 private:
  // Clears initialised_, which serves two purposes: the library state is released only once, and
  // produce() sees that the next stream needs a fresh init().
  void finish() {
    if (initialised_) {
      BZ2_bzDecompressEnd(&stream_);
      initialised_ = false;
    }
  }

  Result<size_t> produce(char* buffer, size_t n) override {
    stream_.next_out = buffer;
    stream_.avail_out = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
    unsigned wanted = stream_.avail_out;
    while (stream_.avail_out == wanted) {
      // Even at the end of the input the decoder may hold most of a block's output.
      ASSIGN_OR_RETURN(bool more, refill());
      // Reached after an earlier stream has ended. If no input is left, that was the last stream
      // and the result is 0. Otherwise a new decoder starts at the current input position, and
      // since resetting the structure wipes the output fields, they are set again.
      if (!initialised_) {
        if (!more) {
          break;
        }
        // A parallel encoder writes several concatenated streams.
        stream_ = bz_stream{};
        stream_.next_out = buffer;
        stream_.avail_out = wanted;
        RETURN_IF_ERROR(init());
      }
      stream_.next_in = const_cast<char*>(next_);
      stream_.avail_in = static_cast<unsigned>(available_);
      int ret = BZ2_bzDecompress(&stream_);
      size_t used = available_ - stream_.avail_in;
      next_ += used;
      available_ -= used;
      if (ret == BZ_STREAM_END) {
        unsigned left = stream_.avail_out;
        finish();
        stream_.avail_out = left;
        // Bytes already written are returned first and the next stream is opened by the next call.
        // If the stream ended without adding output in this call, the loop goes straight on to the
        // next stream, because a 0 here would look like the end of all data.
        if (left != wanted) {
          break;
        }
        continue;
      }
      if (ret != BZ_OK) {
        return corrupt("BZip2 data error");
      }
      if (!more && stream_.avail_out == wanted) {
        break;
      }
    }
    return static_cast<size_t>(wanted - stream_.avail_out);
  }
  [[nodiscard]] std::string name() const override { return "BZip2"; }

  bz_stream stream_{};
  bool initialised_ = false;
};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Decrypts AES-256 in CBC mode, holding back an incomplete block in partial_ until the rest
// arrives. init() must succeed before the first read.
class AesDecoder final : public SingleInputDecoder {
 public:
  using SingleInputDecoder::SingleInputDecoder;

  // OpenSSL reads a fixed 32 key bytes and 16 IV bytes through these pointers without knowing the
  // string lengths. SevenZipKeyCache::key() and aesProperties() deliver exactly those sizes.
  Status init(const std::string& key, const std::string& iv) {
    context_.reset(EVP_CIPHER_CTX_new());
    if (!context_ || EVP_DecryptInit_ex(context_.get(), EVP_aes_256_cbc(), nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()),
                                        reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
      return Error("7zAES: cannot start the cipher");
    }
    // With padding on, OpenSSL would keep back the last block and expect padding bytes in it. With
    // it off, each update returns as many bytes as it is given in whole blocks, so no final call
    // is needed; filler after the real data is cut off by the output size in read().
    EVP_CIPHER_CTX_set_padding(context_.get(), 0);
    return okStatus();
  }

 private:
  Result<size_t> produce(char* buffer, size_t n) override {
    // New data is decrypted only after all earlier plain text has been handed out, because the
    // arrays are reused for each batch.
    if (plain_position_ == plain_filled_) {
      // Gather whole blocks: a short input read may end in the middle of one.
      size_t gathered = partial_size_;
      std::memcpy(cipher_, partial_, partial_size_);
      // Stops as soon as one full block is present, so it does not wait to fill the array. The
      // input can end here with 1 to 15 bytes gathered, which is reported as corrupt below.
      while (gathered < 16) {
        ASSIGN_OR_RETURN(bool more, refill());
        if (!more) {
          break;
        }
        size_t take = std::min(available_, sizeof cipher_ - gathered);
        std::memcpy(cipher_ + gathered, next_, take);
        next_ += take;
        available_ -= take;
        gathered += take;
      }
      if (gathered == 0) {
        return size_t{0};
      }
      // With 37 bytes gathered, 32 are decrypted now and the other 5 go to partial_, to be placed
      // in front of the next batch.
      size_t whole = gathered / 16 * 16;
      if (whole == 0) {
        return corrupt("7zAES data is not a whole number of blocks");
      }
      partial_size_ = gathered - whole;
      std::memcpy(partial_, cipher_ + whole, partial_size_);
      int out = 0;
      if (EVP_DecryptUpdate(context_.get(), reinterpret_cast<unsigned char*>(plain_), &out,
                            reinterpret_cast<const unsigned char*>(cipher_),
                            static_cast<int>(whole)) != 1) {
        return Error("7zAES: decryption failed");
      }
      plain_position_ = 0;
      plain_filled_ = static_cast<size_t>(out);
    }
    size_t count = std::min(n, plain_filled_ - plain_position_);
    std::memcpy(buffer, plain_ + plain_position_, count);
    plain_position_ += count;
    return count;
  }
  [[nodiscard]] std::string name() const override { return "7zAES"; }

  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context_;
  char cipher_[kBufferSize]{};
  char plain_[kBufferSize + 16]{};
  char partial_[16]{};
  size_t partial_size_ = 0;
  size_t plain_position_ = 0;
  size_t plain_filled_ = 0;
};

// Produces the password form that 7z hashes: UTF-16 with the low byte first and no terminator. The
// length checks keep the reads inside the string; a lone lead byte at the very end becomes one
// unit with its own value.
std::string utf16LittleEndian(const std::string& utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t code = c;
    size_t length = 1;
    if (c >= 0xF0 && i + 3 < utf8.size()) {
      code = (c & 0x07u) << 18 | (utf8[i + 1] & 0x3Fu) << 12 | (utf8[i + 2] & 0x3Fu) << 6 |
             (utf8[i + 3] & 0x3Fu);
      length = 4;
    } else if (c >= 0xE0 && i + 2 < utf8.size()) {
      code = (c & 0x0Fu) << 12 | (utf8[i + 1] & 0x3Fu) << 6 | (utf8[i + 2] & 0x3Fu);
      length = 3;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      code = (c & 0x1Fu) << 6 | (utf8[i + 1] & 0x3Fu);
      length = 2;
    }
    i += length;
    auto put = [&out](uint32_t unit) {
      out += static_cast<char>(unit & 0xFF);
      out += static_cast<char>(unit >> 8);
    };
    // Code points above 0xFFFF need a surrogate pair. For U+1F600 the remainder is 0xF600, giving
    // 0xD83D and 0xDE00, written as the bytes 3D D8 00 DE.
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 | (code >> 10));
      put(0xDC00 | (code & 0x3FF));
    } else {
      put(code);
    }
  }
  return out;
}

struct AesProperties {
  int cycles_power = 0;
  std::string salt;
  std::string iv;  // padded to 16 bytes
};

// Unpacks the coder's property bytes without needing a password, so validateFolder() can use it to
// reject bad properties early.
Result<AesProperties> aesProperties(const std::string& properties) {
  AesProperties out;
  if (properties.empty()) {
    return corrupt("7zAES: missing properties");
  }
  auto first = static_cast<unsigned char>(properties[0]);
  // The low six bits are the power of two for the hash rounds; the top two bits say whether a
  // second byte with salt and IV sizes follows.
  out.cycles_power = first & 0x3F;
  if ((first & 0xC0) != 0) {
    if (properties.size() < 2) {
      return corrupt("7zAES: short properties");
    }
    auto second = static_cast<unsigned char>(properties[1]);
    // Each size is a flag bit plus a four-bit number, so 0 to 16. For first = 0x53 and second =
    // 0x07 the power is 19, the salt size 0 + 0 = 0 and the IV size 1 + 7 = 8, and the properties
    // must be exactly 10 bytes long.
    size_t salt_size = ((first >> 7) & 1u) + (second >> 4);
    size_t iv_size = ((first >> 6) & 1u) + (second & 0x0Fu);
    if (properties.size() != 2 + salt_size + iv_size) {
      return corrupt("7zAES: inconsistent properties");
    }
    out.salt = properties.substr(2, salt_size);
    out.iv = properties.substr(2 + salt_size, iv_size);
  }
  // The IV is at most 16 bytes at this point, so this only pads and never cuts.
  out.iv.resize(16, '\0');
  // Each step of the power doubles the work, hence the limit. 0x3F is exempt because it is a
  // marker for using the password without hashing, not a count.
  if (out.cycles_power != 0x3F && out.cycles_power > kMaxAesCyclesPower) {
    return withCause("7zAES: 2^" + std::to_string(out.cycles_power) +
                         " key derivation rounds are above the limit",
                     errArchiveTooLarge);
  }
  return out;
}

// Maps between coders and the folder-wide stream numbers, in which the streams of coder 0 come
// first, then those of coder 1, and so on. With a four-input coder followed by a one-input coder,
// first_in is 0, 4; with one output each, first_out is 0, 1. It refers to the folder, which must
// outlive it.
struct FolderGraph {
  const SevenZipFolder& folder;
  std::vector<uint64_t> first_in;   // per coder
  std::vector<uint64_t> first_out;  // per coder

  explicit FolderGraph(const SevenZipFolder& f) : folder(f) {
    uint64_t in = 0;
    uint64_t out = 0;
    for (const SevenZipCoder& coder : f.coders) {
      first_in.push_back(in);
      first_out.push_back(out);
      in += coder.num_in_streams;
      out += coder.num_out_streams;
    }
  }

  [[nodiscard]] std::optional<size_t> coderOfOutput(uint64_t out) const {
    for (size_t i = 0; i < folder.coders.size(); ++i) {
      if (out >= first_out[i] && out < first_out[i] + folder.coders[i].num_out_streams) {
        return i;
      }
    }
    return std::nullopt;
  }
};

// Builds the decoder chain for one folder. It relies on validateFolder() having passed, since
// makeCoder() indexes its inputs without checking how many there are. Each packed stream is moved
// out as it is used, so a builder serves for one open() of the main output.
class FolderBuilder {
 public:
  FolderBuilder(const SevenZipFolder& folder, std::vector<std::unique_ptr<ByteStream>> packed,
                SevenZipKeyCache& keys)
      : graph_(folder), packed_(std::move(packed)), keys_(keys) {}

  // Makes the stream for one output by first making every input of the coder behind it, so
  // decoders are created from the packed end towards the main output. `depth` counts the coders
  // between this one and the main output and stops the recursion on a cyclic graph.
  Result<std::unique_ptr<ByteStream>> open(uint64_t out_index, int depth) {
    if (depth > static_cast<int>(kMaxCodersPerFolder)) {
      return corrupt("7z folder: coder graph has a cycle");
    }
    const SevenZipFolder& folder = graph_.folder;
    auto coder_index = graph_.coderOfOutput(out_index);
    if (!coder_index) {
      return corrupt("7z folder: bad output index");
    }
    const SevenZipCoder& coder = folder.coders[*coder_index];
    std::vector<std::unique_ptr<ByteStream>> inputs;
    for (uint32_t j = 0; j < coder.num_in_streams; ++j) {
      uint64_t in_index = graph_.first_in[*coder_index] + j;
      auto bound =
          std::find_if(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                       [&](const SevenZipBindPair& pair) { return pair.in_index == in_index; });
      // A bound input takes the output of another coder, which is built recursively. An input
      // without a bind pair must be listed in packed_streams.
      if (bound != folder.bind_pairs.end()) {
        ASSIGN_OR_RETURN(auto stream, open(bound->out_index, depth + 1));
        inputs.push_back(std::move(stream));
        continue;
      }
      auto packed = std::find(folder.packed_streams.begin(), folder.packed_streams.end(), in_index);
      if (packed == folder.packed_streams.end()) {
        return corrupt("7z folder: unconnected coder input");
      }
      // The position in packed_streams, not the stream number, selects the packed data: if
      // packed_streams is {4, 1}, input 4 reads packed_[0]. The move leaves a null behind, which
      // is how a second use is noticed.
      auto& stream = packed_.at(static_cast<size_t>(packed - folder.packed_streams.begin()));
      if (!stream) {
        return corrupt("7z folder: packed stream used twice");
      }
      inputs.push_back(std::move(stream));
    }
    return makeCoder(coder, std::move(inputs), folder.unpack_sizes.at(out_index));
  }

 private:
  // Runs a delta or branch filter as a liblzma chain whose last member is LZMA2, fed by
  // Lzma2Framing. Takes ownership of options_raw, which is allocated with calloc to match
  // LzmaOptionsFree; null selects the filter's defaults.
  Result<std::unique_ptr<ByteStream>> filterCoder(lzma_vli id, void* options_raw,
                                                  std::unique_ptr<ByteStream> input, uint64_t size,
                                                  const std::string& name) {
    LzmaOptions filter_options(options_raw);
    auto* lzma2 = static_cast<lzma_options_lzma*>(calloc(1, sizeof(lzma_options_lzma)));  // NOLINT
    LzmaOptions lzma2_options(lzma2);
    // lzma_lzma_preset() returns true on failure. The preset is there to fill the structure with
    // valid values; the smallest dictionary is enough because the framing contains no matches.
    if (lzma2 == nullptr || lzma_lzma_preset(lzma2, 0)) {
      return Error(name + ": cannot set up the filter");
    }
    lzma2->dict_size = LZMA_DICT_SIZE_MIN;
    // Filters are listed in encoding order, so when decoding the LZMA2 stage runs first and its
    // output passes through the filter. Moving the owners into `kept` does not move the option
    // structures, so these pointers stay valid.
    lzma_filter filters[3] = {
        {id, filter_options.get()}, {LZMA_FILTER_LZMA2, lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
    auto decoder =
        std::make_unique<LzmaDecoder>(std::make_unique<Lzma2Framing>(std::move(input)), size, name);
    std::vector<LzmaOptions> kept;
    kept.push_back(std::move(filter_options));
    kept.push_back(std::move(lzma2_options));
    RETURN_IF_ERROR(decoder->init(filters, std::move(kept)));
    return std::unique_ptr<ByteStream>(std::move(decoder));
  }

  // Wraps the finished inputs of one coder in its decoder, with `size` as the exact number of
  // bytes it must deliver.
  Result<std::unique_ptr<ByteStream>> makeCoder(const SevenZipCoder& coder,
                                                std::vector<std::unique_ptr<ByteStream>> inputs,
                                                uint64_t size) {
    Method method = methodOf(coder);
    std::string name = coderName(coder.method);
    switch (method) {
      case Method::kCopy:
        return std::unique_ptr<ByteStream>(
            std::make_unique<CopyDecoder>(std::move(inputs[0]), size));
      case Method::kLzma:
      case Method::kLzma2: {
        lzma_vli id = method == Method::kLzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
        ASSIGN_OR_RETURN(LzmaOptions options, lzmaOptions(id, coder.properties, size));
        lzma_filter filters[2] = {{id, options.get()}, {LZMA_VLI_UNKNOWN, nullptr}};
        auto decoder = std::make_unique<LzmaDecoder>(std::move(inputs[0]), size, name);
        std::vector<LzmaOptions> kept;
        kept.push_back(std::move(options));
        RETURN_IF_ERROR(decoder->init(filters, std::move(kept)));
        return std::unique_ptr<ByteStream>(std::move(decoder));
      }
      case Method::kDelta: {
        auto* delta =
            static_cast<lzma_options_delta*>(calloc(1, sizeof(lzma_options_delta)));  // NOLINT
        if (delta == nullptr) {
          return Error("Delta: out of memory");
        }
        delta->type = LZMA_DELTA_TYPE_BYTE;
        // The property byte stores the distance minus one: 3 means each byte is a difference from
        // the byte 4 places before. Without properties the distance is 1.
        delta->dist =
            coder.properties.empty()
                ? 1
                : static_cast<uint32_t>(static_cast<unsigned char>(coder.properties[0])) + 1;
        return filterCoder(LZMA_FILTER_DELTA, delta, std::move(inputs[0]), size, name);
      }
      case Method::kX86:
      case Method::kPowerPc:
      case Method::kIa64:
      case Method::kArm:
      case Method::kArmThumb:
      case Method::kSparc:
      case Method::kArm64: {
        static const std::map<Method, lzma_vli> filter_ids = {
            {Method::kX86, LZMA_FILTER_X86},           {Method::kPowerPc, LZMA_FILTER_POWERPC},
            {Method::kIa64, LZMA_FILTER_IA64},         {Method::kArm, LZMA_FILTER_ARM},
            {Method::kArmThumb, LZMA_FILTER_ARMTHUMB}, {Method::kSparc, LZMA_FILTER_SPARC},
            {Method::kArm64, LZMA_FILTER_ARM64},
        };
        void* options = nullptr;
        // Four property bytes hold the filter's start address, low byte first: 00 10 00 00 is
        // 0x1000. With another property length the options stay null and the address counts from
        // 0. An offset that liblzma refuses for this filter comes back as an error from init().
        if (coder.properties.size() == 4) {
          auto* bcj =
              static_cast<lzma_options_bcj*>(calloc(1, sizeof(lzma_options_bcj)));  // NOLINT
          if (bcj == nullptr) {
            return Error(name + ": out of memory");
          }
          const auto* p = reinterpret_cast<const unsigned char*>(coder.properties.data());
          bcj->start_offset = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
          options = bcj;
        }
        return filterCoder(filter_ids.at(method), options, std::move(inputs[0]), size, name);
      }
      case Method::kBcj2: {
        std::array<std::unique_ptr<ByteStream>, 4> four;
        for (size_t i = 0; i < 4; ++i) {
          four[i] = std::move(inputs[i]);
        }
        return std::unique_ptr<ByteStream>(
            std::make_unique<Bcj2DecoderStream>(std::move(four), size));
      }
      case Method::kDeflate: {
        auto decoder = std::make_unique<InflateDecoder>(std::move(inputs[0]), size);
        RETURN_IF_ERROR(decoder->init());
        return std::unique_ptr<ByteStream>(std::move(decoder));
      }
      case Method::kBzip2: {
        auto decoder = std::make_unique<Bzip2Decoder>(std::move(inputs[0]), size);
        RETURN_IF_ERROR(decoder->init());
        return std::unique_ptr<ByteStream>(std::move(decoder));
      }
      case Method::kAes: {
        // Tested before the key is derived, so a caller without a password gets
        // errArchiveNeedsPassword at once and no hashing is done.
        if (keys_.password().empty()) {
          return withCause("7zAES: the data is encrypted", errArchiveNeedsPassword);
        }
        ASSIGN_OR_RETURN(AesProperties properties, aesProperties(coder.properties));
        ASSIGN_OR_RETURN(std::string key, keys_.key(properties.cycles_power, properties.salt));
        auto decoder = std::make_unique<AesDecoder>(std::move(inputs[0]), size);
        RETURN_IF_ERROR(decoder->init(key, properties.iv));
        return std::unique_ptr<ByteStream>(std::move(decoder));
      }
      case Method::kUnsupported:
        break;
    }
    return withCause("unsupported 7z coder " + name, errArchiveUnsupported);
  }

  FolderGraph graph_;
  std::vector<std::unique_ptr<ByteStream>> packed_;
  SevenZipKeyCache& keys_;
};

// Presents a byte range of the archive as a stream and is the source at the far end of a decoder
// chain. It keeps a reference to the input, which must outlive the whole chain. Its own offset is
// passed with each read, so several ranges can be read in turn from one input.
class RangeStream final : public ByteStream {
 public:
  RangeStream(ReadAt& input, uint64_t offset, uint64_t size)
      : input_(input), offset_(offset), remaining_(size) {}

  Result<size_t> read(char* buffer, size_t n) override {
    size_t count = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    if (count == 0) {
      return size_t{0};
    }
    ASSIGN_OR_RETURN(size_t got, input_.readAt(offset_, buffer, count));
    // Bytes are still owed at this point, so a 0 means the archive ends inside the range and must
    // not pass as a normal end of stream.
    if (got == 0) {
      return corrupt("7z packed stream is truncated");
    }
    offset_ += got;
    remaining_ -= got;
    return got;
  }

 private:
  ReadAt& input_;
  uint64_t offset_;
  uint64_t remaining_;
};

}  // namespace

uint64_t SevenZipFolder::totalInStreams() const {
  uint64_t total = 0;
  for (const SevenZipCoder& coder : coders) {
    total += coder.num_in_streams;
  }
  return total;
}

uint64_t SevenZipFolder::totalOutStreams() const {
  uint64_t total = 0;
  for (const SevenZipCoder& coder : coders) {
    total += coder.num_out_streams;
  }
  return total;
}

// The folder's result is the output that feeds no other coder, and the first such output is
// returned. In a folder that passed validateFolder() there is exactly one; the 0 after the loop is
// only a fallback for folders where every output is bound.
uint64_t SevenZipFolder::mainOutStream() const {
  uint64_t total = totalOutStreams();
  for (uint64_t out = 0; out < total; ++out) {
    bool bound = std::any_of(bind_pairs.begin(), bind_pairs.end(),
                             [out](const SevenZipBindPair& pair) { return pair.out_index == out; });
    if (!bound) {
      return out;
    }
  }
  return 0;
}

bool SevenZipFolder::encrypted() const {
  return std::any_of(coders.begin(), coders.end(),
                     [](const SevenZipCoder& coder) { return methodOf(coder) == Method::kAes; });
}

std::string coderName(const std::string& method) {
  const MethodInfo* info = findMethod(method);
  return info != nullptr ? info->name : "method 0x" + hexOf(method);
}

// Checks structure first, then the methods and their memory needs, without reading packed data or
// needing a password. FolderBuilder depends on what is established here.
Status validateFolder(const SevenZipFolder& folder) {
  if (folder.coders.empty() || folder.coders.size() > kMaxCodersPerFolder) {
    return corrupt("7z folder with " + std::to_string(folder.coders.size()) + " coders");
  }
  FolderGraph graph(folder);
  uint64_t total_in = folder.totalInStreams();
  uint64_t total_out = folder.totalOutStreams();
  // One output must stay unbound, and each input needs either a bind pair or a packed stream. An
  // LZMA coder fed by an AES coder has 2 inputs, 2 outputs, 1 bind pair and 1 packed stream. Tying
  // the declared counts to the lengths of the lists also bounds the loops over streams below.
  if (folder.unpack_sizes.size() != total_out || folder.bind_pairs.size() + 1 != total_out ||
      folder.packed_streams.size() + folder.bind_pairs.size() != total_in) {
    return corrupt("7z folder with inconsistent stream counts");
  }
  std::set<uint64_t> used_in;
  std::set<uint64_t> used_out;
  for (const SevenZipBindPair& pair : folder.bind_pairs) {
    // An index may appear once only: a repeated input would have two sources, and a repeated
    // output would have to feed two consumers. used_in is shared with the packed streams below, so
    // an input cannot be both bound and packed.
    if (pair.in_index >= total_in || pair.out_index >= total_out ||
        !used_in.insert(pair.in_index).second || !used_out.insert(pair.out_index).second) {
      return corrupt("7z folder with bad bind pairs");
    }
  }
  for (uint64_t packed : folder.packed_streams) {
    if (packed >= total_in || !used_in.insert(packed).second) {
      return corrupt("7z folder with bad packed stream indices");
    }
  }
  // Every coder must be reachable from the main output exactly once and without cycles.
  std::vector<int> visits(folder.coders.size(), 0);
  std::vector<uint64_t> pending{folder.mainOutStream()};
  size_t steps = 0;
  while (!pending.empty()) {
    uint64_t out = pending.back();
    pending.pop_back();
    auto coder = graph.coderOfOutput(out);
    // A second visit to a coder means a cycle or a shared coder.
    if (!coder || ++visits[*coder] > 1 || ++steps > kMaxCodersPerFolder) {
      return corrupt("7z folder with a bad coder graph");
    }
    for (uint32_t j = 0; j < folder.coders[*coder].num_in_streams; ++j) {
      uint64_t in = graph.first_in[*coder] + j;
      for (const SevenZipBindPair& pair : folder.bind_pairs) {
        if (pair.in_index == in) {
          pending.push_back(pair.out_index);
        }
      }
    }
  }
  // Catches coders cut off from the main output, for example two that feed only each other: the
  // stream counts add up, but the walk never gets to them.
  if (std::any_of(visits.begin(), visits.end(), [](int v) { return v != 1; })) {
    return corrupt("7z folder with unused coders");
  }
  // The graph is sound; now what this program can decode, and at what memory cost.
  uint64_t dictionaries = 0;
  for (size_t i = 0; i < folder.coders.size(); ++i) {
    const SevenZipCoder& coder = folder.coders[i];
    Method method = methodOf(coder);
    if (method == Method::kUnsupported) {
      return withCause("unsupported 7z coder " + coderName(coder.method), errArchiveUnsupported);
    }
    // Compared only after unsupported methods have been turned away, so those are reported as
    // unsupported and not as corrupt. makeCoder() needs this check to index inputs[0], or
    // inputs[0] to inputs[3] for BCJ2.
    uint32_t inputs = method == Method::kBcj2 ? 4 : 1;
    if (coder.num_out_streams != 1 || coder.num_in_streams != inputs) {
      return corrupt("7z coder " + coderName(coder.method) + " with wrong stream counts");
    }
    uint64_t size = folder.unpack_sizes.at(graph.first_out[i]);
    if (method == Method::kLzma || method == Method::kLzma2) {
      ASSIGN_OR_RETURN(LzmaOptions options,
                       lzmaOptions(method == Method::kLzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2,
                                   coder.properties, size));
      // Adds the clamped size, as makeCoder() will allocate it. All decoders of a folder are alive
      // at the same time, so the sum has its own limit besides the one per coder in lzmaOptions().
      dictionaries += static_cast<lzma_options_lzma*>(options.get())->dict_size;
    }
    if (method == Method::kAes) {
      RETURN_IF_ERROR(aesProperties(coder.properties));
    }
  }
  if (dictionaries > kMaxFolderDictionaryBytes) {
    return withCause("7z folder needs " + std::to_string(dictionaries >> 20) +
                         " MiB of dictionaries, above the limit",
                     errArchiveTooLarge);
  }
  return okStatus();
}

// Returns a 32-byte key, from the cache when this power and salt were seen before. The password is
// not part of the lookup, so the entries hold for one password only. cycles_power must be 0x3F or
// a value that aesProperties() accepts, as it becomes the shift that sets the number of rounds.
Result<std::string> SevenZipKeyCache::key(int cycles_power, const std::string& salt) {
  auto found = keys_.find({cycles_power, salt});
  if (found != keys_.end()) {
    return found->second;
  }
  std::string password = utf16LittleEndian(password_);
  std::string key;
  if (cycles_power == 0x3F) {
    // No hashing in this mode: salt and password bytes are the key, cut at 32 bytes or filled up
    // with zeros.
    key = (salt + password).substr(0, 32);
    key.resize(32, '\0');
  } else {
    // One SHA-256 runs over all rounds, each adding salt, password and an 8-byte round counter;
    // the digest is taken once at the end and is not fed back in between. A power of 19 means
    // 524288 such blocks, which is why the result is cached.
    std::string block = salt + password + std::string(8, '\0');
    size_t counter_at = block.size() - 8;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
      return Error("7zAES: SHA-256 unavailable");
    }
    uint64_t rounds = uint64_t{1} << cycles_power;
    for (uint64_t round = 0; round < rounds; ++round) {
      for (int i = 0; i < 8; ++i) {
        // The counter is stored low byte first: round 258 (0x102) gives 02 01 and six zero bytes.
        // Only these 8 bytes change, so the block is built once and reused.
        block[counter_at + i] = static_cast<char>(round >> (8 * i));
      }
      EVP_DigestUpdate(context.get(), block.data(), block.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    key.assign(reinterpret_cast<const char*>(digest), size);
  }
  keys_[{cycles_power, salt}] = key;
  return key;
}

Result<std::unique_ptr<ByteStream>> openFolderDecoder(
    const SevenZipFolder& folder, std::vector<std::unique_ptr<ByteStream>> packed,
    SevenZipKeyCache& keys) {
  RETURN_IF_ERROR(validateFolder(folder));
  // packed must hold one stream for each entry of packed_streams, in the same order, because
  // FolderBuilder looks them up by position.
  if (packed.size() != folder.packed_streams.size()) {
    return corrupt("7z folder: wrong number of packed streams");
  }
  FolderBuilder builder(folder, std::move(packed), keys);
  // Building reads no packed data, but it may derive AES keys and so take a while. The builder can
  // go away afterwards because each decoder owns its inputs.
  return builder.open(folder.mainOutStream(), 0);
}

std::unique_ptr<ByteStream> openRangeStream(ReadAt& input, uint64_t offset, uint64_t size) {
  return std::make_unique<RangeStream>(input, offset, size);
}

}  // namespace zandel
