/*
 * Builds ZIP archives with ZipWriter and checks them by opening them again with ZipReader or,
 * where they are installed, by running unzip, 7zz and bsdtar on them. The common path is
 * sampleTree for the entries, writeTree to push them through a writer in uneven pieces, and a
 * ByteSink at the far end that keeps the bytes in memory, puts them in a file, turns zeros into
 * holes or fails on purpose. An archive can be read only after finish() has written the directory
 * and end record, so the round trips finish the writer first. Expected values depend on fixed
 * inputs: a seeded generator, one modification time and fixed modes. Writer options with small
 * blocks repeat the checks with an entry's data cut into blocks compressed in parallel.
 */
#include "archive/formats/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/formats/errors.h"
#include "archive/formats/zip_reader.h"
#include "base/worker_pool.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

namespace fs = std::filesystem;

class StringSink final : public ByteSink {
 public:
  // Appends without limit and reports success each time, so a failure seen with this sink comes
  // from the writer and not from its output.
  Status write(std::string_view data) override {
    bytes.append(data);
    return okStatus();
  }
  std::string bytes;
};

class FileSink final : public ByteSink {
 public:
  // A path that can't be opened isn't reported here: the stream starts in a failed state, and the
  // first write returns the error.
  explicit FileSink(const std::string& path) : out_(path, std::ios::binary) {}
  Status write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The explicit Status gives both arms of the conditional one type. The stream keeps its failed
    // state, so once a write fails the later ones report an error too.
    return out_ ? okStatus() : Status(Error("write failed"));
  }
  // The stream buffers, so the file is complete on disk only after this. Call it before another
  // program or a reader opens the path while the sink is still alive.
  void close() { out_.close(); }

 private:
  std::ofstream out_;
};

// Fails every write once `budget` bytes have gone through.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(size_t budget) : budget_(budget) {}
  Status write(std::string_view data) override {
    // A piece is taken whole or refused whole, and a refusal leaves the budget as it was. With 10
    // bytes left, a 30-byte write fails, yet a 4-byte write after it would pass and leave 6.
    // NthWriteFails is the sink that keeps failing after its first error.
    if (data.size() > budget_) {
      return Error("disk full");
    }
    budget_ -= data.size();
    return okStatus();
  }

 private:
  size_t budget_;
};

// Asks the shell to look the name up, since "command -v" is a shell builtin; exit status 0 means
// found. The name goes into the command line unquoted, so pass plain program names only.
bool toolExists(const char* tool) {
  std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe)
}

// Returns what the command printed and drops its exit status, so callers look for an expected
// phrase in the text. The result is empty if the pipe can't be opened.
std::string runOutput(const std::string& command) {
  std::string out;
  // The added redirection binds to the last command of a list: for "a >/dev/null && echo ok" it
  // covers the echo, and the error output of "a" stays out of the result.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  pclose(pipe);
  return out;
}

// Text and pseudo-random bytes mixed, so Deflate has both easy and hard input.
std::string mixedData(size_t size, uint32_t seed) {
  std::string out;
  out.reserve(size);
  uint32_t state = seed;
  while (out.size() < size) {
    // Unsigned 32-bit arithmetic wraps by definition, so a seed gives the same bytes on each
    // platform and each call. Tests rely on this when they call sampleTree() a second time to get
    // the expected data.
    state = state * 1103515245 + 12345;
    // About one round in three adds 256 bytes taken from the top bits of the state, and the others
    // add a text row of about 40 bytes. By volume the hard-to-pack bytes therefore dominate,
    // roughly three quarters of the output.
    if ((state >> 16) % 3 == 0) {
      for (int i = 0; i < 256 && out.size() < size; ++i) {
        state = state * 1103515245 + 12345;
        out.push_back(static_cast<char>(state >> 24));
      }
    } else {
      out += "row " + std::to_string(state % 1000) + " of a table with repeating words\n";
    }
  }
  // A text row is added whole and can run past the requested size, so the surplus is cut here.
  // Size 0 skips the loop and gives an empty string.
  out.resize(size);
  return out;
}

// Opens one entry by its index in the directory and drains it, passing on an error from either
// step. The 1 GiB limit given to readAll is the reason the test with an entry over 4 GiB reads its
// stream in a loop instead.
Result<std::string> readEntry(ZipReader& reader, size_t index, std::string_view password) {
  ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> stream, reader.openEntry(index, password));
  return readAll(*stream, size_t{1} << 30);
}

// Writes `data` in uneven pieces, as a caller copying from a file would.
Status feed(ByteSink& sink, std::string_view data) {
  // Piece sizes run 1, 10, 37, 118, 361 and so on. A 13-byte file goes out as 1, 10 and 2 bytes;
  // the 300000-byte file takes 11 writes, the last of 167177 bytes, so a single write can also
  // span several 40000-byte blocks.
  size_t piece = 1;
  while (!data.empty()) {
    size_t take = std::min(piece, data.size());
    RETURN_IF_ERROR(sink.write(data.substr(0, take)));
    data.remove_prefix(take);
    piece = piece * 3 + 7;
  }
  return okStatus();
}

// One entry to write. The name of a folder carries no trailing slash here; the slash shows up in
// the archive's entry name, which the round-trip test checks. For a folder, data is ignored.
struct Content {
  std::string name;
  std::string data;
  bool folder = false;
};

