// The streaming multipart reader and media-type parameters.
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zandel {
namespace {

// Hands out the body in pieces of `step` bytes, so boundaries fall across reads.
class PieceSource final : public MultipartSource {
 public:
  PieceSource(std::string body, size_t step) : body_(std::move(body)), step_(step) {}
  Result<size_t> read(char* buffer, size_t size) override {
    // The smallest of the three limits wins: with room for 7, a step of 3 and 2 bytes left, 2 are
    // copied. Once the body is used up this gives 0, which marks the end. at_ does not pass the
    // body's size, so the subtraction cannot wrap.
    size_t n = std::min({size, step_, body_.size() - at_});
    std::copy_n(body_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t step_;
  size_t at_ = 0;
};

struct ReadPart {
  std::string form_name;
  // The name as the client sent it, such as C:\dir\b.txt; filename holds what is left without the
  // directories, b.txt.
  std::string raw_filename;
  std::string filename;
  std::string body;
};

// Drains the parts in order, reading each body until a read returns 0. An error at any point
// returns at once and drops the parts gathered so far, so callers get the full list or an error.
Result<std::vector<ReadPart>> readAllParts(
    const std::string& body, size_t step,
    std::string_view type = "multipart/form-data; boundary=XyZ", size_t read_size = 7) {
  // The reader is given a pointer to this source, so the source is declared first and outlives it.
  PieceSource source(body, step);
  ASSIGN_OR_RETURN(MultipartReader reader, MultipartReader::open(type, &source));
  std::vector<ReadPart> parts;
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<MultipartReader::Part> part, reader.nextPart());
    if (!part) {
      return parts;
    }
    ReadPart read{part->form_name, part->raw_filename, part->filename, ""};
    std::vector<char> buffer(read_size);
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, reader.read(buffer.data(), buffer.size()));
      if (n == 0) {
        break;
      }
      read.body.append(buffer.data(), n);
    }
    parts.push_back(std::move(read));
  }
}

// Text before the first delimiter and after the closing one belongs to no part. The second body
// contains the boundary followed by other letters, which is data, and the third part has an empty
// body and two forms of file name.
const std::string kBody =
    "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"paths_0\"\r\n\r\nA/b.txt\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"C:\\dir\\b.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\nline one\r\n--XyZnot a boundary\r\nend\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"x\"; "
    "filename*=utf-8''%D1%84.txt\r\n\r\n\r\n--XyZ--\r\nepilogue";

TEST(MultipartTest, PartsInOrderWhateverTheReadSizes) {
  // The steps run from single bytes, which split each delimiter, to more than the whole body in
  // one read.
  for (size_t step : {1, 2, 3, 5, 16, 100, 100000}) {
    auto parts = readAllParts(kBody, step);
    ASSERT_TRUE(parts.ok()) << step << ": " << parts.error().message();
    ASSERT_EQ(parts->size(), 3u) << step;
    EXPECT_EQ((*parts)[0].form_name, "paths_0");
    EXPECT_EQ((*parts)[0].body, "A/b.txt");
    EXPECT_EQ((*parts)[1].raw_filename, "C:\\dir\\b.txt");
    EXPECT_EQ((*parts)[1].filename, "b.txt");
    // The line end before a delimiter is part of the delimiter, so the body stops at "end".
    EXPECT_EQ((*parts)[1].body, "line one\r\n--XyZnot a boundary\r\nend");
    EXPECT_EQ((*parts)[2].raw_filename, "ф.txt") << "the extended parameter wins";
    EXPECT_EQ((*parts)[2].body, "");
  }
}

// Blanks after a delimiter are transport padding, wherever the reads cut them or the line end
// after them.
TEST(MultipartTest, PaddingAfterADelimiterSplitAcrossReads) {
  // This body opens with the delimiter itself, without a preamble or a line end before it.
  const std::string body =
      "--XyZ \t  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ\t\r\n"
      "Content-Disposition: form-data; name=\"b\"\r\n\r\n\r\n--XyZ--\r\n";
  for (size_t step : {1, 2, 3, 4, 5, 7, 100}) {
    auto parts = readAllParts(body, step);
    ASSERT_TRUE(parts.ok()) << step << ": " << parts.error().message();
    ASSERT_EQ(parts->size(), 2u) << step;
    EXPECT_EQ((*parts)[0].body, "value") << step;
    EXPECT_EQ((*parts)[1].form_name, "b") << step;
  }
  EXPECT_FALSE(readAllParts("--XyZ  x\r\n\r\n--XyZ--", 2).ok()) << "padding then other bytes";
}

