/*
 * Checks a 7z reader against stored sample archives, hand-built folders and headers, archives that
 * the 7zz tool makes during the run, and damaged copies of the samples. Bytes reach the reader
 * through a FileReadAt or MemoryReadAt, SevenZipArchive::open parses the headers, and entries are
 * then opened by index and drained into strings for comparison. Failures travel back as Result or
 * Status values, which the tests match against the archive error kinds. The input object is
 * declared before the archive that reads from it, so it is destroyed after it; keep that order.
 * Tests that need the samples or 7zz skip themselves when those are not there.
 */
#include "archive/formats/sevenzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/formats/errors.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// 64 MiB, or 67108864 bytes, which still fits in the int that the shift is computed in. It must
// stay above the largest entry or whole folder that a test reads.
constexpr size_t kReadLimit = 64 << 20;

// The running value starts at 0, as zlib expects for a new checksum. The length is narrowed to
// uInt, so data must be shorter than 4 GiB; kReadLimit keeps decoded entries far below that.
uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// An error from opening the entry and one from decoding it both come back the same way, so callers
// cannot tell at which of the two steps it arose.
Result<std::string> readEntry(SevenZipArchive& archive, size_t index, const std::string& password) {
  ASSIGN_OR_RETURN(auto stream, archive.openEntry(index, password));
  return readAll(*stream, kReadLimit);
}

// Reads an entry through small, odd-sized reads, so every decoder is stopped and resumed
// mid-buffer (and mid-block).
Result<std::string> readEntryInPieces(SevenZipArchive& archive, size_t index,
                                      const std::string& password) {
  ASSIGN_OR_RETURN(auto stream, archive.openEntry(index, password));
  std::string out;
  // A 2844-byte entry needs at least four reads at this size, plus the one that returns 0.
  char piece[777];
  for (;;) {
    ASSIGN_OR_RETURN(size_t got, stream->read(piece, sizeof piece));
    // Zero bytes means end of stream. A short read is not the end: only the bytes received are
    // appended and the loop asks again.
    if (got == 0) {
      return out;
    }
    out.append(piece, got);
  }
}

// Every entry's name and contents, in stored order; the first error, if any.
Result<std::vector<std::pair<std::string, std::string>>> readContents(std::string_view bytes,
                                                                      const std::string& password) {
  // openEntry is given no input of its own, so this reader has to live for as long as entries are
  // being read from the archive.
  MemoryReadAt input(bytes);
  ASSIGN_OR_RETURN(auto archive, SevenZipArchive::open(input, password));
  std::vector<std::pair<std::string, std::string>> contents;
  for (size_t i = 0; i < archive->entries().size(); ++i) {
    // The first entry that fails ends the function, and the contents gathered so far are dropped
    // with it.
    ASSIGN_OR_RETURN(std::string data, readEntry(*archive, i, password));
    contents.emplace_back(archive->entries()[i].name, std::move(data));
  }
  return contents;
}

// Used where only success or failure matters. Decoding every entry is what brings out damage that
// parsing the headers alone would not meet.
Status openAndReadAll(std::string_view bytes, const std::string& password) {
  RETURN_IF_ERROR(readContents(bytes, password));
  return okStatus();
}

// Some fields have a value that switches their check off, for samples that do not record the
// property or where it is not of interest. Name, size, is_dir and encrypted are compared for every
// entry.
struct ExpectedEntry {
  std::string name;
  uint64_t size;
  bool is_dir;
  // Checked twice when set: against the CRC the archive lists and against one computed from the
  // decoded bytes. With nullopt neither check runs.
  std::optional<uint32_t> crc;
  int64_t mtime;  // 0: not checked
  uint32_t mode;  // 0: not checked
  bool encrypted;
};

// Modes are octal and include the file type: 0100644 is a regular file with permissions rw-r--r--.
const std::vector<ExpectedEntry> kFile1 = {
    {"file1", 2844, false, 0xDDFC1CE5, 1322058763, 0100644, false}};
constexpr int64_t kTreeTime = 1704164645;  // 2024-01-02 03:04:05 UTC
// The flag reaches only the three files. The directory has no data to encrypt, so it is expected
// to be unencrypted even in an encrypted archive.
std::vector<ExpectedEntry> tree(bool encrypted) {
  return {{"sub", 0, true, std::nullopt, kTreeTime, 0, false},
          {"hello.txt", 14, false, 0x7B55A718, kTreeTime, 0, encrypted},
          {"lorem.txt", 900, false, 0x56D00DC5, kTreeTime, 0, encrypted},
          {"sub/nested.txt", 12, false, 0x22945282, kTreeTime, 0, encrypted}};
}