// A small tree with an empty file, an empty folder, a UTF-8 name and a 300 KB file.
std::vector<Content> sampleTree() {
  // Order matters: archives keep it, so tests pair entry i with item i, and the pool and
  // concurrency tests fetch big.bin as entry 5. Add new items at the end, or change those indexes
  // too.
  return {{"docs", "", true},
          {"docs/readme.txt", "hello, world\n", false},
          {"docs/empty.txt", "", false},
          {"docs/Привет мир.txt", "unicode name\n", false},
          {"empty-folder", "", true},
          {"big.bin", mixedData(300000, 7), false}};
}

// Parallel with blocks far smaller than the default, so the 300 KB file spans eight blocks and
// every block boundary case of the tree is crossed.
const ZipWriterOptions kParallel{.parallelism = 4, .block_bytes = 40000};

// Writes the whole tree as one archive and stops at the first error, without calling finish()
// after it. Modes and time are fixed, and the round-trip test compares against them: 0750 for
// folders, 0640 for files and the single mtime below.
Status writeTree(ByteSink& sink, const std::vector<Content>& tree, const ZipFileOptions& options,
                 const ZipWriterOptions& writer_options = {}) {
  ZipWriter writer(sink, writer_options);
  // The odd second is useful: DOS times count in steps of two seconds, so 5 seconds has to come
  // back as the value 2.
  const std::time_t mtime = 1704164645;  // 2024-01-02 03:04:05 UTC
  for (const Content& item : tree) {
    if (item.folder) {
      // Folders take the files' method, as the archive-creation endpoint writes them.
      RETURN_IF_ERROR(writer.addFolder(item.name, mtime, 0750, options.method));
    } else {
      // The returned sink is a plain pointer that isn't freed here. The data has to be fed to it
      // before finishFile() closes the entry.
      ASSIGN_OR_RETURN(ByteSink * data, writer.beginFile(item.name, mtime, 0640, options));
      RETURN_IF_ERROR(feed(*data, item.data));
      RETURN_IF_ERROR(writer.finishFile());
    }
  }
  return writer.finish();
}

// Sets the process time zone to UTC for the life of the object, because the expected DOS dates and
// times in the tests are written in UTC. Declare it before the archive is written, so that the
// conversion sees the changed zone.
struct ScopedUtc {
  ScopedUtc() {
    const char* old = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    had_ = old != nullptr;
    if (had_) {
      // Copies the text, since the setenv below may invalidate the pointer that getenv returned.
      old_ = old;
    }
    setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe): tests run on one thread
    // Makes the C library take up the changed variable; the destructor does the same after
    // restoring it.
    tzset();
  }
  ~ScopedUtc() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      // A variable that was unset before has to be removed again, because an empty TZ isn't the
      // same as none.
      unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    }
    tzset();
  }
  bool had_ = false;
  std::string old_;
};

TEST(ZipWriterTest, MsdosTimeInTwoSecondStepsAndClampsTo1980) {
  ScopedUtc utc;
  struct Case {
    std::time_t time;
    uint16_t dos_time;
    uint16_t dos_date;
  };
  // DOS time packs hour * 2048 + minute * 32 + second / 2, and DOS date packs (year - 1980) * 512
  // + month * 32 + day. So 03:04:05 and 03:04:06 differ by one step, 2 against 3, and 2024 is
  // stored as 44. Time 0 is a case of its own that gives two zeros. A time in 1971 keeps its time
  // of day, 01:01:01, while its date moves up to 1980-01-01, which is 0 * 512 + 32 + 1.
  const Case cases[] = {
      {0, 0, 0},
      {1704164645, 3 * 2048 + 4 * 32 + 2, 44 * 512 + 1 * 32 + 2},  // 2024-01-02 03:04:05
      {1704164646, 3 * 2048 + 4 * 32 + 3, 44 * 512 + 1 * 32 + 2},
      {86400 * 365 + 3661, 1 * 2048 + 1 * 32 + 0, 0 * 512 + 1 * 32 + 1},  // 1971: date clamped
      {315532800, 0, 1 * 32 + 1},                                         // 1980-01-01 00:00:00
      {4102444799, 23 * 2048 + 59 * 32 + 29, 119 * 512 + 12 * 32 + 31},   // 2099-12-31 23:59:59
  };
  for (const Case& c : cases) {
    DosDateTime got = msdosTime(c.time);
    EXPECT_EQ(got.time, c.dos_time) << c.time;
    EXPECT_EQ(got.date, c.dos_date) << c.time;
  }
}

// One way to write the tree, with what the directory must then say about its files. For AES
// entries stored_method is 99, the marker value, whatever the real compression is; otherwise it is
// 8 for Deflate and 0 for stored. An aes_strength of 1 means 128 bits, 3 means 256 and 0 means no
// AES.
struct RoundTripCase {
  std::string label;
  ZipFileOptions options;
  uint16_t stored_method;
  int aes_strength;
  ZipWriterOptions writer = {};
};

class ZipWriterRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ZipWriterRoundTripTest, OwnReaderGetsBackNamesModesTimesAndBytes) {
  const RoundTripCase& c = GetParam();
  ScopedUtc utc;
  StringSink sink;
  const auto tree = sampleTree();
  // The same tree object is written and later compared, entry by entry, with what the reader
  // lists.
  ASSERT_TRUE(writeTree(sink, tree, c.options, c.writer).ok());
  MemoryReadAt input(sink.bytes);
  auto reader = ZipReader::open(input);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const auto& entries = (*reader)->entries();
  ASSERT_EQ(entries.size(), tree.size());
  for (size_t i = 0; i < tree.size(); ++i) {
    SCOPED_TRACE(tree[i].name);
    const ZipEntry& entry = entries[i];
    EXPECT_EQ(entry.is_dir, tree[i].folder);
    EXPECT_EQ(entry.name, tree[i].folder ? tree[i].name + "/" : tree[i].name);
    // Expected on each entry, also on those with plain ASCII names.
    EXPECT_NE(entry.flags & kZipFlagUtf8, 0);
    EXPECT_EQ(entry.dos_time, 3 * 2048 + 4 * 32 + 2);
    EXPECT_EQ(entry.dos_date, 44 * 512 + 1 * 32 + 2);
    // The leading octal digits are the Unix file type: 040000 for a directory and 0100000 for a
    // regular file, added to the permissions that writeTree passed.
    EXPECT_EQ(entry.mode, tree[i].folder ? 040750u : 0100640u);
    if (tree[i].folder) {
      // Folders stay unencrypted even when the case has a password, and they have no content to
      // read, so the remaining checks are skipped.
      EXPECT_FALSE(entry.encrypted());
      continue;
    }
    EXPECT_EQ(entry.method, c.stored_method);
    EXPECT_EQ(entry.aes_strength, c.aes_strength);
    EXPECT_EQ(entry.encrypted(), c.options.encryption != ZipEncryption::kNone);
    EXPECT_EQ(entry.uncompressed_size, tree[i].data.size());
    auto data = readEntry(**reader, i, c.options.password);
    ASSERT_TRUE(data.ok()) << data.error().message();
    EXPECT_EQ(*data, tree[i].data);
    // ZipCrypto checks a password by one byte of its random header, so a wrong one passes once
    // in 256; only the data's CRC catches it then, and an empty entry has none to check.
    bool wrong_password_shows =
        c.options.encryption != ZipEncryption::kNone &&
        !(c.options.encryption == ZipEncryption::kZipCrypto && tree[i].data.empty());
    if (wrong_password_shows) {
      // Adding a letter makes a password that differs from the right one, whatever the case uses.
      auto wrong = readEntry(**reader, i, c.options.password + "x");
      ASSERT_FALSE(wrong.ok());
      // AES checks a password by a 2-byte value first, which a wrong one matches once in
      // 65,536 (the salt is random each run); the authentication code catches it then.
      bool aes_check_collided =
          c.options.encryption != ZipEncryption::kZipCrypto &&
          wrong.error().message().find("authentication code mismatch") != std::string::npos;
      // Only AES gets the allowance for a chance match. A ZipCrypto entry has to report a wrong
      // password even when the mismatch shows up late, in the CRC.
      EXPECT_TRUE(wrong.error().is(errArchiveWrongPassword) || aes_check_collided)
          << wrong.error().message();
    }
  }
}

// Builds file options in one expression so that the case tables can use it. Encryption without a
// password can be built too; the test of refused input passes such options to beginFile.
ZipFileOptions options(ZipMethod method, ZipEncryption encryption, std::string password = "",
                       int level = kZipDefaultLevel) {
  ZipFileOptions result;
  result.method = method;
  result.encryption = encryption;
  result.password = std::move(password);
  result.level = level;
  return result;
}

// Labels become part of the test names, so they have to be unique within the suite and made of
// letters and digits. Level 0 still expects method 8, because data packed without compression is
// still a Deflate stream. The Parallel cases repeat the plain, stored and encrypted kinds with
// kParallel, where the 300000-byte file is cut into blocks.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ZipWriterRoundTripTest,
    ::testing::Values(
        RoundTripCase{"Deflate", options(ZipMethod::kDeflate, ZipEncryption::kNone), 8, 0},
        RoundTripCase{"DeflateLevel1", options(ZipMethod::kDeflate, ZipEncryption::kNone, "", 1), 8,
                      0},
        RoundTripCase{"Stored", options(ZipMethod::kStored, ZipEncryption::kNone), 0, 0},
        RoundTripCase{"ZipCrypto", options(ZipMethod::kDeflate, ZipEncryption::kZipCrypto, "pw"), 8,
                      0},
        RoundTripCase{"ZipCryptoStored",
                      options(ZipMethod::kStored, ZipEncryption::kZipCrypto, "pw"), 0, 0},
        RoundTripCase{"Aes128", options(ZipMethod::kDeflate, ZipEncryption::kAes128, "pw"), 99, 1},
        RoundTripCase{"Aes256Stored", options(ZipMethod::kStored, ZipEncryption::kAes256, "pw"), 99,
                      3},
        RoundTripCase{"ParallelDeflate", options(ZipMethod::kDeflate, ZipEncryption::kNone), 8, 0,
                      kParallel},
        RoundTripCase{"ParallelLevel0", options(ZipMethod::kDeflate, ZipEncryption::kNone, "", 0),
                      8, 0, kParallel},
        RoundTripCase{"ParallelStored", options(ZipMethod::kStored, ZipEncryption::kNone), 0, 0,
                      kParallel},
        RoundTripCase{"ParallelZipCrypto",
                      options(ZipMethod::kDeflate, ZipEncryption::kZipCrypto, "pw"), 8, 0,
                      kParallel},
        RoundTripCase{"ParallelAes256", options(ZipMethod::kDeflate, ZipEncryption::kAes256, "pw"),
                      99, 3, kParallel},
        RoundTripCase{"ParallelAes128Stored",
                      options(ZipMethod::kStored, ZipEncryption::kAes128, "pw"), 99, 1, kParallel}),
    [](const auto& test_info) { return test_info.param.label; });

