// libFuzzer target for the streaming multipart reader. The input is two seed bytes, a
// Content-Type line and the body. The body is read twice, each part to its end: once handed
// over whole, and once in pieces whose sizes (and the sizes of the reads of each part) come
// from the seeds, so that delimiters and part headers fall anywhere across reads. Both readings
// must give the same parts and the same outcome; a difference aborts like a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace {

// Sizes in 1..2^16, mostly small, from a xorshift sequence.
class SizeSequence {
 public:
  explicit SizeSequence(uint8_t seed) : state_(0x9E3779B9U ^ (uint32_t{seed} * 0x01000193U)) {}
  size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    const unsigned bits = state_ % 17;
    return 1 + ((state_ >> 8) & ((uint32_t{1} << bits) - 1));
  }

 private:
  uint32_t state_;
};

class PieceSource final : public zandel::MultipartSource {
 public:
  PieceSource(std::string_view body, SizeSequence* pieces) : body_(body), pieces_(pieces) {}
  zandel::Result<size_t> read(char* buffer, size_t size) override {
    size_t n = std::min(size, body_.size() - at_);
    if (pieces_ != nullptr) {
      n = std::min(n, pieces_->next());
    }
    std::copy_n(body_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string_view body_;
  SizeSequence* pieces_;  // nullptr: everything at once
  size_t at_ = 0;
};

struct Reading {
  bool opened = false;
  bool ended_cleanly = false;
  std::vector<std::string> parts;  // headers, names and body of each part, as text

  bool operator==(const Reading&) const = default;
};

Reading readAll(std::string_view content_type, std::string_view body, SizeSequence* pieces,
                SizeSequence* reads) {
  Reading out;
  PieceSource source(body, pieces);
  auto reader = zandel::MultipartReader::open(content_type, &source);
  if (!reader.ok()) {
    return out;
  }
  out.opened = true;
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    auto part = reader->nextPart();
    if (!part.ok()) {
      return out;
    }
    if (!part->has_value()) {
      out.ended_cleanly = true;
      return out;
    }
    std::string head;
    for (const auto& [name, value] : (*part)->headers) {
      head += name + ": " + value + "\n";
    }
    head += "form " + (*part)->form_name + "\nfile " + (*part)->raw_filename + " -> " +
            (*part)->filename + "\n\n";
    std::string body_read;
    for (;;) {
      const size_t want = reads != nullptr ? reads->next() : buffer.size();
      auto got = reader->read(buffer.data(), want);
      if (!got.ok()) {
        // How much of a broken part came out before the error may depend on the reads.
        out.parts.push_back(head + "(broken)");
        return out;
      }
      if (*got == 0) {
        break;
      }
      if (*got > want) {
        std::abort();  // more than asked for
      }
      body_read.append(buffer.data(), *got);
    }
    out.parts.push_back(head + body_read);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) {
    return 0;
  }
  std::string_view content_type = input.substr(0, line_end);
  std::string_view body = input.substr(line_end + 1);
  SizeSequence pieces(data[0]);
  SizeSequence reads(data[1]);
  const Reading whole = readAll(content_type, body, nullptr, nullptr);
  const Reading split = readAll(content_type, body, &pieces, &reads);
  if (!(whole == split)) {
    std::abort();  // the outcome depends on where the reads fell
  }
  return 0;
}