// Entries are matched by index, so they must be listed in the order the archive stores them, not
// sorted by name.
struct FixtureCase {
  const char* file = "";
  const char* password = "";
  std::vector<ExpectedEntry> entries;
};

// Small times are easy to check by hand: 86401 is one day and one second after the Unix epoch, and
// 172802 is two days and two seconds. The row for 7z-aes-headers.7z leaves time and mode at 0, so
// neither is compared there.
const FixtureCase kFixtures[] = {
    {"7z-copy.7z", "", {{"file1", 60, false, 0x0FDE1DAA, 86401, 0100644, false}}},
    {"7z-lzma.7z", "", kFile1},
    {"7z-lzma2.7z", "", kFile1},
    {"7z-deflate.7z", "", kFile1},
    {"7z-bzip2.7z", "", kFile1},
    {"7z-bcj-lzma2.7z", "", {{"x86exe", 27328, false, 0x95927D3D, 172802, 0100555, false}}},
    {"7z-bcj2-lzma2.7z", "", {{"x86exe", 27328, false, 0x95927D3D, 172802, 0100444, false}}},
    {"7z-aes.7z", "12345678", {{"bar.txt", 4, false, 0x7E3265A8, 1379073980, 0100664, true}}},
    {"7z-aes-headers.7z", "12345678", {{"bar.txt", 4, false, 0x7E3265A8, 0, 0, true}}},
    {"7z-aes-partial.7z",
     "12345678",
     {{"bar_unencrypted.txt", 4, false, std::nullopt, 1379079541, 0, false},
      {"bar_encrypted.txt", 4, false, std::nullopt, 1379079565, 0, true}}},
    {"7z-empty-file.7z", "", {{"empty", 0, false, std::nullopt, 86401, 0, false}}},
    {"7z-empty-archive.7z", "", {}},
    {"7z-aes-headers-secret1.7z", "secret1", tree(true)},
    {"7z-aes-secret1.7z", "secret1", tree(true)},
    {"7z-solid-lzma2.7z", "", tree(false)},
};

TEST(SevenZipReaderTest, FixturesListAndReadCorrectly) {
  SKIP_WITHOUT_FIXTURES();
  for (const FixtureCase& test : kFixtures) {
    SCOPED_TRACE(test.file);
    auto input = FileReadAt::open(testing::fixturePath(test.file));
    ASSERT_TRUE(input.ok()) << input.error().message();
    auto archive = SevenZipArchive::open(**input, test.password);
    ASSERT_TRUE(archive.ok()) << archive.error().message();
    const auto& entries = (*archive)->entries();
    // Must be an ASSERT: the loop below indexes test.entries with positions taken from the
    // archive, and a longer archive would run past its end.
    ASSERT_EQ(entries.size(), test.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const ExpectedEntry& want = test.entries[i];
      const SevenZipEntry& got = entries[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.size, want.size);
      EXPECT_EQ(got.is_dir, want.is_dir);
      EXPECT_EQ(got.encrypted, want.encrypted);
      if (want.crc) {
        EXPECT_EQ(got.crc, want.crc);
      }
      if (want.mtime != 0) {
        EXPECT_EQ(got.mtime, want.mtime);
      }
      if (want.mode != 0) {
        EXPECT_EQ(got.mode(), want.mode);
      }
      // Directories and empty files go through here too. Opening them has to succeed and give zero
      // bytes, as the "sub" rows with size 0 require.
      auto data = readEntry(**archive, i, test.password);
      ASSERT_TRUE(data.ok()) << data.error().message();
      EXPECT_EQ(data->size(), want.size);
      if (want.crc) {
        EXPECT_EQ(crcOf(*data), *want.crc);
      }
      auto pieces = readEntryInPieces(**archive, i, test.password);
      ASSERT_TRUE(pieces.ok()) << pieces.error().message();
      // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers, which can hold
      // 27328 bytes of binary data each.
      EXPECT_TRUE(*pieces == *data);
    }
  }
}

// An entry alone in its folder can be given the folder's packed size, which has to be smaller than
// the whole file. In a solid folder several files share the packed bytes, so no share can be
// assigned and the reader must report 0.
TEST(SevenZipReaderTest, PackedSizeOnlyForSingleFileFolders) {
  SKIP_WITHOUT_FIXTURES();
  auto input = FileReadAt::open(testing::fixturePath("7z-lzma2.7z"));
  ASSERT_TRUE(input.ok());
  auto archive = SevenZipArchive::open(**input, "");
  ASSERT_TRUE(archive.ok());
  EXPECT_GT((*archive)->entries()[0].packed_size, 0u);
  EXPECT_LT((*archive)->entries()[0].packed_size, (*input)->size());
  auto solid_input = FileReadAt::open(testing::fixturePath("7z-solid-lzma2.7z"));
  ASSERT_TRUE(solid_input.ok());
  auto solid = SevenZipArchive::open(**solid_input, "");
  ASSERT_TRUE(solid.ok());
  for (const SevenZipEntry& entry : (*solid)->entries()) {
    EXPECT_EQ(entry.packed_size, 0u) << entry.name;
  }
}