// What our writer makes must pass the other programs' own tests, with the right encryption.
struct ToolCheck {
  // The command has to contain %s exactly where the archive's path belongs: only the first one is
  // replaced, and a command without it makes the replace throw. The expected text may be a
  // complaint, as in the wrong-password cases, so a match doesn't mean that the tool succeeded.
  std::string label;
  std::string tool;
  ZipFileOptions options;
  std::string command;   // %s is the archive
  std::string expected;  // a line the output must contain
  ZipWriterOptions writer = {};
};

class ZipWriterToolTest : public ::testing::TestWithParam<ToolCheck> {};

TEST_P(ZipWriterToolTest, OtherProgramsAcceptTheArchive) {
  const ToolCheck& c = GetParam();
  if (!toolExists(c.tool.c_str())) {
    // A missing tool skips the case instead of failing it, so a green run doesn't prove that each
    // program was tried.
    GTEST_SKIP() << c.tool << " not installed";
  }
  testing::TempDir dir;
  std::string path = dir.file("out.zip");
  {
    FileSink sink(path);
    ASSERT_TRUE(writeTree(sink, sampleTree(), c.options, c.writer).ok());
    // Flushes the archive to disk before the tool opens it.
    sink.close();
  }
  std::string command = c.command;
  // The single quotes keep a path with spaces as one shell argument.
  command.replace(command.find("%s"), 2, "'" + path + "'");
  std::string output = runOutput(command);
  EXPECT_NE(output.find(c.expected), std::string::npos) << command << "\n" << output;
}

// Three kinds of check share this table: programs that test the archive's data, listings that show
// which encryption and method a program recognised, and wrong passwords that have to be noticed.
// The last cases run parallel output through the same programs, because a joined Deflate stream
// must look like an ordinary one to a foreign decoder.
INSTANTIATE_TEST_SUITE_P(
    Tools, ZipWriterToolTest,
    ::testing::Values(
        ToolCheck{"UnzipPlain", "unzip", options(ZipMethod::kDeflate, ZipEncryption::kNone),
                  "unzip -t %s", "No errors detected in compressed data"},
        ToolCheck{"UnzipStored", "unzip", options(ZipMethod::kStored, ZipEncryption::kNone),
                  "unzip -t %s", "No errors detected in compressed data"},
        ToolCheck{"UnzipZipCrypto", "unzip",
                  options(ZipMethod::kDeflate, ZipEncryption::kZipCrypto, "s3cret"),
                  "unzip -t -P s3cret %s", "No errors detected in compressed data"},
        ToolCheck{"UnzipZipCryptoWrongPassword", "unzip",
                  options(ZipMethod::kDeflate, ZipEncryption::kZipCrypto, "s3cret"),
                  "unzip -t -P other %s", "incorrect password"},
        ToolCheck{"SevenZipPlain", "7zz", options(ZipMethod::kDeflate, ZipEncryption::kNone),
                  "7zz t %s", "Everything is Ok"},
        ToolCheck{"SevenZipZipCrypto", "7zz",
                  options(ZipMethod::kDeflate, ZipEncryption::kZipCrypto, "s3cret"),
                  "7zz t -ps3cret %s", "Everything is Ok"},
        ToolCheck{"SevenZipAes128", "7zz",
                  options(ZipMethod::kDeflate, ZipEncryption::kAes128, "s3cret"),
                  "7zz t -ps3cret %s", "Everything is Ok"},
        ToolCheck{"SevenZipAes256", "7zz",
                  options(ZipMethod::kDeflate, ZipEncryption::kAes256, "s3cret"),
                  "7zz t -ps3cret %s", "Everything is Ok"},
        ToolCheck{"SevenZipAes256Stored", "7zz",
                  options(ZipMethod::kStored, ZipEncryption::kAes256, "s3cret"),
                  "7zz t -ps3cret %s", "Everything is Ok"},
        ToolCheck{"SevenZipAes128Method", "7zz",
                  options(ZipMethod::kDeflate, ZipEncryption::kAes128, "s3cret"), "7zz l -slt %s",
                  "Method = AES-128 Deflate"},
        ToolCheck{"SevenZipAes256Method", "7zz",
                  options(ZipMethod::kDeflate, ZipEncryption::kAes256, "s3cret"), "7zz l -slt %s",
                  "Method = AES-256 Deflate"},
        ToolCheck{"SevenZipZipCryptoMethod", "7zz",
                  options(ZipMethod::kDeflate, ZipEncryption::kZipCrypto, "s3cret"),
                  "7zz l -slt %s", "Method = ZipCrypto Deflate"},
        ToolCheck{"SevenZipAesWrongPassword", "7zz",
                  options(ZipMethod::kDeflate, ZipEncryption::kAes256, "s3cret"),
                  "7zz t -pother %s", "Wrong password"},
        ToolCheck{"BsdtarList", "bsdtar", options(ZipMethod::kDeflate, ZipEncryption::kNone),
                  "bsdtar -tvf %s", "docs/readme.txt"},
        ToolCheck{"BsdtarExtract", "bsdtar", options(ZipMethod::kDeflate, ZipEncryption::kNone),
                  "bsdtar -xOf %s docs/readme.txt", "hello, world"},
        ToolCheck{"ParallelUnzip", "unzip", options(ZipMethod::kDeflate, ZipEncryption::kNone),
                  "unzip -t %s", "No errors detected in compressed data", kParallel},
        ToolCheck{"ParallelUnzipZipCrypto", "unzip",
                  options(ZipMethod::kDeflate, ZipEncryption::kZipCrypto, "s3cret"),
                  "unzip -t -P s3cret %s", "No errors detected in compressed data", kParallel},
        ToolCheck{"ParallelSevenZip", "7zz", options(ZipMethod::kDeflate, ZipEncryption::kNone),
                  "7zz t %s", "Everything is Ok", kParallel},
        ToolCheck{"ParallelSevenZipAes256", "7zz",
                  options(ZipMethod::kDeflate, ZipEncryption::kAes256, "s3cret"),
                  "7zz t -ps3cret %s", "Everything is Ok", kParallel},
        ToolCheck{"ParallelSevenZipAes128Stored", "7zz",
                  options(ZipMethod::kStored, ZipEncryption::kAes128, "s3cret"),
                  "7zz t -ps3cret %s", "Everything is Ok", kParallel},
        // bsdtar decodes the whole stream; the CRC check covers every block of big.bin.
        ToolCheck{"ParallelBsdtar", "bsdtar", options(ZipMethod::kDeflate, ZipEncryption::kNone),
                  "bsdtar -xOf %s big.bin >/dev/null && echo bsdtar-ok", "bsdtar-ok", kParallel}),
    [](const auto& test_info) { return test_info.param.label; });