// Parts larger than the reader's window, strewn with delimiter look-alikes, come through whole
// whatever the sizes of the source's reads and the caller's reads, wherever the look-alikes
// fall against the window's edges.
TEST(MultipartTest, LargePartsWithLookAlikesComeThroughWhole) {
  std::string data;
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same bytes on each
  // run, so a failure can be repeated.
  uint32_t state = 12345;
  const char* look_alikes[] = {"\r\n--XyZx", "\r\n--Xy", "\r\n--XyZ \tz", "\r\n-", "\r\n--XyZ-x"};
  while (data.size() < (size_t{3} << 20)) {
    state = state * 1103515245 + 12345;
    if (state % 97 == 0) {
      // The 5 is the number of look_alikes entries and must change with them.
      data += look_alikes[(state >> 8) % 5];
    } else {
      data += static_cast<char>(state >> 16);
    }
  }
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a\"\r\n\r\n" + data +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"files\"; " + "filename=\"b\"\r\n\r\n" +
      data.substr(0, 65535) + "\r\n--XyZ--\r\n";
  struct Case {
    size_t step;
    size_t read_size;
  };
  // The steps lie around 64 KiB, at 65536 and 65537, and go up to the whole body at once. The read
  // sizes go from 7 bytes to 8 MiB, more than the body holds.
  for (Case c : {Case{1000, 7}, Case{1000, 300000}, Case{65536, size_t{1} << 20}, Case{65537, 4096},
                 Case{300001, 262144}, Case{size_t{1} << 20, size_t{1} << 20},
                 Case{body.size(), 100000}, Case{body.size(), size_t{8} << 20}}) {
    auto parts = readAllParts(body, c.step, "multipart/form-data; boundary=XyZ", c.read_size);
    ASSERT_TRUE(parts.ok()) << c.step << "/" << c.read_size << ": " << parts.error().message();
    ASSERT_EQ(parts->size(), 2u);
    // EXPECT_EQ would print both strings on a failure, megabytes of binary data.
    EXPECT_TRUE((*parts)[0].body == data) << c.step << "/" << c.read_size;
    EXPECT_TRUE((*parts)[1].body == data.substr(0, 65535)) << c.step << "/" << c.read_size;
  }
}

TEST(MultipartTest, EveryTruncationIsAnErrorOrAShorterList) {
  // The first match is the closing delimiter, as the earlier boundaries are not followed by two
  // dashes. Each shorter body must be an error, even one cut just after a complete part, so a
  // broken upload is not taken for a finished one.
  size_t end = kBody.find("--XyZ--");
  for (size_t length = 0; length < end; ++length) {
    auto parts = readAllParts(kBody.substr(0, length), 3);
    EXPECT_FALSE(parts.ok()) << "a body cut at " << length << " must not end cleanly";
  }
}

TEST(MultipartTest, RefusesWhatIsNotMultipart) {
  PieceSource source("", 1);
  for (const char* type : {"text/plain", "multipart/form-data", "multipart/form-data; boundary=",
                           "", "multipart/form-data; boundary=\"unterminated"}) {
    EXPECT_FALSE(MultipartReader::open(type, &source).ok()) << type;
  }
  // Apart from its 70000-byte header value this body is well formed, so the length of the header
  // is what gets it refused.
  std::string huge_header = "--XyZ\r\nX: " + std::string(70000, 'a') + "\r\n\r\nbody\r\n--XyZ--";
  EXPECT_FALSE(readAllParts(huge_header, 4096).ok());
}

TEST(MultipartTest, NamesHoldingNulMakeThePartAnError) {
  using namespace std::string_literals;
  // The NUL arrives both raw and as %00, which turns into NUL on decoding, in the field name and
  // in the file name. In the third case the plain filename is harmless and the extended one
  // carries the NUL. The s suffix keeps the raw ones in the string.
  for (const std::string& disposition : {
           "name=\"a\0b\"; filename=\"x.txt\""s,
           "name=\"files\"; filename=\"x\0.txt\""s,
           "name=\"files\"; filename=\"x\"; filename*=utf-8''x%00.txt"s,
           "name*=utf-8''f%00; filename=\"x.txt\""s,
       }) {
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\ndata\r\n--XyZ--\r\n";
    auto parts = readAllParts(body, 4096);
    EXPECT_FALSE(parts.ok()) << disposition;
  }
}

TEST(MediaTypeTest, ParseAndFormat) {
  // The type and the parameter names come back in lower case. Quotes are removed from values and a
  // backslash escape is undone, so q\"uote becomes q"uote.
  auto parsed = parseMediaType("Form-Data; Name=\"a b\"; filename=plain.txt; x=\"q\\\"uote\"");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->type, "form-data");
  EXPECT_EQ(parsed->params["name"], "a b");
  EXPECT_EQ(parsed->params["filename"], "plain.txt");
  EXPECT_EQ(parsed->params["x"], "q\"uote");
  struct Case {
    std::string value;
    const char* formatted;
  };
  // The value picks the form: a plain word stays bare, a space needs quotes, a quote inside needs
  // a backslash, and non-ASCII text goes percent-encoded into filename*. Parsing gives that last
  // form back under the key "filename", without the star.
  for (const Case& c :
       {Case{"report.pdf", "attachment; filename=report.pdf"},
        Case{"my report.pdf", "attachment; filename=\"my report.pdf\""},
        Case{"a\"b.txt", "attachment; filename=\"a\\\"b.txt\""},
        Case{"отчёт.pdf", "attachment; filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf"}}) {
    std::string formatted = formatMediaType("attachment", {{"filename", c.value}});
    EXPECT_EQ(formatted, c.formatted);
    auto back = parseMediaType(formatted);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->params["filename"], c.value) << "round trip";
  }
}

}  // namespace
}  // namespace zandel