enum class Outcome { kOk, kNeedsPassword, kWrongPassword, kCorrupt, kUnsupported };

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kNeedsPassword:
      return "needs password";
    case Outcome::kWrongPassword:
      return "wrong password";
    case Outcome::kCorrupt:
      return "corrupt";
    case Outcome::kUnsupported:
      return "unsupported";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers that
  // check for it can warn when a new Outcome is not handled.
  return "?";
}

// Reduces a result to one Outcome by testing the error kinds in turn. errArchiveTooLarge has no
// branch here, so tests that expect it must check the error directly, as the too_large flags do.
template <typename T>
Outcome outcomeOf(const Result<T>& result) {
  if (result.ok()) {
    return Outcome::kOk;
  }
  const Error& error = result.error();
  if (error.is(errArchiveNeedsPassword)) {
    return Outcome::kNeedsPassword;
  }
  if (error.is(errArchiveWrongPassword)) {
    return Outcome::kWrongPassword;
  }
  if (error.is(errArchiveCorrupt)) {
    return Outcome::kCorrupt;
  }
  if (error.is(errArchiveUnsupported)) {
    return Outcome::kUnsupported;
  }
  // The failure is recorded before a value is returned, so a case that expects kCorrupt still
  // fails on an unknown error instead of matching by accident.
  ADD_FAILURE() << "error of no known kind: " << error.message();
  return Outcome::kCorrupt;
}

// When the open is expected to fail, the read field is never looked at; those rows just fill it
// with kOk.
struct PasswordCase {
  const char* file;
  const char* password;
  Outcome open;
  Outcome read;  // of the last entry, when the open succeeded
};

// Encrypted headers bring the password error forward to the open. With only the data encrypted,
// the open succeeds under a missing or wrong password and the error appears on reading. "Secret1"
// checks that case matters. In 7z-aes-partial.7z the last entry is the encrypted one, so that is
// the one tried.
const PasswordCase kPasswordCases[] = {
    {"7z-aes.7z", "", Outcome::kOk, Outcome::kNeedsPassword},
    {"7z-aes.7z", "wrong", Outcome::kOk, Outcome::kWrongPassword},
    {"7z-aes.7z", "12345678", Outcome::kOk, Outcome::kOk},
    {"7z-aes-headers.7z", "", Outcome::kNeedsPassword, Outcome::kOk},
    {"7z-aes-headers.7z", "wrong", Outcome::kWrongPassword, Outcome::kOk},
    {"7z-aes-headers-secret1.7z", "", Outcome::kNeedsPassword, Outcome::kOk},
    {"7z-aes-headers-secret1.7z", "secret2", Outcome::kWrongPassword, Outcome::kOk},
    {"7z-aes-secret1.7z", "", Outcome::kOk, Outcome::kNeedsPassword},
    {"7z-aes-secret1.7z", "Secret1", Outcome::kOk, Outcome::kWrongPassword},
    {"7z-aes-partial.7z", "", Outcome::kOk, Outcome::kNeedsPassword},
    {"7z-ppmd.7z", "", Outcome::kOk, Outcome::kUnsupported},
};

TEST(SevenZipReaderTest, PasswordOutcomes) {
  SKIP_WITHOUT_FIXTURES();
  for (const PasswordCase& test : kPasswordCases) {
    SCOPED_TRACE(std::string(test.file) + " with password '" + test.password + "'");
    auto input = FileReadAt::open(testing::fixturePath(test.file));
    ASSERT_TRUE(input.ok());
    auto archive = SevenZipArchive::open(**input, test.password);
    ASSERT_EQ(outcomeName(outcomeOf(archive)), outcomeName(test.open))
        << (archive.ok() ? "" : archive.error().message());
    if (!archive.ok()) {
      continue;
    }
    // On an empty archive this would wrap around to the largest size_t, so each file in the table
    // needs at least one entry.
    size_t last = (*archive)->entries().size() - 1;
    auto data = readEntry(**archive, last, test.password);
    EXPECT_EQ(outcomeName(outcomeOf(data)), outcomeName(test.read))
        << (data.ok() ? "" : data.error().message());
    if (!data.ok()) {
      bool password_problem =
          test.read == Outcome::kNeedsPassword || test.read == Outcome::kWrongPassword;
      // The predicate has to agree in both directions: true for a missing or wrong password, false
      // for other failures such as the unsupported coder.
      EXPECT_EQ(isEncryptedReadError(data.error()), password_problem);
    }
  }
}

