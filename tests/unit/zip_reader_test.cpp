/*
 * Checks the ZIP reader on fixture archives with known contents, on archives that command-line
 * tools write during the test, and on damaged or hand-built bytes. Data takes one path throughout:
 * a byte string is wrapped in a MemoryReadAt, ZipReader::open lists the entries, and readEntry
 * opens one with a password and reads it whole. Results are judged by contents, by CRC or by the
 * kind of error, with wrong passwords kept apart from damage. The bytes and their MemoryReadAt are
 * declared before the reader that uses them, so they outlive it.
 */
#include "archive/formats/zip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/formats/errors.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no error, so a caller notices only when it uses the contents.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ZIP uses the same CRC-32 as zlib, so the result can be compared with the values of an archive.
// The length is narrowed to uInt, which limits the data to less than 4 GiB.
uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The shell's own lookup exits with 0 when the tool is found. The name goes into the command
// unquoted, so it must be a plain word.
bool toolExists(const char* tool) {
  std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe)
}

// Reads the whole entry; the error of opening or of reading.
Result<std::string> readEntry(ZipReader& reader, size_t index, std::string_view password) {
  ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> stream, reader.openEntry(index, password));
  return readAll(*stream, size_t{1} << 30);
}

// Entries are compared by position, so a list of these must follow the order of the archive.
struct Expected {
  std::string name;
  uint64_t size;
  bool is_dir;
  uint32_t crc;  // of the content; ignored for folders
};

struct FixtureCase {
  std::string file;
  std::string password;
  std::vector<Expected> entries;
};

// Three fixtures hold this same tree, encrypted with AES-128, AES-256 and ZipCrypto. The CRCs are
// of the decrypted contents, so one list serves all three.
const std::vector<Expected> kTree = {{"hello.txt", 14, false, 0x7B55A718},
                                     {"lorem.txt", 900, false, 0x56D00DC5},
                                     {"sub/", 0, true, 0},
                                     {"sub/nested.txt", 12, false, 0x22945282}};

class ZipReaderFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ZipReaderFixtureTest, ListsAndReadsEveryEntry) {
  const FixtureCase& c = GetParam();
  SKIP_WITHOUT_FIXTURES();
  std::string bytes = testing::readFixture(c.file);
  MemoryReadAt input(bytes);
  auto reader = ZipReader::open(input);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const auto& entries = (*reader)->entries();
  // This has to stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(entries.size(), c.entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(c.entries[i].name);
    EXPECT_EQ(entries[i].name, c.entries[i].name);
    EXPECT_EQ(entries[i].uncompressed_size, c.entries[i].size);
    EXPECT_EQ(entries[i].is_dir, c.entries[i].is_dir);
    if (c.entries[i].is_dir) {
      continue;
    }
    auto data = readEntry(**reader, i, c.password);
    ASSERT_TRUE(data.ok()) << data.error().message();
    // The CRC is computed anew from the bytes the caller received, so the check does not lean on
    // the reader's own verification.
    EXPECT_EQ(crcOf(*data), c.entries[i].crc);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ZipReaderFixtureTest,
    ::testing::Values(
        FixtureCase{"zip-zipcrypto.zip",
                    "12345678",
                    {{"bar.txt", 495, false, 0xA4D8FD47}, {"foo.txt", 495, false, 0xB493C7EB}}},
        FixtureCase{"zip-aes128.zip", "password", {{"README", 6818, false, 0x864D90BB}}},
        FixtureCase{"zip-aes256.zip", "password", {{"README", 6818, false, 0x864D90BB}}},
        FixtureCase{"zip-aes128-secret1.zip", "secret1", kTree},
        FixtureCase{"zip-aes256-secret1.zip", "secret1", kTree},
        FixtureCase{"zip-zipcrypto-secret1.zip", "secret1", kTree},
        FixtureCase{"zip64-descriptor.zip", "", {{"-", 6, false, 0xFB32C645}}},
        FixtureCase{
            "zip64-eocd.zip", "", {{"test1.txt", 0, false, 0}, {"test2.txt", 0, false, 0}}}),
    [](const auto& test_info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so
      // "zip-aes128.zip" becomes "zip_aes128_zip". File names must still differ after this change,
      // since duplicate test names are refused.
      std::string name = test_info.param.file;
      for (char& ch : name) {
        // The cast matters because isalnum is undefined for a negative char.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(ZipReaderTest, DescriptorFixtureReportsBadCrcAsCorrupt) {
  SKIP_WITHOUT_FIXTURES();
  std::string bytes = testing::readFixture("zip-descriptor-badcrc.zip");
  MemoryReadAt input(bytes);
  auto reader = ZipReader::open(input);
  // The archive opens although one entry is bad: its CRC is not checked until the entry is read.
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const auto& entries = (*reader)->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].is_dir);
  auto good = readEntry(**reader, 1, "");
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(*good, "hello\nhello\nhello\n");
  // Only this entry fails; the one before it reads in full from the same reader.
  auto bad = readEntry(**reader, 2, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(errArchiveCorrupt)) << bad.error().message();
}