// The classic end record counts entries in 16 bits, so 70000 doesn't fit and the count has to come
// from the ZIP64 record.
TEST(ZipWriterTest, SeventyThousandEntriesUseZip64EndRecord) {
  StringSink sink;
  {
    ZipWriter writer(sink);
    ZipFileOptions stored;
    stored.method = ZipMethod::kStored;
    for (int i = 0; i < 70000; ++i) {
      // No finishFile() between entries: starting the next file has to close the one before it,
      // and finish() has to close the last.
      auto data = writer.beginFile("f/" + std::to_string(i), 1704164645, 0644, stored);
      ASSERT_TRUE(data.ok());
      ASSERT_TRUE((*data)->write(std::to_string(i)).ok());
    }
    ASSERT_TRUE(writer.finish().ok());
  }
  MemoryReadAt input(sink.bytes);
  auto reader = ZipReader::open(input);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  ASSERT_EQ((*reader)->entries().size(), 70000u);
  // Picks the first entry, the one at index 65535, where a 16-bit count runs out, and the last.
  // Each file's content is its own number, so a wrong offset would show as wrong text.
  for (size_t i : {size_t{0}, size_t{65535}, size_t{69999}}) {
    EXPECT_EQ((*reader)->entries()[i].name, "f/" + std::to_string(i));
    auto data = readEntry(**reader, i, "");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, std::to_string(i));
  }
  if (toolExists("unzip")) {
    testing::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the file is closed before
    // unzip reads it.
    std::ofstream(dir.file("many.zip"), std::ios::binary) << sink.bytes;
    std::string output = runOutput("unzip -tq '" + dir.file("many.zip") + "'");
    EXPECT_NE(output.find("No errors detected"), std::string::npos) << output.substr(0, 2000);
  }
}

// Zeros made on the fly, so no 4 GiB source has to exist.
class ZeroSource {
 public:
  explicit ZeroSource(uint64_t size) : left_(size) {}
  // Can be used once: left_ counts down to zero, and a second call would write nothing. For 4 GiB
  // + 12345 bytes it makes 4096 writes of 1 MiB and one of 12345, all from the same shared buffer.
  Status copyTo(ByteSink& sink) {
    static const std::string zeros(1 << 20, '\0');
    while (left_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(left_, zeros.size()));
      RETURN_IF_ERROR(sink.write(std::string_view(zeros.data(), take)));
      left_ -= take;
    }
    return okStatus();
  }

 private:
  uint64_t left_;
};