// A coder that cannot be decoded must not stop the listing: name and size come from the headers.
// The refusal comes from openEntry, before any read, and its message has to name the method.
TEST(SevenZipReaderTest, UnsupportedCoderIsNamed) {
  SKIP_WITHOUT_FIXTURES();
  auto input = FileReadAt::open(testing::fixturePath("7z-ppmd.7z"));
  ASSERT_TRUE(input.ok());
  auto archive = SevenZipArchive::open(**input, "");
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  ASSERT_EQ((*archive)->entries().size(), 1u);
  EXPECT_EQ((*archive)->entries()[0].name, "ppmd_test.txt");
  EXPECT_EQ((*archive)->entries()[0].size, 102400u);
  auto stream = (*archive)->openEntry(0, "");
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(stream.error().is(errArchiveUnsupported));
  EXPECT_NE(stream.error().message().find("PPMd"), std::string::npos) << stream.error().message();
}

TEST(SevenZipReaderTest, NotAnArchiveIsCorrupt) {
  // Covers no data, too little data, a wrong signature, and a right signature followed by zeros.
  // The last is a full 32-byte signature header, but its CRC field of 0 does not match the 20 zero
  // bytes it covers. The length 8 is needed because the literal contains a NUL, where the
  // one-argument constructor would stop.
  for (std::string bytes : {std::string(), std::string("7z"), std::string(40, 'x'),
                            std::string("7z\xBC\xAF\x27\x1C\0\4", 8) + std::string(24, '\0')}) {
    MemoryReadAt input(bytes);
    auto archive = SevenZipArchive::open(input, "");
    ASSERT_FALSE(archive.ok());
    EXPECT_TRUE(archive.error().is(errArchiveCorrupt)) << archive.error().message();
  }
}

// The default of one input is right for simple decoders and filters, and it is also what makes the
// BCJ2 row invalid, since BCJ2 merges several streams.
SevenZipCoder coder(const std::string& method, const std::string& properties, uint32_t inputs = 1) {
  SevenZipCoder out;
  out.method = method;
  out.properties = properties;
  out.num_in_streams = inputs;
  return out;
}

// One coder reading the single packed stream.
SevenZipFolder single(const SevenZipCoder& only, uint64_t size) {
  // With one coder there is nothing to bind: its input 0 takes the packed stream and its output is
  // the folder's output, so size is both the coder's and the folder's unpacked size.
  SevenZipFolder folder;
  folder.coders = {only};
  folder.packed_streams = {0};
  folder.unpack_sizes = {size};
  return folder;
}

// BCJ x86 over LZMA: coder 1's output feeds coder 0's input.
SevenZipFolder chain(std::vector<SevenZipBindPair> pairs, std::vector<uint64_t> packed) {
  SevenZipFolder folder;
  // The five LZMA property bytes are one byte of parameters and a little-endian dictionary size,
  // here 0x00010000 or 64 KiB. The s suffix keeps the NUL bytes, which a plain literal converted
  // to std::string would be cut at.
  folder.coders = {coder("\x03\x03\x01\x03", ""), coder("\x03\x01\x01", "\x5d\0\0\1\0"s)};
  folder.bind_pairs = std::move(pairs);
  folder.packed_streams = std::move(packed);
  folder.unpack_sizes = {100, 100};
  return folder;
}

// For a too_large row, expected must still hold some value, because nullopt means the folder is
// accepted. Which value it holds is then not compared.
struct FolderCase {
  const char* label = "";
  SevenZipFolder folder;
  std::optional<Outcome> expected;  // nullopt: accepted
  bool too_large = false;
};