// Outcome of reading the first file entry of an encrypted fixture with a password.
enum class Outcome { kOk, kNeedsPassword, kWrongPassword };

struct PasswordCase {
  std::string file;
  std::string password;
  Outcome outcome;
};

class ZipReaderPasswordTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(ZipReaderPasswordTest, TellsMissingAndWrongPasswordsApart) {
  const PasswordCase& c = GetParam();
  SKIP_WITHOUT_FIXTURES();
  std::string bytes = testing::readFixture(c.file);
  MemoryReadAt input(bytes);
  auto reader = ZipReader::open(input);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  ASSERT_TRUE((*reader)->entries()[0].encrypted());
  // The password is tried in two ways, by the check alone and by a full read, and the cases below
  // say what each must answer.
  Status check = (*reader)->checkPassword(0, c.password);
  auto data = readEntry(**reader, 0, c.password);
  switch (c.outcome) {
    case Outcome::kOk:
      EXPECT_TRUE(check.ok()) << check.error().message();
      EXPECT_TRUE(data.ok()) << data.error().message();
      break;
    case Outcome::kNeedsPassword:
      ASSERT_FALSE(data.ok());
      EXPECT_TRUE(data.error().is(errArchiveNeedsPassword)) << data.error().message();
      EXPECT_FALSE(check.ok());
      break;
    // The result of the check is deliberately left open here: with ZipCrypto a wrong password can
    // pass its single check byte, so only the full read is certain to refuse it.
    case Outcome::kWrongPassword:
      ASSERT_FALSE(data.ok());
      EXPECT_TRUE(data.error().is(errArchiveWrongPassword)) << data.error().message();
      EXPECT_TRUE(isEncryptedReadError(data.error()));
      break;
  }
}

// An empty password counts as none given, which is a different error from a wrong one. The wrong
// ones are near misses: one character short, the last letter changed, or only the case of the
// first letter changed.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ZipReaderPasswordTest,
    ::testing::Values(PasswordCase{"zip-zipcrypto.zip", "12345678", Outcome::kOk},
                      PasswordCase{"zip-zipcrypto.zip", "", Outcome::kNeedsPassword},
                      PasswordCase{"zip-zipcrypto.zip", "1234567", Outcome::kWrongPassword},
                      PasswordCase{"zip-zipcrypto-secret1.zip", "secret2", Outcome::kWrongPassword},
                      PasswordCase{"zip-zipcrypto-secret1.zip", "", Outcome::kNeedsPassword},
                      PasswordCase{"zip-aes128.zip", "", Outcome::kNeedsPassword},
                      PasswordCase{"zip-aes128.zip", "passwore", Outcome::kWrongPassword},
                      PasswordCase{"zip-aes256.zip", "Password", Outcome::kWrongPassword},
                      PasswordCase{"zip-aes256-secret1.zip", "secret", Outcome::kWrongPassword},
                      PasswordCase{"zip-aes128-secret1.zip", "secret1", Outcome::kOk}));

