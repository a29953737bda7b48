/*
 * Checks the archive helpers from name handling up to whole extractions. Extraction tests build
 * entry lists whose streams come from memory, run extractEntries against a fresh temporary folder,
 * then compare the returned status and totals with what lies on disk. The zip test goes the other
 * way: real files are packed into a string, which ZipReader reads back. No state passes from one
 * test to another, so their order does not matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/create.h"
#include "archive/extract.h"
#include "archive/formats/zip_reader.h"
#include "archive/jobs.h"
#include "archive/listing.h"
#include "storage/limit_writer.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

namespace fs = std::filesystem;

// The kind is the lowercased text after the last dot of the last component, and both slashes
// separate components: "dir.zip\x" gives "" because "x" has no dot. Endings such as "gz" or "7zip"
// and a trailing dot give "" as well.
TEST(ArchiveKindTest, ExtensionOfTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"photo.ZIP", "zip"}, {"a.7z", "7z"},    {"b.Rar", "rar"},     {"backup.tar.gz", ""},
      {"README", ""},       {"dir.zip/x", ""}, {"dir.zip\\x", ""},   {".zip", "zip"},
      {"x.zip.", ""},       {"x.7zip", ""},    {"a.b/c.rar", "rar"},
  };
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(archiveKind(name), kind) << name;
  }
}

TEST(ArchiveKindTest, ModTimeInUtc) {
  // Zero yields empty text, not 1970-01-01.
  EXPECT_EQ(entryModTime(0), "");
  // 1714521600 is midnight of 2024-05-01 in UTC; the remaining 37230 seconds are 10:20:30, so a
  // shift to local time would show.
  EXPECT_EQ(entryModTime(1714558830), "2024-05-01T10:20:30Z");
}

// Two results must stay apart: nullopt refuses the name, while "" means the destination folder
// itself. A ".." component is refused even where it would resolve inside, as in "a/..". The drive
// prefix goes before components are judged, so "C:..\x" is still caught, while "..." and "..a" are
// ordinary names.
TEST(SanitizeArchiveNameTest, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"/etc/x", "etc/x"},
      {"C:\\x\\y", "x/y"},
      {"C:/x", "x"},
      {"\\a\\b", "a/b"},
      {"//a", "a"},
      {"./", ""},
      {".", ""},
      {"a//./b/", "a/b"},
      {"../evil.txt", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"C:..\\x", std::nullopt},
      {"...", "..."},
      {"..a", "..a"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(sanitizeArchiveName(name), expected) << name;
  }
}

class StringSink final : public ByteSink {
 public:
  Status write(std::string_view data) override {
    bytes.append(data);
    return okStatus();
  }
  std::string bytes;
};

TEST(LimitWriterTest, RefusesAWriteWholeAtTheLimit) {
  StringSink inner;
  limitWriter limited(inner, 10);
  EXPECT_TRUE(limited.write("123456").ok());
  // 6 + 5 = 11 would pass the limit of 10, so none of the 5 bytes may reach inner. The refusal
  // leaves the count at 6, which is why 4 more bytes still fit exactly.
  Status refused = limited.write("12345");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(errQuotaExceeded));
  EXPECT_EQ(inner.bytes, "123456");
  EXPECT_TRUE(limited.write("1234").ok());
  EXPECT_EQ(limited.written(), 10);

  // A limit of -1 switches the check off.
  limitWriter unlimited(inner, -1);
  EXPECT_TRUE(unlimited.write(std::string(1000, 'x')).ok());
}

TEST(ArchiveSlotsTest, ThreeAtOnceAndGivenBack) {
  ArchiveSlots slots;
  {
    auto a = slots.tryAcquire();
    auto b = slots.tryAcquire();
    auto c = slots.tryAcquire();
    EXPECT_TRUE(a && b && c);
    // The fourth attempt comes back empty at once instead of waiting; the three handles give their
    // slots back when the block ends.
    EXPECT_FALSE(slots.tryAcquire());
  }
  EXPECT_TRUE(slots.tryAcquire());
}

// Entries served from memory; `actual` may differ from the declared size.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buffer, size_t n) override {
    // position_ stays within the size, so the subtraction cannot wrap. At the end take is 0, and a
    // successful read of 0 bytes marks the end of the stream.
    size_t take = std::min(n, data_.size() - position_);
    std::copy_n(data_.data() + position_, take, buffer);
    position_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t position_ = 0;
};

// The declared size goes into the entry's record alone; the stream yields actual, whatever its
// length. The opener keeps its own copy and makes a new stream per call, so one entry list can be
// extracted twice.
archiveEntrySrc memoryEntry(std::string name, int64_t declared, std::string actual) {
  return {std::move(name), declared, false, false,
          [actual]() -> Result<std::unique_ptr<ByteStream>> {
            return std::unique_ptr<ByteStream>(std::make_unique<MemoryStream>(actual));
          }};
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Request plainRequest() { return std::move(Request::make("POST", "/", nullptr, "test").value()); }

RootDir rootOf(const zandel::testing::TempDir& temp) {
  return std::move(RootDir::open(temp.path().string()).value());
}

TEST(ExtractEntriesTest, UnsafeNameStopsBeforeAnythingIsWritten) {
  // Climbing out, and names that listings and usage leave out (space no quota would count).
  for (const std::string& unsafe :
       std::vector<std::string>{"sub/../../evil.txt", ".zandel-upload:AbC123",
                                "d/.zandel-save:xyz789/f", std::string("nul\0.txt", 7)}) {
    zandel::testing::TempDir temp;
    Request request = plainRequest();
    std::vector<archiveEntrySrc> entries = {memoryEntry("good.txt", 2, "ok"),
                                            memoryEntry(unsafe, 4, "evil")};
    ExtractTotals totals;
    // The good entry stands first, so an empty folder afterwards shows that names are checked
    // before the first write. The limit of 1000 leaves ample room, so the refusal can come from
    // the name alone.
    Status status = extractEntries(request, entries, rootOf(temp), 1000, false, totals);
    ASSERT_FALSE(status.ok()) << unsafe;
    EXPECT_EQ(status.error().message(), "небезопасный путь в архиве: " + unsafe);
    EXPECT_TRUE(fs::is_empty(temp.path())) << unsafe;
  }
}

TEST(AddToZipEntriesTest, NamesThatExtractorsMisreadAreWrittenSafely) {
  zandel::testing::TempDir temp;
  fs::create_directory(temp.path() / "sel");
  std::ofstream(temp.path() / "sel" / "back\\slash.txt") << "a";
  std::ofstream(temp.path() / "sel" / "bell\a.txt") << "b";
  Request request = plainRequest();
  StringSink sink;
  ZipWriter zip(sink);
  auto added = addToZipEntries(request, zip, rootOf(temp), "sel", "", "");
  ASSERT_TRUE(added.ok()) << added.error().message();
  // The central directory, which lists the entries, is complete only after finish, so the bytes
  // cannot be opened as an archive earlier.
  ASSERT_TRUE(zip.finish().ok());
  MemoryReadAt input(sink.bytes);
  auto reader = ZipReader::open(input);
  ASSERT_TRUE(reader.ok());
  std::vector<std::string> names;
  for (const ZipEntry& entry : (*reader)->entries()) {
    names.push_back(entry.name);
  }
  // The backslash could be taken for a folder separator and the bell is a control character; both
  // become "_". The folder has an entry of its own, marked by the trailing slash.
  EXPECT_EQ(names, (std::vector<std::string>{"sel/", "sel/back_slash.txt", "sel/bell_.txt"}));
}

TEST(ExtractEntriesTest, LyingSizeIsCutOffAndRemoved) {
  zandel::testing::TempDir temp;
  Request request = plainRequest();
  std::vector<archiveEntrySrc> entries = {memoryEntry("first.txt", 10, "0123456789"),
                                          memoryEntry("bomb.bin", 10, std::string(5000, 'z'))};
  ExtractTotals totals;
  // The declared sizes add up to 20, well below 100, so the excess shows only while the 5000 real
  // bytes are being read.
  Status status = extractEntries(request, entries, rootOf(temp), 100, false, totals);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is(errQuotaExceeded));
  // The entry that was cut off adds nothing to the total; the 10 bytes are those of first.txt.
  EXPECT_EQ(totals.bytes, 10);
  EXPECT_EQ(readFile(temp.path() / "first.txt"), "0123456789");
  // Neither the entry nor a temporary file is left.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) {
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(ExtractEntriesTest, LinksInTheDestinationNeverLeadOut) {
  zandel::testing::TempDir temp;
  zandel::testing::TempDir outside;
  Request request = plainRequest();
  fs::create_directory(temp.path() / "dest");
  fs::create_symlink(outside.path(), temp.path() / "dest" / "out");
  fs::create_symlink(outside.path() / "victim.txt", temp.path() / "dest" / "file");
  std::ofstream(outside.path() / "victim.txt") << "keep";
  RootDir dest = std::move(RootDir::open((temp.path() / "dest").string()).value());
  // The second name also needs a folder made on the way, so creating parents through the link is
  // tried too.
  for (const char* name : {"out/evil.txt", "out/sub/evil.txt"}) {
    std::vector<archiveEntrySrc> entries = {memoryEntry(name, 4, "evil")};
    ExtractTotals totals;
    EXPECT_FALSE(extractEntries(request, entries, dest, 100, true, totals).ok()) << name;
  }
  // A file entry over a link replaces the link; the file it named stays as it was.
  std::vector<archiveEntrySrc> over = {memoryEntry("file", 3, "new")};
  ExtractTotals totals;
  ASSERT_TRUE(extractEntries(request, over, dest, 100, true, totals).ok());
  EXPECT_FALSE(fs::is_symlink(temp.path() / "dest" / "file"));
  EXPECT_EQ(readFile(outside.path() / "victim.txt"), "keep");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(outside.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"victim.txt"});
}

TEST(ExtractEntriesTest, ExistingFilesAreSkippedOrReplaced) {
  zandel::testing::TempDir temp;
  Request request = plainRequest();
  std::ofstream(temp.path() / "a.txt") << "old";
  fs::create_symlink("a.txt", temp.path() / "link");
  std::vector<archiveEntrySrc> entries = {
      memoryEntry("a.txt", 3, "new"),
      memoryEntry("link", 4, "data"),
      {"d/", 0, true, false, nullptr},
      {"./", 0, true, false, nullptr},
  };
  // Without replacing, a.txt and the link both count as existing and are skipped. Folder entries
  // raise neither count, and "./" names the destination itself, so nothing is made for it.
  ExtractTotals kept;
  ASSERT_TRUE(extractEntries(request, entries, rootOf(temp), 100, false, kept).ok());
  EXPECT_EQ(kept.skipped, 2);
  EXPECT_EQ(kept.files, 0);
  EXPECT_EQ(readFile(temp.path() / "a.txt"), "old");
  EXPECT_TRUE(fs::is_directory(temp.path() / "d"));

  // The same list again, now replacing: 3 + 4 = 7 bytes in two files, and the folder left by the
  // first pass is no error.
  ExtractTotals replaced;
  ASSERT_TRUE(extractEntries(request, entries, rootOf(temp), 100, true, replaced).ok());
  EXPECT_EQ(replaced.files, 2);
  EXPECT_EQ(replaced.bytes, 7);
  EXPECT_EQ(readFile(temp.path() / "a.txt"), "new");
  // The link itself is replaced by a file; what it pointed to is not written through it.
  EXPECT_FALSE(fs::is_symlink(temp.path() / "link"));
  EXPECT_EQ(readFile(temp.path() / "link"), "data");
}

}  // namespace
}  // namespace zandel