TEST(SevenZipReaderTest, FolderLimitsAndGraphChecks) {
  // LZMA2 packs the size into one byte: 0x24 is 36, giving (2 | (36 & 1)) << (36 / 2 + 11), which
  // is 2 << 29 or 2^30 bytes.
  const std::string lzma2_1gib = "\x24";  // dictionary 1 GiB
  // The last four bytes are the dictionary size, lowest first: 0x40000000, or 1 GiB. The explicit
  // length carries the NULs.
  const std::string lzma_1gib = std::string("\x5d\0\0\0\x40", 5);
  // A dictionary never needs to exceed the output, so 1 GiB is accepted for 1 MiB of output but
  // not for 2^40 bytes. The AES rounds exponent is the low six bits of 0x5e, which is 30. In the
  // chain rows, inputs 0 and 1 must each be fed exactly once: pair {0, 1} feeds input 0 from coder
  // 1, leaving input 1 for the packed stream. With packed stream {0} instead, input 0 is fed twice
  // and input 1 not at all.
  const FolderCase cases[] = {
      {"huge LZMA2 dictionary, small output: clamped", single(coder("\x21", lzma2_1gib), 1 << 20),
       std::nullopt},
      {"huge LZMA2 dictionary, huge output", single(coder("\x21", lzma2_1gib), 1ull << 40),
       Outcome::kCorrupt, true},
      {"huge LZMA dictionary, huge output", single(coder("\x03\x01\x01", lzma_1gib), 1ull << 40),
       Outcome::kCorrupt, true},
      {"AES with 2^30 rounds",
       single(coder("\x06\xf1\x07\x01", std::string("\x5e\x00", 2) + std::string(1, '\x01')), 16),
       Outcome::kCorrupt, true},
      {"PPMd", single(coder("\x03\x04\x01", "\x06\0\0\0\1"s), 10), Outcome::kUnsupported},
      {"Deflate64", single(coder("\x04\x01\x09", ""), 10), Outcome::kUnsupported},
      {"unknown method", single(coder("\x7f\x7f", ""), 10), Outcome::kUnsupported},
      {"bad LZMA properties", single(coder("\x03\x01\x01", "\xff\0\0\1\0"s), 10),
       Outcome::kCorrupt},
      {"BCJ2 with one input", single(coder("\x03\x03\x01\x1b", ""), 10), Outcome::kCorrupt},
      {"filter over LZMA", chain({{0, 1}}, {1}), std::nullopt},
      {"bind pair to itself", chain({{0, 0}}, {1}), Outcome::kCorrupt},
      {"bind pair out of range", chain({{0, 5}}, {1}), Outcome::kCorrupt},
      {"packed stream bound too", chain({{0, 1}}, {0}), Outcome::kCorrupt},
      {"no bind pair", chain({}, {0, 1}), Outcome::kCorrupt},
  };
  for (const FolderCase& test : cases) {
    SCOPED_TRACE(test.label);
    Status status = validateFolder(test.folder);
    if (!test.expected) {
      EXPECT_TRUE(status.ok()) << status.error().message();
      continue;
    }
    ASSERT_FALSE(status.ok());
    if (test.too_large) {
      EXPECT_TRUE(status.error().is(errArchiveTooLarge)) << status.error().message();
    } else {
      EXPECT_STREQ(outcomeName(outcomeOf(status)), outcomeName(*test.expected))
          << status.error().message();
    }
  }
}

// A signature header in front of `header` (placed right after it), with correct CRCs.
std::string withSignatureHeader(const std::string& header) {
  // Writes the lowest byte first: little(258, 4) gives the bytes 2, 1, 0, 0.
  auto little = [](uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      out += static_cast<char>(value >> (8 * i));
    }
    return out;
  };
  // These 20 bytes are the header's offset, its size and its CRC. The offset counts from the end
  // of the 32-byte signature header, so 0 puts the header directly behind it.
  std::string start = little(0, 8) + little(header.size(), 8) + little(crcOf(header), 4);
  // The second CRC covers the 20 bytes in start, so start has to be complete first. With both CRCs
  // right, a refusal comes from parsing the header itself and not from a checksum mismatch.
  return "7z\xBC\xAF\x27\x1C\0\4"s + little(crcOf(start), 4) + start + header;
}

// The 9-byte form of a 7z number.
std::string bigNumber(uint64_t value) {
  // A first byte of 0xFF announces eight more bytes, lowest first. 5000 is 0x1388, so it becomes
  // FF 88 13 followed by six zero bytes.
  std::string out = "\xFF";
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>(value >> (8 * i));
  }
  return out;
}

TEST(SevenZipReaderTest, HostileHeadersAreRefused) {
  struct HostileCase {
    const char* label = "";
    std::string header;
    bool too_large = false;
  };
  // Counts above a fixed cap must give the too-large error. Counts under the cap that the few
  // remaining bytes cannot back up must give the corrupt error: a million files are claimed by a
  // 13-byte header. "packed stream past the end" claims 127 packed bytes in an image of 32 + 10 =
  // 42 bytes.
  const HostileCase cases[] = {
      {"a million files in a few bytes", "\x01\x05"s + bigNumber(1'000'000) + "\0\0"s},
      {"files beyond the entry cap", "\x01\x05"s + bigNumber(1ull << 40) + "\0\0"s, true},
      {"packed streams beyond the cap", "\x01\x04\x06\x00"s + bigNumber(1ull << 40), true},
      {"more packed streams than bytes", "\x01\x04\x06\x00"s + bigNumber(5000) + "\x09\0"s},
      {"folders beyond the cap", "\x01\x04\x07\x0B"s + bigNumber(1ull << 40), true},
      {"coders beyond the cap", "\x01\x04\x07\x0B\x01\x00\x7F"s, true},
      {"packed stream past the end", "\x01\x04\x06\x00\x01\x09\x7F\x00\x00\x00"s},
      {"encoded header cut short", "\x17\x06"s},
      {"unknown top-level property", "\x01\x33\x00"s},
      {"header without end", "\x01"s},
      {"name without terminator", "\x01\x05\x01\x11\x03\x00\x41\x00\x00"s},
  };
  for (const HostileCase& test : cases) {
    SCOPED_TRACE(test.label);
    std::string bytes = withSignatureHeader(test.header);
    MemoryReadAt input(bytes);
    auto archive = SevenZipArchive::open(input, "");
    ASSERT_FALSE(archive.ok());
    if (test.too_large) {
      EXPECT_TRUE(archive.error().is(errArchiveTooLarge)) << archive.error().message();
    } else {
      EXPECT_TRUE(archive.error().is(errArchiveCorrupt)) << archive.error().message();
    }
  }
}