// One wrong password in 256 passes the ZipCrypto check byte; reading must then still say
// "wrong password", not "damaged", since the CRC (or Deflate) is the only later check.
TEST(ZipReaderTest, ZipCryptoPasswordPassingTheCheckByteByChanceIsStillWrong) {
  SKIP_WITHOUT_FIXTURES();
  for (const char* file : {"zip-zipcrypto.zip", "zip-zipcrypto-secret1.zip"}) {
    SCOPED_TRACE(file);
    std::string bytes = testing::readFixture(file);
    MemoryReadAt input(bytes);
    auto reader = ZipReader::open(input);
    ASSERT_TRUE(reader.ok());
    size_t index = 1;  // a Deflate entry in both: bar.txt... foo.txt / lorem.txt
    std::string lucky;
    // With one chance in 256 for each guess, a hit takes about 256 tries on average, so 100000 are
    // ample. No guess can be the real password, because all start with "guess". The search uses
    // the check alone, without reading the entry.
    for (int i = 0; i < 100000 && lucky.empty(); ++i) {
      std::string candidate = "guess" + std::to_string(i);
      if ((*reader)->checkPassword(index, candidate).ok()) {
        lucky = candidate;
      }
    }
    ASSERT_FALSE(lucky.empty());
    auto data = readEntry(**reader, index, lucky);
    ASSERT_FALSE(data.ok());
    EXPECT_TRUE(data.error().is(errArchiveWrongPassword)) << data.error().message();
  }
}

// Damage to AES ciphertext fails the authentication code: damaged, not a wrong password.
TEST(ZipReaderTest, AesCiphertextDamageIsCorrupt) {
  SKIP_WITHOUT_FIXTURES();
  std::string bytes = testing::readFixture("zip-aes256-secret1.zip");
  uint64_t data_start = 0;
  {
    // This first reader only finds where the ciphertext begins. It is gone before the bytes are
    // changed, and a new one then reads the damaged copy.
    MemoryReadAt input(bytes);
    auto reader = ZipReader::open(input);
    ASSERT_TRUE(reader.ok());
    const ZipEntry& lorem = (*reader)->entries()[1];
    ASSERT_EQ(lorem.name, "lorem.txt");
    // Strength 3 is AES-256, whose salt is 16 bytes long. Another strength has a shorter salt, and
    // the sum below would be off.
    ASSERT_EQ(lorem.aes_strength, 3);
    ASSERT_EQ(lorem.actual_method, kZipMethodDeflate);
    // Reads two bytes, low one first: 34 12 gives 0x1234. Without the casts a char above 0x7F
    // could turn negative and spoil the upper bits.
    auto u16 = [&](size_t at) {
      return static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8);
    };
    uint64_t local = lorem.local_header_offset;
    // The fixed part of a local header is 30 bytes, with the name length at 26 and the extra
    // length at 28. Then come the name, the extra field, the 16-byte salt and the 2-byte password
    // verifier. With a 9-byte name and, say, 11 bytes of extra, the ciphertext starts 30 + 9 + 11
    // + 18 = 68 bytes after the header's offset. The lengths are read from the local header
    // because its extra field may differ from the one in the central directory.
    data_start = local + 30 + u16(local + 26) + u16(local + 28) + 16 + 2;
  }
  // The fourth byte of ciphertext is changed. Salt and verifier stay intact, so the password is
  // still accepted and only the authentication code can object.
  bytes[data_start + 3] ^= 0x01;
  MemoryReadAt input(bytes);
  auto reader = ZipReader::open(input);
  ASSERT_TRUE(reader.ok());
  auto data = readEntry(**reader, 1, "secret1");
  ASSERT_FALSE(data.ok());
  EXPECT_TRUE(data.error().is(errArchiveCorrupt)) << data.error().message();
  // Damage must not count as a password problem, even though the entry is encrypted.
  EXPECT_FALSE(isEncryptedReadError(data.error()));
}