// Slow (about 20 s): a file over 4 GiB needs ZIP64 sizes in the descriptor and the directory.
TEST(ZipWriterTest, SlowFileOverFourGibRoundTrips) {
  testing::TempDir dir;
  // The word struct is required, because the function statvfs hides the type of the same name.
  struct statvfs fs_info {};
  // 64 MiB is enough to ask for, since the zeros are deflated and the file stays far below their 4
  // GiB. If the query itself fails, the test goes ahead.
  if (statvfs(dir.path().c_str(), &fs_info) == 0 &&
      static_cast<uint64_t>(fs_info.f_bavail) * fs_info.f_frsize < (64u << 20)) {
    GTEST_SKIP() << "not enough disk space";
  }
  // Just above what a 32-bit size field can hold; cut to 32 bits it would read as 12345.
  const uint64_t size = (4ull << 30) + 12345;
  std::string path = dir.file("large.zip");
  {
    FileSink sink(path);
    ZipWriter writer(sink);
    ZipFileOptions fast;
    fast.level = 1;
    auto data = writer.beginFile("zeros.bin", 1704164645, 0644, fast);
    ASSERT_TRUE(data.ok());
    ZeroSource source(size);
    ASSERT_TRUE(source.copyTo(**data).ok());
    // A second entry after the large one shows that the writer still knows its position: this file
    // can be read back only if its offset is right.
    auto small = writer.beginFile("after.txt", 1704164645, 0644, fast);
    ASSERT_TRUE(small.ok());
    ASSERT_TRUE((*small)->write("after the large one\n").ok());
    ASSERT_TRUE(writer.finish().ok());
    sink.close();
  }
  auto input = FileReadAt::open(path);
  ASSERT_TRUE(input.ok());
  auto reader = ZipReader::open(**input);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  ASSERT_EQ((*reader)->entries().size(), 2u);
  EXPECT_EQ((*reader)->entries()[0].uncompressed_size, size);
  auto stream = (*reader)->openEntry(0);
  ASSERT_TRUE(stream.ok());
  // Reads through a 1 MiB buffer, so the entry is never held in memory as a whole.
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  bool all_zero = true;
  for (;;) {
    auto got = (*stream)->read(buffer.data(), buffer.size());
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (*got == 0) {
      break;
    }
    // Looks at one byte in 4096 of each read to keep the loop short. The length is checked in full
    // through total.
    for (size_t i = 0; i < *got; i += 4096) {
      all_zero = all_zero && buffer[i] == 0;
    }
    total += *got;
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(all_zero);
  auto after = readEntry(**reader, 1, "");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, "after the large one\n");
  if (toolExists("7zz")) {
    std::string output = runOutput("7zz t '" + path + "'");
    EXPECT_NE(output.find("Everything is Ok"), std::string::npos) << output;
  }
}

// Writes all-zero pieces as holes, so a 4 GiB stored entry costs no disk space.
class SparseFileSink final : public ByteSink {
 public:
  // Truncation matters: a skipped range reads as zeros only if no older content lies there. A
  // failed open leaves fd_ negative, and write reports it.
  explicit SparseFileSink(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~SparseFileSink() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Status write(std::string_view data) override {
    if (fd_ < 0) {
      return Error("open failed");
    }
    // Only the offset moves for a piece made of zeros, so the range stays a hole. An empty piece
    // counts as zeros too and changes nothing.
    if (allZero(data)) {
      offset_ += data.size();
      return okStatus();
    }
    // Writing at an explicit offset is needed because the descriptor's own position doesn't follow
    // the skipped ranges. A short write counts as a failure.
    if (::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset_)) !=
        static_cast<ssize_t>(data.size())) {
      return Error("write failed");
    }
    offset_ += data.size();
    return okStatus();
  }
  // Compares with a 64 KiB block of zeros and stops at the first difference, so ordinary data is
  // usually rejected in its first chunk.
  static bool allZero(std::string_view data) {
    static const std::string zeros(1 << 16, '\0');
    while (!data.empty()) {
      size_t take = std::min(data.size(), zeros.size());
      if (std::memcmp(data.data(), zeros.data(), take) != 0) {
        return false;
      }
      data.remove_prefix(take);
    }
    return true;
  }
  bool close() {
    // Sets the length to offset_, since a hole at the very end would otherwise leave the file too
    // short. This has to come before the descriptor is closed.
    bool ok = ::ftruncate(fd_, static_cast<off_t>(offset_)) == 0 && ::close(fd_) == 0;
    // Tells the destructor that there is nothing left to close.
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
  uint64_t offset_ = 0;
};

// Slow (about 20 s): an entry and a central directory that start beyond 4 GiB need ZIP64
// offsets and the ZIP64 end record.
TEST(ZipWriterTest, SlowOffsetsBeyondFourGib) {
  testing::TempDir dir;
  const uint64_t size = (4ull << 30) + 4096;
  std::string path = dir.file("offsets.zip");
  {
    SparseFileSink sink(path);
    ZipWriter writer(sink);
    ZipFileOptions stored;
    // Stored, so the zeros reach the sink unchanged and become holes; the offsets still grow past
    // 4 GiB.
    stored.method = ZipMethod::kStored;
    auto data = writer.beginFile("zeros.bin", 1704164645, 0644, stored);
    ASSERT_TRUE(data.ok());
    ZeroSource source(size);
    ASSERT_TRUE(source.copyTo(**data).ok());
    ASSERT_TRUE(writer.addFolder("later", 1704164645).ok());
    auto small = writer.beginFile("later/small.txt", 1704164645, 0644, stored);
    ASSERT_TRUE(small.ok());
    ASSERT_TRUE((*small)->write("beyond four gigabytes\n").ok());
    ASSERT_TRUE(writer.finish().ok());
    ASSERT_TRUE(sink.close());
  }
  auto input = FileReadAt::open(path);
  ASSERT_TRUE(input.ok());
  auto reader = ZipReader::open(**input);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const auto& entries = (*reader)->entries();
  ASSERT_EQ(entries.size(), 3u);
  // Without compression or encryption the stored data is exactly as long as the input.
  EXPECT_EQ(entries[0].compressed_size, size);
  // The third entry starts after the first one's header and all its data, so its offset exceeds
  // that data's size and needs more than 32 bits.
  EXPECT_GT(entries[2].local_header_offset, size);
  auto small = readEntry(**reader, 2, "");
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(*small, "beyond four gigabytes\n");
  if (toolExists("7zz")) {
    std::string output = runOutput("7zz t '" + path + "'");
    EXPECT_NE(output.find("Everything is Ok"), std::string::npos) << output;
  }
}