// ---- archives made at test time by an independent program ----

bool have7zz() {
  // Runs a harmless 7zz command through the shell. The status is 0 only if the program was found
  // and ran, so a missing program gives false and not an error.
  return std::system("7zz i >/dev/null 2>&1") == 0;  // NOLINT(concurrency-mt-unsafe)
}

// Nothing is special to a POSIX shell inside single quotes except the quote itself. Each one is
// written as a closing quote, an escaped quote and a reopening quote, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before 7zz is started.
  std::ofstream(path, std::ios::binary) << data;
}

// Text, incompressible bytes and machine-code-like bytes, so filters and coders have work.
std::map<std::string, std::string> makeTree(const fs::path& root, size_t files) {
  std::map<std::string, std::string> contents;
  // The fixed seed gives the same bytes on every run, so a failing case can be repeated.
  std::mt19937 random(42);
  for (size_t i = 0; i < files; ++i) {
    std::string data;
    // The remainder by 4 picks the content and the remainder by 3 picks the directory, so twelve
    // files cover every combination. File 7 is empty (7 % 4 is 3) and lies in dir/sub (7 % 3 is
    // 1), giving dir/sub/f7.empty.
    switch (i % 4) {
      case 0:
        for (int line = 0; line < 200 + static_cast<int>(i); ++line) {
          data += "line " + std::to_string(line) + " of file " + std::to_string(i) + "\n";
        }
        break;
      case 1:
        for (size_t b = 0; b < 5000 + i * 37; ++b) {
          data += static_cast<char>(random());
        }
        break;
      case 2:
        for (size_t b = 0; b < 20000; ++b) {
          uint32_t r = random();
          // About one byte in seven is 0xE8, the x86 call opcode that BCJ filters look for.
          // Multiples of both 7 and 11 take the first branch.
          data += static_cast<char>(r % 7 == 0 ? 0xE8 : r % 11 == 0 ? 0x94 : r % 3);
        }
        break;
      default:
        data = "";
        break;
    }
    std::string name = (i % 3 == 0   ? "dir/"
                        : i % 3 == 1 ? "dir/sub/"
                                     : "") +
                       std::string("f") + std::to_string(i) + (i % 4 == 3 ? ".empty" : ".bin");
    writeFile(root / name, data);
    // Keys are paths relative to root with forward slashes, the form in which the reader's entry
    // names are looked up later.
    contents[name] = data;
  }
  // Not part of the returned map, which holds files only. Callers that care about it must look for
  // the directory entry by name.
  fs::create_directories(root / "empty_dir");
  return contents;
}

// An empty password means that no -p switch is passed. The switches go into the command unquoted,
// so the shell splits them into separate arguments.
struct MadeCase {
  const char* label;
  const char* switches;
  const char* password;
  size_t files;
};

const MadeCase kMadeCases[] = {
    {"lzma", "-m0=lzma -ms=off", "", 12},
    {"lzma2 solid", "-m0=lzma2 -ms=on", "", 12},
    {"copy", "-m0=copy", "", 8},
    {"deflate", "-m0=deflate -ms=off", "", 8},
    {"bzip2", "-m0=bzip2 -ms=on", "", 8},
    {"bzip2 blocks larger than a read", "-m0=bzip2 -ms=on -mx=9", "", 60},
    {"deflate larger than a read", "-m0=deflate -ms=on", "", 60},
    {"bcj x86", "-mf=BCJ -m0=lzma2", "", 8},
    {"bcj2", "-mf=BCJ2 -m0=lzma2", "", 8},
    {"arm64", "-mf=ARM64 -m0=lzma2", "", 8},
    {"arm", "-mf=ARM -m0=lzma", "", 8},
    {"armt", "-mf=ARMT -m0=lzma2", "", 8},
    {"ppc", "-mf=PPC -m0=lzma2", "", 8},
    {"sparc", "-mf=SPARC -m0=lzma2", "", 8},
    {"ia64", "-mf=IA64 -m0=lzma2", "", 8},
    {"delta", "-mf=Delta:4 -m0=lzma2", "", 8},
    {"filter on copy", "-m0=BCJ -m1=copy", "", 8},
    {"encrypted data", "-m0=lzma2 -ms=off -mhe=off", "pässwörd", 8},
    {"encrypted header solid", "-m0=lzma2 -ms=on -mhe=on", "secret", 8},
    {"many entries solid", "-m0=lzma2 -ms=on -mx=1", "", 1200},
};