// Archives made by other programs at test time; every file is compared byte for byte.
struct ToolCase {
  // Serves unchanged as the test's name, so it must be unique and made of letters, digits and
  // underscores.
  std::string label;
  std::string tool;
  std::string command;  // run in the source folder; writes ../out.zip
  std::string password;
  // 0 stands for no AES, which covers both plain and ZipCrypto archives; 1 is AES-128 and 3 is
  // AES-256.
  int aes_strength;
};

class ZipReaderToolTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ZipReaderToolTest, ReadsWhatTheToolWrote) {
  const ToolCase& c = GetParam();
  if (!toolExists(c.tool.c_str())) {
    GTEST_SKIP() << c.tool << " not installed";
  }
  testing::TempDir dir;
  // The sources get a folder of their own so that ../out.zip lands outside it and the tool does
  // not pack its own output.
  fs::path src = dir.path() / "src";
  fs::create_directories(src / "folder" / "inner");
  fs::create_directories(src / "empty-folder");
  std::ofstream(src / "empty.txt").close();
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  }
  // The temporary stream is closed at the end of the statement, so the contents are written out
  // before the tool runs.
  std::ofstream(src / "folder" / "text.txt", std::ios::binary) << text;
  std::string noise(100000, '\0');
  // A fixed seed gives the same noise in every run. Overflow of the unsigned state simply wraps,
  // and the top byte is taken because the low bits of such a generator repeat quickly. The result
  // hardly compresses, unlike the text above.
  uint32_t state = 12345;
  for (char& ch : noise) {
    state = state * 1103515245 + 12345;
    ch = static_cast<char>(state >> 24);
  }
  std::ofstream(src / "folder" / "inner" / "noise.bin", std::ios::binary) << noise;
  std::string command = "cd '" + src.string() + "' && " + c.command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;  // NOLINT(concurrency-mt-unsafe)

  std::string bytes = slurp(dir.file("out.zip"));
  MemoryReadAt input(bytes);
  auto reader = ZipReader::open(input);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  std::map<std::string, bool> seen;
  for (size_t i = 0; i < (*reader)->entries().size(); ++i) {
    const ZipEntry& entry = (*reader)->entries()[i];
    SCOPED_TRACE(entry.name);
    seen[entry.name] = entry.is_dir;
    fs::path on_disk = src / entry.name;
    if (entry.is_dir) {
      EXPECT_TRUE(fs::is_directory(on_disk));
      continue;
    }
    // An empty file has nothing to protect and a tool may leave it unencrypted, so only files with
    // contents must be encrypted.
    if (!c.password.empty() && entry.uncompressed_size > 0) {
      EXPECT_TRUE(entry.encrypted());
    }
    if (entry.encrypted()) {
      EXPECT_EQ(entry.aes_strength, c.aes_strength);
    }
    auto data = readEntry(**reader, i, c.password);
    ASSERT_TRUE(data.ok()) << data.error().message();
    EXPECT_EQ(*data, slurp(on_disk.string()));
    EXPECT_EQ(entry.uncompressed_size, data->size());
  }
  // The loop above looks only at what the archive lists and would not notice a file that is
  // absent, so the expected names are checked separately. The folder below is found by its name
  // with a trailing slash.
  for (const char* name : {"empty.txt", "folder/text.txt", "folder/inner/noise.bin"}) {
    EXPECT_EQ(seen.count(name), 1u) << name;
  }
  EXPECT_EQ(seen.count("empty-folder/"), 1u);
}

// The password is given twice in a row of the table, once inside the command and once for the
// reader, and the two must agree. In the 7zz commands "-pp4ss" is the switch -p followed directly
// by the password p4ss.
INSTANTIATE_TEST_SUITE_P(
    Tools, ZipReaderToolTest,
    ::testing::Values(
        ToolCase{"InfoZipPlain", "zip", "zip -r ../out.zip .", "", 0},
        ToolCase{"InfoZipZipCrypto", "zip", "zip -r -e -P s3cret ../out.zip .", "s3cret", 0},
        ToolCase{"SevenZipDeflate", "7zz", "7zz a -tzip ../out.zip .", "", 0},
        ToolCase{"SevenZipAes128", "7zz", "7zz a -tzip -mem=AES128 -pp4ss ../out.zip .", "p4ss", 1},
        ToolCase{"SevenZipAes256", "7zz", "7zz a -tzip -mem=AES256 -pp4ss ../out.zip .", "p4ss", 3},
        ToolCase{"SevenZipZipCryptoStored", "7zz",
                 "7zz a -tzip -mx0 -mem=ZipCrypto -pp4ss ../out.zip .", "p4ss", 0},
        // bsdtar streams its entries with data descriptors.
        ToolCase{"BsdtarZip", "bsdtar", "bsdtar --format zip -cf ../out.zip *", "", 0}),
    [](const auto& test_info) { return test_info.param.label; });