TEST(ZipWriterTest, SinkErrorsStopTheWriter) {
  const auto tree = sampleTree();
  // Each budget has to be smaller than the finished archive, or the write would succeed. 0 and 10
  // run out within the first 30-byte local header; 200000 counts on the random runs in big.bin,
  // which Deflate can't shrink. Change mixedData or the tree with that in mind.
  for (size_t budget : {size_t{0}, size_t{10}, size_t{100}, size_t{70000}, size_t{200000}}) {
    FailingSink sink(budget);
    EXPECT_FALSE(
        writeTree(sink, tree, options(ZipMethod::kDeflate, ZipEncryption::kAes256, "pw")).ok())
        << budget;
  }
}

TEST(ZipWriterTest, EmptyArchiveIsJustTheEndRecord) {
  StringSink sink;
  ZipWriter writer(sink);
  ASSERT_TRUE(writer.finish().ok());
  // 22 bytes is the fixed part of the end record; with no entries and no comment nothing else is
  // written.
  EXPECT_EQ(sink.bytes.size(), 22u);
  MemoryReadAt input(sink.bytes);
  auto reader = ZipReader::open(input);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_TRUE((*reader)->entries().empty());
}

TEST(ZipWriterTest, RefusesEncryptionWithoutPasswordAndUseAfterFinish) {
  StringSink sink;
  ZipWriter writer(sink);
  EXPECT_FALSE(
      writer.beginFile("a", 0, 0, options(ZipMethod::kDeflate, ZipEncryption::kAes128)).ok());
  // finish() has to succeed even though beginFile was refused above, so a refused entry must not
  // leave the writer in a failed state or with an open file.
  ASSERT_TRUE(writer.finish().ok());
  // After a successful finish() both a new entry and a second finish() have to be errors, because
  // anything written now would land behind the end record.
  EXPECT_FALSE(writer.addFolder("b", 0).ok());
  EXPECT_FALSE(writer.finish().ok());
}

// Output after a round trip through a damaged copy: the reader must fail cleanly.
TEST(ZipWriterTest, TruncatedOwnArchivesAreRefused) {
  StringSink sink;
  std::vector<Content> tree = {{"a.txt", "some text that deflates, some text that deflates"},
                               {"dir", "", true}};
  ASSERT_TRUE(
      writeTree(sink, tree, options(ZipMethod::kDeflate, ZipEncryption::kZipCrypto, "pw")).ok());
  // Tries each proper prefix, from the empty one to the archive less its last byte. The end record
  // closes the file, so each cut damages or removes it, and open itself has to fail before any
  // entry is read.
  for (size_t length = 0; length < sink.bytes.size(); ++length) {
    std::string cut = sink.bytes.substr(0, length);
    MemoryReadAt input(cut);
    EXPECT_FALSE(ZipReader::open(input).ok()) << length;
  }
}

// Sizes around the block size, for both kinds of block: the joined stream must decode to the
// input and carry the combined CRC (the reader checks it).
TEST(ZipWriterParallelTest, EntriesOfEverySizeAroundTheBlockRoundTrip) {
  constexpr size_t kBlock = 1000;
  const ZipWriterOptions writer_options{.parallelism = 3, .block_bytes = kBlock};
  // Covers no data at all, less than one block, an exact fit, one byte over, a whole number of
  // blocks with no remainder, and 40007 bytes, which is 40 full blocks and one of 7, far more than
  // the three allowed to run in parallel.
  const size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock, 40 * kBlock + 7};
  for (ZipMethod method : {ZipMethod::kDeflate, ZipMethod::kStored}) {
    std::vector<Content> tree;
    for (size_t size : sizes) {
      // The size doubles as the seed and as part of the name, so files differ in content and a
      // failure message names the size.
      tree.push_back({"f" + std::to_string(size), mixedData(size, static_cast<uint32_t>(size))});
    }
    StringSink sink;
    ASSERT_TRUE(writeTree(sink, tree, options(method, ZipEncryption::kNone), writer_options).ok());
    MemoryReadAt input(sink.bytes);
    auto reader = ZipReader::open(input);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    ASSERT_EQ((*reader)->entries().size(), tree.size());
    for (size_t i = 0; i < tree.size(); ++i) {
      auto data = readEntry(**reader, i, "");
      ASSERT_TRUE(data.ok()) << tree[i].name << ": " << data.error().message();
      EXPECT_EQ(*data, tree[i].data) << tree[i].name;
    }
  }
}

// Each block is primed with the window before it: data that repeats every 20 KB packs to about
// one period whether or not it is cut into blocks. Without the dictionary each 40 KB block
// would start cold and the archive would be several times larger.
TEST(ZipWriterParallelTest, BlocksReachBackIntoThePreviousBlock) {
  // The period has to be shorter than Deflate's 32 KB window, or a repeat would be out of reach
  // even in one unbroken stream.
  std::string period = mixedData(20000, 3);
  for (char& c : period) {
    c = static_cast<char>(c ^ 0x5a);  // no long runs of text: the period itself packs poorly
  }
  std::string data;
  // Ends at exactly 400000 bytes, 20 periods or ten blocks of 40000. A block that started cold
  // would have to spell out the period again, so the parallel archive would hold about ten copies
  // instead of one.
  while (data.size() < 400000) {
    data += period;
  }
  const std::vector<Content> tree = {{"repeats.bin", data}};
  StringSink sequential;
  StringSink parallel;
  ASSERT_TRUE(writeTree(sequential, tree, ZipFileOptions{}).ok());
  ASSERT_TRUE(writeTree(parallel, tree, ZipFileOptions{}, kParallel).ok());
  // Allows the parallel archive up to 10 percent more than the one written with default options,
  // for the cost of block boundaries.
  EXPECT_LT(parallel.bytes.size(), sequential.bytes.size() * 11 / 10)
      << "sequential " << sequential.bytes.size();
}