TEST(SevenZipReaderTest, ArchivesMadeBy7zzReadByteForByte) {
  if (!have7zz()) {
    GTEST_SKIP() << "7zz not installed (Debian package 7zip)";
  }
  for (const MadeCase& test : kMadeCases) {
    SCOPED_TRACE(test.label);
    zandel::testing::TempDir temp;
    fs::path source = temp.path() / "src";
    auto contents = makeTree(source, test.files);
    std::string archive_path = temp.file("out.7z");
    // Changing into the source directory and adding "." makes the stored names relative to it, so
    // they match the map's keys. The quoted password directly follows -p, so the shell joins the
    // two into one argument.
    std::string command =
        "cd " + shellQuote(source.string()) + " && 7zz a -t7z " + test.switches +
        (std::string(test.password).empty() ? std::string() : " -p" + shellQuote(test.password)) +
        " " + shellQuote(archive_path) + " . >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;  // NOLINT(concurrency-mt-unsafe)

    auto input = FileReadAt::open(archive_path);
    ASSERT_TRUE(input.ok());
    auto archive = SevenZipArchive::open(**input, test.password);
    ASSERT_TRUE(archive.ok()) << archive.error().message();
    size_t files = 0;
    bool saw_empty_dir = false;
    const auto& entries = (*archive)->entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      const SevenZipEntry& entry = entries[i];
      if (entry.is_dir) {
        // The other directories may appear as entries too and are passed over. Only empty_dir has
        // to be seen, since no file path implies it.
        saw_empty_dir = saw_empty_dir || entry.name == "empty_dir";
        continue;
      }
      auto found = contents.find(entry.name);
      ASSERT_NE(found, contents.end()) << entry.name;
      EXPECT_EQ(entry.size, found->second.size()) << entry.name;
      // In a big solid folder reading each file alone is quadratic; sample those.
      if (test.files > 100 && i % 97 != 0) {
        // Name and size were already checked, so a skipped file still counts towards the total
        // below. With 1200 files at most 13 entries are decoded, and because 97 is odd their
        // indexes alternate between even and odd, so both ways of reading are still used.
        ++files;
        continue;
      }
      auto data = (i % 2 == 0 ? readEntry : readEntryInPieces)(**archive, i, test.password);
      ASSERT_TRUE(data.ok()) << entry.name << ": " << data.error().message();
      EXPECT_TRUE(*data == found->second) << entry.name;
      ++files;
    }
    // The lookup above catches entries that should not be there; this count catches files that are
    // missing from the archive.
    EXPECT_EQ(files, contents.size());
    EXPECT_TRUE(saw_empty_dir);
  }
}

TEST(SevenZipReaderTest, WholeSolidFolderDecodesOnce) {
  if (!have7zz()) {
    GTEST_SKIP() << "7zz not installed (Debian package 7zip)";
  }
  zandel::testing::TempDir temp;
  fs::path source = temp.path() / "src";
  auto contents = makeTree(source, 300);
  std::string archive_path = temp.file("out.7z");
  std::string command = "cd " + shellQuote(source.string()) + " && 7zz a -t7z -ms=on " +
                        shellQuote(archive_path) + " . >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  auto input = FileReadAt::open(archive_path);
  ASSERT_TRUE(input.ok());
  auto archive = SevenZipArchive::open(**input, "");
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  // The rest of the test relies on this: it opens folder 0 only and takes every entry's offset as
  // a position in that one output.
  ASSERT_EQ((*archive)->folders().size(), 1u);
  auto folder = (*archive)->openFolder(0, "");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  auto all = readAll(**folder, kReadLimit);
  ASSERT_TRUE(all.ok()) << all.error().message();
  for (const SevenZipEntry& entry : (*archive)->entries()) {
    // Empty files and directories occupy no bytes in the folder, so there is no slice to compare.
    if (entry.has_stream) {
      EXPECT_TRUE(all->substr(entry.offset_in_folder, entry.size) == contents[entry.name])
          << entry.name;
    }
  }

  // In stored order, skipping some, every entry continues the same decoder; going back to an
  // earlier entry starts the folder again.
  const auto& entries = (*archive)->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // Leaving out every third index creates gaps, so the shared decoder has to pass over the
    // skipped entries' bytes before it gives the next one.
    if (!entries[i].has_stream || i % 3 == 1) {
      continue;
    }
    auto stream = (*archive)->openEntryInOrder(i, "");
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    auto data = readAll(**stream, kReadLimit);
    ASSERT_TRUE(data.ok()) << entries[i].name << ": " << data.error().message();
    EXPECT_TRUE(*data == contents[entries[i].name]) << entries[i].name;
  }
  // The last entry comes first, then entry 0, so the second step goes backwards. Either may be a
  // directory or an empty file, hence the has_stream check.
  for (size_t i : {entries.size() - 1, size_t{0}}) {
    if (entries[i].has_stream) {
      auto stream = (*archive)->openEntryInOrder(i, "");
      ASSERT_TRUE(stream.ok());
      auto data = readAll(**stream, kReadLimit);
      ASSERT_TRUE(data.ok()) << data.error().message();
      EXPECT_TRUE(*data == contents[entries[i].name]) << entries[i].name;
    }
  }
}