// What reading every entry gives: its contents, or the error.
std::vector<Result<std::string>> readEveryEntry(ZipReader& reader, std::string_view password) {
  // Errors keep their place in the list, so index i means the same entry position in two readings
  // of an archive.
  std::vector<Result<std::string>> out;
  for (size_t i = 0; i < reader.entries().size(); ++i) {
    out.push_back(readEntry(reader, i, password));
  }
  return out;
}

// Every truncation must fail to open (the end record is at the end). Every flipped byte must
// either give a known archive error or, entry by entry, exactly the original contents: the ZIP
// headers carry no checksum, so the CRC and the AES authentication code are all that stands
// between damaged data and the caller.
TEST(ZipReaderTest, TruncationAndBitFlipsFailOrGiveTheOriginalBytes) {
  SKIP_WITHOUT_FIXTURES();
  for (const char* file : {"zip-aes128-secret1.zip", "zip-zipcrypto-secret1.zip", "zip64-eocd.zip",
                           "zip64-descriptor.zip", "zip-descriptor-badcrc.zip"}) {
    SCOPED_TRACE(file);
    const std::string original = testing::readFixture(file);
    for (size_t length = 0; length < original.size(); ++length) {
      // The shortened view shares the memory of the original, so trying every length copies
      // nothing. Length 0, an empty input, is included.
      MemoryReadAt input(std::string_view(original).substr(0, length));
      EXPECT_FALSE(ZipReader::open(input).ok()) << "length " << length;
    }
    std::vector<Result<std::string>> expected;
    {
      MemoryReadAt input(original);
      auto reader = ZipReader::open(input);
      ASSERT_TRUE(reader.ok()) << reader.error().message();
      // This is the yardstick for the damaged copies. It may itself hold errors, as for the
      // fixture with the bad CRC.
      expected = readEveryEntry(**reader, "secret1");
    }
    for (size_t at = 0; at < original.size(); ++at) {
      // The first mask flips the lowest bit and the second the other seven, so a byte 0x50 becomes
      // 0x51 and then 0xAE.
      for (uint8_t mask : {0x01, 0xfe}) {
        // A new copy each time keeps the damage to a single byte.
        std::string damaged = original;
        damaged[at] = static_cast<char>(damaged[at] ^ mask);
        MemoryReadAt input(damaged);
        auto reader = ZipReader::open(input);
        if (!reader.ok()) {
          EXPECT_TRUE(testing::isKnownArchiveError(reader.error()))
              << "byte " << at << ": " << reader.error().message();
          continue;
        }
        std::vector<Result<std::string>> got = readEveryEntry(**reader, "secret1");
        // Damage may leave fewer entries than before, and that is accepted here; only the entries
        // still listed are examined.
        for (size_t i = 0; i < got.size(); ++i) {
          if (!got[i].ok()) {
            EXPECT_TRUE(testing::isKnownArchiveError(got[i].error()))
                << "byte " << at << ", entry " << i << ": " << got[i].error().message();
            continue;
          }
          // An additional entry is tolerated only while it fails to read. Stopping here also keeps
          // the index below within the expected list.
          ASSERT_LT(i, expected.size()) << "byte " << at << " made an entry that reads";
          // An entry that did not read in the undamaged archive must not begin to read after a
          // flip either.
          EXPECT_TRUE(expected[i].ok() && *got[i] == *expected[i])
              << "byte " << at << " (mask " << int{mask} << ") changed entry " << i << " unnoticed";
        }
      }
    }
  }
}