// Fails the n-th write and every later one, and counts writes tried after the first failure.
class NthWriteFails final : public ByteSink {
 public:
  explicit NthWriteFails(size_t n) : n_(n) {}
  Status write(std::string_view data) override {
    // Counts from zero, so n = 0 refuses the very first write. The counter goes on after a
    // failure, which keeps later writes failing too.
    if (calls_++ >= n_) {
      if (failed_) {
        ++writes_after_failure;
      }
      failed_ = true;
      return Error("client went away");
    }
    bytes += data;
    return okStatus();
  }
  std::string bytes;
  size_t writes_after_failure = 0;

 private:
  size_t n_;
  size_t calls_ = 0;
  bool failed_ = false;
};

// Whichever write of the stream fails, the writer reports it, writes nothing more and lets go
// of its queued blocks (the sanitizer build checks the memory).
TEST(ZipWriterParallelTest, EveryFailingWriteStopsTheStream) {
  const auto tree = sampleTree();
  const auto kinds = {options(ZipMethod::kDeflate, ZipEncryption::kNone),
                      options(ZipMethod::kDeflate, ZipEncryption::kAes256, "pw")};
  for (const ZipFileOptions& file_options : kinds) {
    // The largest size_t is a count no run reaches, so this sink never fails and gives the full
    // length to compare with.
    NthWriteFails whole(static_cast<size_t>(-1));
    ASSERT_TRUE(writeTree(whole, tree, file_options, kParallel).ok());
    // Moves the failure one write further each round and ends at the first run that succeeds.
    for (size_t n = 0;; ++n) {
      NthWriteFails sink(n);
      Status status = writeTree(sink, tree, file_options, kParallel);
      if (status.ok()) {  // n is past the last write
        // A writer that swallowed an error would also return ok, but with fewer bytes, and this
        // catches it. Only lengths are compared, because encrypted archives contain a random salt
        // and differ from run to run.
        EXPECT_EQ(sink.bytes.size(), whole.bytes.size());
        break;
      }
      EXPECT_EQ(sink.writes_after_failure, 0u) << "failing write " << n;
      EXPECT_LT(sink.bytes.size(), whole.bytes.size()) << "failing write " << n;
    }
  }
}

// A pool whose only thread is taken must not stall a stream: the writer compresses the blocks
// nobody has started itself.
TEST(ZipWriterParallelTest, FinishesWhenThePoolIsBusyElsewhere) {
  WorkerPool pool(WorkerPool::Options{.max_threads = 1});
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool taken = false;
  // Occupies the pool's only thread until the test sets release.
  pool.submit([&] {
    std::unique_lock lock(mutex);
    taken = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    // Waits until the task is really running; otherwise the stream could get the thread first and
    // the test would prove nothing. The predicate also covers a task that signalled before this
    // wait began.
    changed.wait(lock, [&] { return taken; });
  }
  StringSink sink;
  ZipWriterOptions writer_options = kParallel;
  // Uses this blocked pool instead of the one the other parallel tests share.
  writer_options.pool = &pool;
  Status status = writeTree(sink, sampleTree(), ZipFileOptions{}, writer_options);
  {
    // Releases the task before the first ASSERT: a failed one returns from the test at once, and
    // the task would still be waiting on this frame's mutex and condition variable.
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(status.ok()) << status.error().message();
  MemoryReadAt input(sink.bytes);
  auto reader = ZipReader::open(input);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto big = readEntry(**reader, 5, "");
  ASSERT_TRUE(big.ok()) << big.error().message();
  // A fresh sampleTree() gives the same bytes, because big.bin comes from a fixed seed.
  EXPECT_EQ(*big, sampleTree()[5].data);
}

// Streams on several threads share the process pool, their blocks queued behind each other's.
TEST(ZipWriterParallelTest, ConcurrentStreamsAllFinishIntact) {
  constexpr int kStreams = 8;
  const auto tree = sampleTree();
  // Both vectors have their full size before a thread starts, so elements don't move and each
  // thread touches only its own index without a lock.
  std::vector<StringSink> sinks(kStreams);
  std::vector<Status> results(kStreams, okStatus());
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = writeTree(sinks[i], tree, ZipFileOptions{}, kParallel); });
  }
  // Joins come before any ASSERT, as an early return with threads still joinable would end the
  // whole program.
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    MemoryReadAt input(sinks[i].bytes);
    auto reader = ZipReader::open(input);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    auto big = readEntry(**reader, 5, "");
    ASSERT_TRUE(big.ok()) << big.error().message();
    EXPECT_EQ(*big, tree[5].data) << "stream " << i;
  }
}

}  // namespace
}  // namespace zandel