// ---- damage ----

const char* const kDamageSamples[] = {"7z-solid-lzma2.7z", "7z-bcj2-lzma2.7z",
                                      "7z-aes-headers-secret1.7z", "7z-bzip2.7z", "7z-deflate.7z"};

TEST(SevenZipReaderTest, TruncatedArchivesFail) {
  SKIP_WITHOUT_FIXTURES();
  for (const char* name : kDamageSamples) {
    SCOPED_TRACE(name);
    const std::string sample = testing::readFixture(name);
    // Stops one byte short of the full sample, since the whole file is the one length that has to
    // succeed. Lengths under 32 cut the signature header itself.
    for (size_t length = 0; length < sample.size(); ++length) {
      Status status = openAndReadAll(std::string_view(sample).substr(0, length), "secret1");
      EXPECT_FALSE(status.ok()) << "length " << length;
    }
  }
}

// A flip in the signature header or the header is always caught (both carry CRCs). A flip in
// packed data must give a known archive error or, when it falls on bytes the decoder never needs
// (the tail of a stream past the declared size), exactly the original contents: the CRCs of the
// unpacked data are what stands between damage and the caller.
TEST(SevenZipReaderTest, FlippedBytesFailOrGiveTheOriginalContents) {
  SKIP_WITHOUT_FIXTURES();
  for (const char* name : kDamageSamples) {
    SCOPED_TRACE(name);
    const std::string sample = testing::readFixture(name);
    // Serves as the reference for each flip, so it must succeed first. The same password is given
    // for samples that are not encrypted, where it has to be harmless.
    auto original = readContents(sample, "secret1");
    ASSERT_TRUE(original.ok()) << original.error().message();
    uint64_t header_start = 32;
    // Bytes 12 to 19 hold the header's offset, lowest byte first, counted from byte 32. If they
    // start A0 01 and the rest are zero, the header begins at 32 + 0x1A0 = 448. The cast to
    // unsigned char keeps bytes of 0x80 and above from being sign-extended.
    for (int i = 7; i >= 0; --i) {
      header_start += static_cast<uint64_t>(static_cast<unsigned char>(sample[12 + i])) << (8 * i);
    }
    // The AES sample costs a key derivation per try: only its headers are flipped.
    // Elsewhere every fifth byte of packed data is flipped, to keep the loop short.
    const bool encrypted = std::string_view(name) == "7z-aes-headers-secret1.7z";
    for (size_t at = 0; at < sample.size(); ++at) {
      // Everything between the signature header and header_start counts as packed data, where a
      // flip is allowed to go unnoticed if the contents stay the same.
      const bool in_header = at < 32 || at >= header_start;
      if (at == 7 || (!in_header && (encrypted || at % 5 != 0))) {
        continue;  // byte 7 is the informational minor version; packed data is sampled
      }
      std::string damaged = sample;
      // XOR with a nonzero value changes the byte whatever it was: 0x00 becomes 0x55 and 0xFF
      // becomes 0xAA.
      damaged[at] = static_cast<char>(damaged[at] ^ 0x55);
      auto contents = readContents(damaged, "secret1");
      if (contents.ok()) {
        EXPECT_FALSE(in_header) << "byte " << at << " of the headers changed unnoticed";
        EXPECT_TRUE(*contents == *original) << "byte " << at << " changed the contents unnoticed";
      } else {
        // Failing is not enough: the error must be one of the archive kinds, so a caller can tell
        // damage from some other trouble.
        EXPECT_TRUE(testing::isKnownArchiveError(contents.error()))
            << "byte " << at << ": " << contents.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace zandel