// A ZIP64 end record declaring more entries than the reader accepts, with nothing behind it.
TEST(ZipReaderTest, RefusesHugeDeclaredCountsWithoutAllocating) {
  // Appends the number with its lowest byte first, as ZIP stores it: 0x06064b50 in 4 bytes becomes
  // 50 4B 06 06.
  auto le = [](std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<char>(value >> (8 * i)));
    }
  };
  struct Case {
    uint64_t count;
    uint64_t cd_size;
    const Error* expected;
  };
  // The first two rows are one above a limit and must be refused as too large. The other two are
  // within the limits but contradict the data: a directory of 1000 bytes that is not there, and
  // 1000 entries in a directory of no bytes.
  const Case cases[] = {{ZipReader::kMaxEntries + 1, 0, &errArchiveTooLarge},
                        {10, ZipReader::kMaxCentralDirectoryBytes + 1, &errArchiveTooLarge},
                        {10, 1000, &errArchiveCorrupt},
                        {1000, 0, &errArchiveCorrupt}};
  for (const Case& c : cases) {
    std::string bytes;
    // The ZIP64 end record starts at offset 0 and takes 56 bytes. Its size field says 44 because
    // it leaves out the signature and itself, 4 + 8 bytes.
    le(bytes, 0x06064b50, 4);
    le(bytes, 44, 8);
    le(bytes, 45, 2);
    le(bytes, 45, 2);
    le(bytes, 0, 8);
    // The count is stored twice, for this disk and for the whole archive; equal values keep the
    // record consistent.
    le(bytes, c.count, 8);
    le(bytes, c.count, 8);
    le(bytes, c.cd_size, 8);
    le(bytes, 0, 8);
    // The 20-byte locator follows: it names disk 0, gives offset 0 for the record above and a
    // total of one disk.
    le(bytes, 0x07064b50, 4);
    le(bytes, 0, 4);
    le(bytes, 0, 8);
    le(bytes, 1, 4);
    le(bytes, 0x06054b50, 4);
    le(bytes, 0, 4);
    // Counts, size and offset of the ordinary end record are all filled with ones, which in ZIP
    // means that the real values are in the ZIP64 record.
    le(bytes, 0xFFFF, 2);
    le(bytes, 0xFFFF, 2);
    le(bytes, 0xFFFFFFFF, 4);
    le(bytes, 0xFFFFFFFF, 4);
    le(bytes, 0, 2);
    MemoryReadAt input(bytes);
    auto reader = ZipReader::open(input);
    ASSERT_FALSE(reader.ok()) << c.count;
    EXPECT_TRUE(reader.error().is(*c.expected)) << reader.error().message();
  }
}

// Inputs that once went wrong (tests/data/zip): each must be refused or read with a known archive
// error or none, and without a crash.
TEST(ZipReaderTest, RegressionInputs) {
  // The folder is found from the path of this source file, going up from tests/unit to tests, so
  // the sources must be present where the test runs. A new input is picked up just by placing it
  // there.
  const fs::path folder = fs::path(__FILE__).parent_path().parent_path() / "data" / "zip";
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  size_t inputs = 0;
  for (const auto& item : fs::directory_iterator(folder)) {
    SCOPED_TRACE(item.path().filename().string());
    ++inputs;
    std::string bytes = slurp(item.path().string());
    MemoryReadAt input(bytes);
    auto reader = ZipReader::open(input);
    if (!reader.ok()) {
      EXPECT_TRUE(testing::isKnownArchiveError(reader.error())) << reader.error().message();
      continue;
    }
    // The password is the same for every input. An entry that reads is accepted whatever it
    // contains; only the kind of an error is checked.
    for (const Result<std::string>& entry : readEveryEntry(**reader, "x")) {
      if (!entry.ok()) {
        EXPECT_TRUE(testing::isKnownArchiveError(entry.error())) << entry.error().message();
      }
    }
  }
  // Without this an empty folder would let the test pass with nothing tried.
  EXPECT_GT(inputs, 0U);
}

}  // namespace
}  // namespace zandel
