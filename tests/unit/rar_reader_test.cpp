/*
 * Checks that RAR 4 and RAR 5 archives are listed correctly, and that damaged, oversized or locked
 * ones are refused with the right error. The input is either a fixture file or an archive put
 * together byte by byte: marker and main header, then file entries, then an end block. Most tests
 * go through openBytes, which gives the whole listing or one error; those that need the entries
 * before a failure call RarReader::open and then next() until it fails. The header helpers compute
 * sizes and CRCs, so a synthetic case built with them is refused for the field it changes and not
 * for its checksum.
 */
#include "archive/formats/rar_reader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "archive/formats/errors.h"
#include "support/fixtures.h"

namespace zandel {
namespace {

// Lists the whole archive in one call, so a failure at any entry loses the entries before it. The
// input ends with this call; callers work only with the returned listing.
Result<RarArchive> openBytes(const std::string& bytes, std::string_view password = {}) {
  MemoryReadAt input(bytes);
  return RarArchive::open(input, password);
}

// The size is the unpacked one. For the symbolic links in rar5-symlink.rar it is the length of the
// target: symlink.txt has size 8 and points to "file.txt".
struct ExpectedEntry {
  std::string name;
  uint64_t size;
  bool is_dir;
  bool data_encrypted;
};

// The entries stand in archive order, because the listing is compared index by index.
struct FixtureCase {
  std::string file;
  std::string password;
  RarFormat format;
  bool solid;
  bool headers_encrypted;
  std::vector<ExpectedEntry> entries;
};

// The four-file fixtures differ in which entries are encrypted, so only those flags are passed in.
std::vector<ExpectedEntry> abcd(bool a_enc, bool b_enc, bool c_enc, bool d_enc) {
  return {{"a.txt", 18, false, a_enc},
          {"b.txt", 18, false, b_enc},
          {"c.txt", 18, false, c_enc},
          {"d.txt", 18, false, d_enc}};
}

// The directory comes first when present and moves the rest up by one: test2.bin is entry 2
// without it and entry 3 with it. EntryDetails relies on this order for its indexes.
std::vector<ExpectedEntry> testBins(bool with_dir) {
  std::vector<ExpectedEntry> out;
  if (with_dir) {
    out.push_back({"testdir", 0, true, false});
  }
  out.push_back({"test.bin", 1200, false, false});
  for (int i = 1; i <= 6; ++i) {
    out.push_back({"test" + std::to_string(i) + ".bin", 4096, false, false});
  }
  return out;
}

// Two tests share this table, and both assert that the archive opens. A row therefore needs a
// password that lists the archive to its end; refusals belong in PasswordOutcomes.
const std::vector<FixtureCase>& fixtureCases() {
  static const std::vector<FixtureCase> cases = {
      {"rar4-basic.rar",
       "",
       RarFormat::kRar4,
       false,
       false,
       {{"test.txt", 20, false, false},
        {"testlink", 8, false, false},
        {"testdir/test.txt", 20, false, false},
        {"testdir", 0, true, false},
        {"testemptydir", 0, true, false}}},
      {"rar4-unicode.rar",
       "",
       RarFormat::kRar4,
       false,
       false,
       {{"表だよ/新しいフォルダ/新規テキスト ドキュメント.txt", 0, false, false},
        {"表だよ/漢字長いファイル名long-filename-in-漢字.txt", 5, false, false},
        {"表だよ/新しいフォルダ", 0, true, false},
        {"表だよ", 0, true, false},
        {"表だよ/ファイル", 54, false, false},
        {"abcdefghijklmnopqrsテスト.txt", 16, false, false}}},
      // RAR 4 keeps no password check value: any password lists data-encrypted entries.
      {"rar4-encrypted-data.rar", "not checked", RarFormat::kRar4, false, false,
       abcd(false, true, false, true)},
      {"rar4-encrypted-headers.rar", "password", RarFormat::kRar4, false, true,
       abcd(true, true, true, true)},
      {"rar4-solid-encrypted-data.rar", "password", RarFormat::kRar4, true, false,
       abcd(true, true, true, true)},
      {"rar4-solid-encrypted-headers.rar", "password", RarFormat::kRar4, true, true,
       abcd(true, true, true, true)},
      {"rar5-stored.rar",
       "",
       RarFormat::kRar5,
       false,
       false,
       {{"helloworld.txt", 29, false, false}}},
      {"rar5-solid.rar", "", RarFormat::kRar5, true, false, testBins(false)},
      {"rar5-win32-dirs.rar", "", RarFormat::kRar5, false, false, testBins(true)},
      {"rar5-symlink.rar",
       "",
       RarFormat::kRar5,
       false,
       false,
       {{"file.txt", 5, false, false},
        {"symlink.txt", 8, false, false},
        {"dirlink", 3, false, false},
        {"dir", 0, true, false}}},
      {"rar5-unicode.rar",
       "",
       RarFormat::kRar5,
       false,
       false,
       {{"👋🌎.txt", 13, false, false},
        {"Ⓗⓐⓡⓓ Ⓛⓘⓝⓚ.txt", 13, false, false},
        {"𝒮𝓎𝓂𝒷𝑜𝓁𝒾𝒸 𝐿𝒾𝓃𝓀.txt", 0, false, false}}},
      // rar5-encrypted-data.rar uses two passwords: no one password lists it whole (see
      // DataEncryptionEntryByEntry).
      {"rar5-solid-encrypted-data.rar", "password", RarFormat::kRar5, true, false,
       abcd(true, true, true, true)},
      {"rar5-encrypted-headers.rar", "password", RarFormat::kRar5, false, true,
       abcd(true, true, true, true)},
      {"rar5-solid-encrypted-headers.rar", "password", RarFormat::kRar5, true, true,
       abcd(true, true, true, true)},
  };
  return cases;
}

TEST(RarReaderFixtures, ListsEveryEntry) {
  SKIP_WITHOUT_FIXTURES();
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.file);
    std::string bytes = testing::readFixture(c.file);
    // Empty input would be reported as a corrupt archive, which hides that the fixture could not
    // be read.
    ASSERT_FALSE(bytes.empty());
    auto archive = openBytes(bytes, c.password);
    ASSERT_TRUE(archive.ok()) << archive.error().message();
    EXPECT_EQ(archive->format, c.format);
    EXPECT_EQ(archive->solid, c.solid);
    EXPECT_EQ(archive->headers_encrypted, c.headers_encrypted);
    // This has to stop the test on a mismatch, since the loop below indexes both lists with the
    // same i and would run past the shorter one.
    ASSERT_EQ(archive->entries.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const RarEntry& got = archive->entries[i];
      const ExpectedEntry& want = c.entries[i];
      EXPECT_EQ(got.name, want.name) << "entry " << i;
      EXPECT_EQ(got.unpacked_size, want.size) << want.name;
      EXPECT_EQ(got.is_dir, want.is_dir) << want.name;
      EXPECT_EQ(got.data_encrypted, want.data_encrypted) << want.name;
      // Header encryption covers the archive as a whole, so each entry must repeat the archive's
      // own flag.
      EXPECT_EQ(got.header_encrypted, c.headers_encrypted) << want.name;
      // Only the presence of a time is checked here; NamesAndSizes compares an exact one.
      EXPECT_NE(got.mtime, 0) << want.name;
      // Packed data lies inside the file, so a packed size above the file's length must be a
      // misread field.
      EXPECT_LE(got.packed_size, bytes.size()) << want.name;
    }
  }
}

// Details a name-and-size table does not show: stored CRCs, methods, packed sizes, solid
// bits, link records and times.
TEST(RarReaderFixtures, EntryDetails) {
  SKIP_WITHOUT_FIXTURES();
  auto basic = openBytes(testing::readFixture("rar4-basic.rar"));
  ASSERT_TRUE(basic.ok()) << basic.error().message();
  EXPECT_EQ(basic->entries[0].crc, 0xBEC8A242U);
  // A stored entry is not compressed, so its packed size equals its unpacked size, 20 bytes.
  EXPECT_TRUE(basic->entries[0].stored);
  EXPECT_EQ(basic->entries[0].packed_size, 20U);
  // Unix keeps the file type in the top four bits of the mode, and 0xA000 there means a symbolic
  // link. Entry 1 is "testlink".
  EXPECT_EQ(basic->entries[1].attributes & 0xF000U, 0xA000U);

  auto stored = openBytes(testing::readFixture("rar5-stored.rar"));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->entries[0].crc, 0x95A043B4U);
  EXPECT_TRUE(stored->entries[0].stored);
  EXPECT_EQ(stored->entries[0].packed_size, 29U);
  EXPECT_EQ(stored->entries[0].host_os, 1);

  auto solid = openBytes(testing::readFixture("rar5-solid.rar"));
  ASSERT_TRUE(solid.ok()) << solid.error().message();
  // One CRC per entry in listing order: test.bin, then test1.bin to test6.bin.
  const uint32_t crcs[] = {0x7CCA70CD, 0x7E13B2C6, 0xF166AFCB, 0x9FB123D9,
                           0x10C43ED4, 0xB9D155F2, 0x36A448FF};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(solid->entries[i].crc, crcs[i]) << i;
    // The first entry of a solid archive has no earlier data to build on, so the bit is expected
    // from the second entry onwards.
    EXPECT_EQ(solid->entries[i].solid, i > 0) << i;
    EXPECT_FALSE(solid->entries[i].stored) << i;
  }

  auto win = openBytes(testing::readFixture("rar5-win32-dirs.rar"));
  ASSERT_TRUE(win.ok()) << win.error().message();
  // These are Windows attributes: 0x10 marks the directory, entry 0, and the 0x21 of entry 3 is
  // read-only (0x01) plus archive (0x20).
  EXPECT_EQ(win->entries[0].attributes & 0x10U, 0x10U);
  EXPECT_EQ(win->entries[3].attributes, 0x21U);
  // RAR 5 numbers the host systems 0 for Windows and 1 for Unix, as in rar5-stored.rar above.
  EXPECT_EQ(win->entries[0].host_os, 0);

  auto links = openBytes(testing::readFixture("rar5-symlink.rar"));
  ASSERT_TRUE(links.ok()) << links.error().message();
  // The target comes from the link record, so it is known without reading any entry data.
  EXPECT_EQ(links->entries[1].link_kind, RarLinkKind::kUnixSymlink);
  EXPECT_EQ(links->entries[1].link_target, "file.txt");
  EXPECT_EQ(links->entries[2].link_target, "dir");
  EXPECT_EQ(links->entries[0].link_kind, RarLinkKind::kNone);

  auto unicode = openBytes(testing::readFixture("rar5-unicode.rar"));
  ASSERT_TRUE(unicode.ok()) << unicode.error().message();
  EXPECT_EQ(unicode->entries[1].link_kind, RarLinkKind::kHardlink);
  EXPECT_EQ(unicode->entries[2].link_kind, RarLinkKind::kWindowsSymlink);
  // Only the file name is looked for, so a path or prefix around it in the Windows target does not
  // matter.
  EXPECT_EQ(unicode->entries[2].link_target.find("👋🌎.txt") != std::string::npos, true);

  // The CRC of an entry encrypted with a check value depends on the password.
  const std::string two_passwords = testing::readFixture("rar5-encrypted-data.rar");
  // openBytes would return only an error here, because "password" does not open d.txt. Reading
  // entry by entry reaches a.txt and b.txt before that.
  MemoryReadAt input(two_passwords);
  auto reader = RarReader::open(input, "password");
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto plain = (*reader)->next();
  // Both parts are needed: a result can be ok and still hold no entry, which is how the end of the
  // archive is reported.
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_EQ((*plain)->crc, 0xEE5A6E55U);
  auto encrypted = (*reader)->next();
  ASSERT_TRUE(encrypted.ok() && encrypted->has_value());
  EXPECT_EQ((*encrypted)->crc, 0x02A34518U);

  auto rar4_solid = openBytes(testing::readFixture("rar4-solid-encrypted-data.rar"), "password");
  ASSERT_TRUE(rar4_solid.ok()) << rar4_solid.error().message();
  // RAR 4 follows the same rule as RAR 5: the first entry starts the solid stream and the second
  // continues it.
  EXPECT_FALSE(rar4_solid->entries[0].solid);
  EXPECT_TRUE(rar4_solid->entries[1].solid);
}

TEST(RarReaderFixtures, PasswordOutcomes) {
  SKIP_WITHOUT_FIXTURES();
  // The expected error is a pointer to the shared error object, so a row can hold null for success
  // and the check further down can compare addresses.
  struct Case {
    std::string file;
    std::string password;
    const Error* want;  // nullptr: opens
  };
  // The near misses "passwore" and "Password" differ from the right password by one letter or its
  // case. They show that the whole password counts.
  const Case cases[] = {
      {"rar4-encrypted-headers.rar", "", &errRarHeadersEncrypted},
      {"rar4-encrypted-headers.rar", "wrong", &errArchiveWrongPassword},
      {"rar4-solid-encrypted-headers.rar", "", &errRarHeadersEncrypted},
      {"rar4-solid-encrypted-headers.rar", "passwore", &errArchiveWrongPassword},
      {"rar5-encrypted-headers.rar", "", &errRarHeadersEncrypted},
      {"rar5-encrypted-headers.rar", "wrong", &errArchiveWrongPassword},
      {"rar5-solid-encrypted-headers.rar", "", &errRarHeadersEncrypted},
      {"rar5-solid-encrypted-headers.rar", "Password", &errArchiveWrongPassword},
      // Data-only encryption needs a password to list; RAR 5 checks it, RAR 4 cannot.
      {"rar4-encrypted-data.rar", "", &errRarDataEncrypted},
      {"rar4-encrypted-data.rar", "anything", nullptr},
      {"rar4-solid-encrypted-data.rar", "", &errRarDataEncrypted},
      {"rar5-encrypted-data.rar", "", &errRarDataEncrypted},
      {"rar5-encrypted-data.rar", "wrong", &errArchiveWrongPassword},
      {"rar5-solid-encrypted-data.rar", "", &errRarDataEncrypted},
      {"rar5-solid-encrypted-data.rar", "passwore", &errArchiveWrongPassword},
      {"rar5-solid-encrypted-data.rar", "password", nullptr},
      // A password for an archive that needs none is ignored.
      {"rar5-stored.rar", "password", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " with password '" + c.password + "'");
    auto archive = openBytes(testing::readFixture(c.file), c.password);
    if (c.want == nullptr) {
      EXPECT_TRUE(archive.ok()) << archive.error().message();
      continue;
    }
    // An ASSERT leaves the test function, so an archive that opens when it should not also ends
    // the rows after it.
    ASSERT_FALSE(archive.ok());
    EXPECT_TRUE(archive.error().is(*c.want)) << archive.error().message();
    // The two "no password" conditions are also the shared one every reader reports.
    EXPECT_EQ(archive.error().is(errArchiveNeedsPassword), c.want != &errArchiveWrongPassword)
        << archive.error().message();
    // A missing and a wrong password both count as encryption errors, so a caller can ask for a
    // password on this one test.
    EXPECT_EQ(isEncryptedReadError(archive.error()), true);
  }
}

// Entries are listed up to the first one whose data the password does not open: b.txt is
// encrypted with "password", d.txt with "password2", a.txt and c.txt not at all.
TEST(RarReaderFixtures, DataEncryptionEntryByEntry) {
  SKIP_WITHOUT_FIXTURES();
  struct Case {
    std::string password;
    std::vector<std::string> listed;
    // Never null: in each row the listing ends with an error before the end of the archive.
    const Error* then;
  };
  const Case cases[] = {
      {"", {"a.txt"}, &errRarDataEncrypted},
      {"password", {"a.txt", "b.txt", "c.txt"}, &errArchiveWrongPassword},
      {"password2", {"a.txt"}, &errArchiveWrongPassword},
  };
  const std::string bytes = testing::readFixture("rar5-encrypted-data.rar");
  for (const Case& c : cases) {
    SCOPED_TRACE("password '" + c.password + "'");
    MemoryReadAt input(bytes);
    auto reader = RarReader::open(input, c.password);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    std::vector<std::string> listed;
    // Declared outside the loop so that the result which ended it can still be examined. An ok
    // result without an entry would mean a normal end, and the check after the loop rejects that.
    Result<std::optional<RarEntry>> next = (*reader)->next();
    for (; next.ok() && next->has_value(); next = (*reader)->next()) {
      listed.push_back((*next)->name);
    }
    // With "password" the reader gives a.txt, b.txt and c.txt and then stops at d.txt. With
    // "password2" it stops at b.txt already, so d.txt is never reached although that password fits
    // it.
    EXPECT_EQ(listed, c.listed);
    ASSERT_FALSE(next.ok());
    EXPECT_TRUE(next.error().is(*c.then)) << next.error().message();
  }
}

// A RAR 4 header with the CRC computed.
std::string rar4Block(uint8_t type, uint16_t flags, const std::string& fields) {
  // The fixed part has seven bytes: CRC in 0 and 1, type in 2, flags in 3 and 4, size in 5 and 6,
  // each number with its low byte first.
  std::string header(7, '\0');
  header[2] = static_cast<char>(type);
  header[3] = static_cast<char>(flags & 0xFF);
  header[4] = static_cast<char>(flags >> 8);
  // The size counts the seven fixed bytes too: the main header with its 6 field bytes declares 13.
  // It is a 16-bit field, so the fields must stay below 65529 bytes.
  const size_t size = 7 + fields.size();
  header[5] = static_cast<char>(size & 0xFF);
  header[6] = static_cast<char>(size >> 8);
  header += fields;
  // The CRC leaves out its own two bytes and covers the rest, so it must come after the flags, the
  // size and the fields are in place. RAR 4 keeps only the low 16 bits of the CRC-32.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(header.data()) + 2,
                    static_cast<uInt>(header.size() - 2));
  header[0] = static_cast<char>(crc & 0xFF);
  header[1] = static_cast<char>((crc >> 8) & 0xFF);
  return header;
}

// Writes the low byte first: le(0x3E210000, 4) gives 00 00 21 3E. The width may be 8 at most,
// since a larger shift of a 64-bit value is undefined.
std::string le(uint64_t value, size_t width) {
  std::string out;
  for (size_t i = 0; i < width; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

std::string rar4Main(uint16_t flags = 0) {
  // The explicit length 7 keeps the zero byte that ends the marker; a plain C string would lose
  // it. The tests pass flag 0x0001 for a volume and 0x0080 for encrypted headers.
  return std::string("Rar!\x1a\x07\x00", 7) + rar4Block(0x73, flags, std::string(6, '\0'));
}

std::string rar4File(const std::string& name, uint32_t pack_size, uint16_t flags = 0x8000,
                     const std::string& high = "") {
  // Field order: packed size, unpacked size, host, CRC, DOS time, version, method, name length,
  // attributes. Method 0x30 means stored, so one number serves for both sizes. The optional high
  // halves of the sizes go between the attributes and the name, and flag 0x0100 must be set for
  // them to be read.
  std::string fields = le(pack_size, 4) + le(pack_size, 4) + le(3, 1) + le(0, 4) +
                       le(0x3E210000, 4) + le(20, 1) + le(0x30, 1) + le(name.size(), 2) + le(0, 4) +
                       high + name;
  // As many data bytes follow as pack_size says. A high half that is not zero therefore claims
  // more data than the archive holds.
  return rar4Block(0x74, flags, fields) + std::string(pack_size, 'x');
}

// The reader wants this block: the case "rar4 no end block" shows that input which just stops
// counts as corrupt.
std::string rar4End() { return rar4Block(0x7B, 0x4000, ""); }

std::string vint(uint64_t value) {
  std::string out;
  // Each byte carries seven bits, lowest first, and its top bit says that more follow: 300 becomes
  // AC 02. The loop body runs before the test so that 0 still gives one byte.
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    out += static_cast<char>(byte | (value != 0 ? 0x80 : 0));
  } while (value != 0);
  return out;
}

// A RAR 5 header: `rest` starts at the type field.
std::string rar5Header(const std::string& rest) {
  // The size counts neither itself nor the CRC, but the CRC covers the size. The main header has a
  // rest of three bytes, so its body is 03 01 00 00 and the whole header takes eight bytes.
  std::string body = vint(rest.size()) + rest;
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return le(crc, 4) + body;
}

std::string rar5Main() {
  // The RAR 5 marker has eight bytes, one more than that of RAR 4, and also ends in a zero byte
  // that needs the explicit length. The three numbers are type 1, header flags and archive flags.
  return std::string("Rar!\x1a\x07\x01\x00", 8) + rar5Header(vint(1) + vint(0) + vint(0));
}

std::string rar5File(const std::string& name, uint64_t data_size) {
  // Header flag 0x0002 announces a data area, which is why its size follows at once. The unpacked
  // size is fixed at 5 whatever data_size is, so a test can tell whether the two sizes were mixed
  // up.
  return rar5Header(vint(2) + vint(0x0002) + vint(data_size) + vint(0) + vint(5) + vint(0) +
                    vint(0) + vint(1) + vint(name.size()) + name) +
         std::string(data_size, 'x');
}

std::string rar5End() { return rar5Header(vint(5) + vint(0) + vint(0)); }

// n must not exceed the length: the unsigned subtraction would wrap, and substr would then return
// the string uncut.
std::string dropTail(const std::string& bytes, size_t n) {
  return bytes.substr(0, bytes.size() - n);
}

TEST(RarReaderSynthetic, Outcomes) {
  struct Case {
    std::string label;
    std::string bytes;
    const Error* want;  // nullptr: opens
    // Looked at only when the archive opens; refused rows carry 0.
    size_t entries;
  };
  std::string rar4_zero_size = rar4Main() + rar4File("a", 1);
  // A block that declares size 0. A reader that advances by the declared size would stay on it
  // forever, so anything below the seven fixed bytes has to be refused.
  rar4_zero_size += std::string("\x00\x00\x7a\x00\x00\x00\x00", 7);
  // Four bytes of CRC and a size of 0, which leaves no room even for the type field.
  std::string rar5_zero_size = rar5Main() + std::string("\x00\x00\x00\x00\x00", 5);
  // The rows separate two refusals. A size that runs past the input is corrupt: a high half of 1
  // with a low half of 2 claims 4294967298 bytes. A size above the reader's own cap is too large,
  // and since no header bytes follow kRarMaxHeaderSize + 1, the cap must be tested before the
  // header is read. In the overlong number, eleven bytes all say that more follow, while 64 bits
  // need ten at most. The count byte 0x30 would mean 2^48 rounds.
  const Case cases[] = {
      {"rar4 minimal", rar4Main() + rar4File("dir\\name", 3) + rar4End(), nullptr, 1},
      {"rar4 high sizes", rar4Main() + rar4File("a", 2, 0x8100, le(0, 4) + le(0, 4)) + rar4End(),
       nullptr, 1},
      {"rar4 high pack size past the end",
       rar4Main() + rar4File("a", 2, 0x8100, le(1, 4) + le(0, 4)) + rar4End(), &errArchiveCorrupt,
       0},
      {"rar4 data past the end", dropTail(rar4Main() + rar4File("a", 3), 2), &errArchiveCorrupt, 0},
      {"rar4 header size below 7", rar4_zero_size, &errArchiveCorrupt, 0},
      {"rar4 no end block", rar4Main() + rar4File("a", 1), &errArchiveCorrupt, 0},
      {"rar4 volume", rar4Main(0x0001) + rar4End(), &errArchiveUnsupported, 0},
      {"rar4 split entry", rar4Main() + rar4File("a", 1, 0x8002) + rar4End(),
       &errArchiveUnsupported, 0},
      {"rar4 name past the header",
       rar4Main() +
           rar4Block(0x74, 0x8000,
                     le(0, 4) + le(0, 4) + std::string(11, '\0') + le(200, 2) + le(0, 4)) +
           rar4End(),
       &errArchiveCorrupt, 0},
      {"rar4 bad unicode name does not overrun",
       rar4Main() + rar4File(std::string("ab\0\x41\xff\xff\xff\xff", 8), 0, 0x8200) + rar4End(),
       nullptr, 1},
      {"rar5 minimal", rar5Main() + rar5File("a/b", 4) + rar5End(), nullptr, 1},
      {"rar5 huge declared header size",
       rar5Main() + le(0, 4) + vint(uint64_t{1} << 40) + std::string(16, '\0'), &errArchiveTooLarge,
       0},
      {"rar5 header just over the cap", rar5Main() + le(0, 4) + vint(kRarMaxHeaderSize + 1),
       &errArchiveTooLarge, 0},
      {"rar5 header size past the end", rar5Main() + le(0, 4) + vint(5000) + "abc",
       &errArchiveCorrupt, 0},
      {"rar5 zero header size", rar5_zero_size, &errArchiveCorrupt, 0},
      {"rar5 data size past the end", dropTail(rar5Main() + rar5File("a", 10), 5),
       &errArchiveCorrupt, 0},
      {"rar5 huge data size",
       rar5Main() +
           rar5Header(vint(2) + vint(0x0002) + vint(uint64_t{1} << 62) + vint(0) + vint(0) +
                      vint(0) + vint(0) + vint(1) + vint(1) + "a") +
           rar5End(),
       &errArchiveCorrupt, 0},
      {"rar5 overlong vint",
       rar5Main() + rar5Header(vint(3) + std::string(11, '\xff') + vint(0)) + rar5End(),
       &errArchiveCorrupt, 0},
      {"rar5 missing end", rar5Main() + rar5File("a", 1), &errArchiveCorrupt, 0},
      {"rar5 volume",
       std::string("Rar!\x1a\x07\x01\x00", 8) + rar5Header(vint(1) + vint(0) + vint(1)) + rar5End(),
       &errArchiveUnsupported, 0},
      {"rar5 key derivation count too high",
       std::string("Rar!\x1a\x07\x01\x00", 8) +
           rar5Header(vint(4) + vint(0) + vint(0) + vint(0) + std::string(1, '\x30') +
                      std::string(16, 's')),
       &errArchiveTooLarge, 0},
      {"not rar", std::string("PK\x03\x04 not a rar archive"), &errArchiveCorrupt, 0},
      {"empty", std::string(), &errArchiveCorrupt, 0},
      {"marker only", std::string("Rar!\x1a\x07\x00", 7), &errArchiveCorrupt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto archive = openBytes(c.bytes);
    if (c.want == nullptr) {
      ASSERT_TRUE(archive.ok()) << archive.error().message();
      EXPECT_EQ(archive->entries.size(), c.entries);
      continue;
    }
    ASSERT_FALSE(archive.ok());
    EXPECT_TRUE(archive.error().is(*c.want)) << archive.error().message();
  }
}

// A RAR 5 file header whose extra area holds one file encryption record with this body
// (version, flags, KDF count, salt, IV, check value).
std::string rar5EncryptedFile(const std::string& name, const std::string& encryption) {
  // Type 0x01 marks a file encryption record. The size written in front of it counts the type and
  // the body but not itself.
  const std::string record = vint(0x01) + encryption;
  const std::string extra = vint(record.size()) + record;
  // Header flags 0x0003 announce an extra area and a data area. Their sizes stand in that order
  // near the start, the extra area itself comes last in the header after the name, and the four
  // data bytes follow the header.
  return rar5Header(vint(2) + vint(0x0003) + vint(extra.size()) + vint(4) + vint(0) + vint(5) +
                    vint(0) + vint(0) + vint(1) + vint(name.size()) + name + extra) +
         std::string(4, 'x');
}

// A check value whose own checksum holds (so that the reader trusts it) but that no password
// gives.
std::string usableCheckValue() {
  const std::string value = "8 bytes!";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  // The field has 12 bytes: the 8-byte value and the first 4 bytes of its SHA-256.
  return value + std::string(reinterpret_cast<const char*>(digest), 4);
}

std::string encryptionRecord(uint64_t version, uint8_t kdf_log2, const std::string& check) {
  // The flag is 1 exactly when a check value is passed, so flag and length agree. The record takes
  // 35 bytes without the check value and 47 with it. The count is written as one raw byte, which
  // lets a test ask for 2^255.
  return vint(version) + vint(check.empty() ? 0 : 1) + std::string(1, static_cast<char>(kdf_log2)) +
         std::string(16, 's') + std::string(16, 'i') + check;
}

// The password conditions on archives small enough to read by eye; the fixtures show the same
// with real check values.
TEST(RarReaderSynthetic, PasswordConditions) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string password;
    const Error* want;  // nullptr: lists one entry
  };
  // Flag 0x8004 is the usual 0x8000 plus 0x0004, which marks the entry's data as encrypted.
  const std::string rar4_data = rar4Main() + rar4File("a", 1, 0x8004) + rar4End();
  const std::string rar4_headers = rar4Main(0x0080) + rar4End();
  // An encryption header (type 4) with 2^15 rounds, a salt and no check value. Nothing needs to
  // follow it, since the reader stops here when no password is given.
  const std::string rar5_headers = std::string("Rar!\x1a\x07\x01\x00", 8) +
                                   rar5Header(vint(4) + vint(0) + vint(0) + vint(0) +
                                              std::string(1, '\x0f') + std::string(16, 's'));
  auto rar5_data = [](const std::string& encryption) {
    return rar5Main() + rar5EncryptedFile("a", encryption) + rar5End();
  };
  // A password is refused only when a usable check value contradicts it. With none, with one whose
  // checksum fails or with an unknown record version, any password lists the entry. The
  // wrong-password row uses count 0, one round, to stay quick. The record cut short has 20 bytes
  // where count, salt and IV need 33, and it is corrupt even without a password, so the record is
  // parsed before a password is asked for.
  const Case cases[] = {
      {"rar4 headers, no password", rar4_headers, "", &errRarHeadersEncrypted},
      {"rar5 headers, no password", rar5_headers, "", &errRarHeadersEncrypted},
      {"rar4 data, no password", rar4_data, "", &errRarDataEncrypted},
      {"rar4 data, any password", rar4_data, "x", nullptr},
      {"rar5 data without a check value, no password", rar5_data(encryptionRecord(0, 15, "")), "",
       &errRarDataEncrypted},
      {"rar5 data without a check value, any password", rar5_data(encryptionRecord(0, 15, "")), "x",
       nullptr},
      {"rar5 data with a damaged check value",
       rar5_data(encryptionRecord(0, 15, "8 bytes!" + std::string(4, '\0'))), "x", nullptr},
      {"rar5 data of an unknown encryption version",
       rar5_data(encryptionRecord(1, 15, usableCheckValue())), "x", nullptr},
      {"rar5 data with a check value, wrong password",
       rar5_data(encryptionRecord(0, 0, usableCheckValue())), "x", &errArchiveWrongPassword},
      // 2^25 rounds would take many seconds, and 2^64 is beyond any integer.
      {"rar5 data, key derivation count too high",
       rar5_data(encryptionRecord(0, 25, usableCheckValue())), "x", &errArchiveTooLarge},
      {"rar5 data, key derivation count 2^255",
       rar5_data(encryptionRecord(0, 255, usableCheckValue())), "x", &errArchiveTooLarge},
      {"rar5 encryption record cut short", rar5_data(vint(0) + vint(0) + std::string(20, 's')), "",
       &errArchiveCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto archive = openBytes(c.bytes, c.password);
    if (c.want == nullptr) {
      ASSERT_TRUE(archive.ok()) << archive.error().message();
      ASSERT_EQ(archive->entries.size(), 1U);
      EXPECT_TRUE(archive->entries[0].data_encrypted);
      continue;
    }
    ASSERT_FALSE(archive.ok());
    EXPECT_TRUE(archive.error().is(*c.want)) << archive.error().message();
  }
}

// The check value of `password` for this salt with a key derivation count of 2^0, computed
// here only to make archives whose entries all pass the check.
std::string checkValueFor(const std::string& password, const std::string& salt) {
  unsigned char derived[32];
  // RAR 5 takes the check value 32 rounds after the key itself, so a count of 2^0 gives 1 + 32 =
  // 33 rounds. The records that use this value must carry the count byte 0.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 1 + 32, EVP_sha256(), sizeof derived, derived);
  std::string folded(8, '\0');
  for (size_t i = 0; i < sizeof derived; ++i) {
    // Folds 32 bytes into 8 by XOR: byte 0 of the result combines derived bytes 0, 8, 16 and 24.
    folded[i % 8] = static_cast<char>(folded[i % 8] ^ derived[i]);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), digest);
  return folded + std::string(reinterpret_cast<const char*>(digest), 4);
}

// Every new salt costs a key derivation; an archive with a new salt per entry is refused
// before it costs more than a few.
TEST(RarReaderSynthetic, KeyDerivationLimit) {
  struct Case {
    size_t entries;
    bool salt_per_entry;
    const Error* want;  // nullptr: lists every entry
  };
  // The limit itself still passes and one more salt is refused. The last row has three times as
  // many entries with one common salt and must pass, so the limit counts derivations and not
  // encrypted entries.
  const Case cases[] = {{kRarMaxKeyDerivations, true, nullptr},
                        {kRarMaxKeyDerivations + 1, true, &errArchiveTooLarge},
                        {3 * kRarMaxKeyDerivations, false, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + (c.salt_per_entry ? " salts" : " entries"));
    std::string bytes = rar5Main();
    for (size_t i = 0; i < c.entries; ++i) {
      std::string salt(16, 's');
      if (c.salt_per_entry) {
        // Changing the first byte is enough to make a new salt. A byte has 256 values, so the
        // salts stay different only while the entry count is no higher than that.
        salt[0] = static_cast<char>('a' + i);
      }
      // The body matches encryptionRecord with version 0 and count 0, but takes its salt from the
      // loop. The check value is computed from the same salt, or the entry would fail as a wrong
      // password before the limit is reached.
      bytes += rar5EncryptedFile("f" + std::to_string(i), vint(0) + vint(1) + std::string(1, '\0') +
                                                              salt + std::string(16, 'i') +
                                                              checkValueFor("pw", salt));
    }
    bytes += rar5End();
    auto archive = openBytes(bytes, "pw");
    if (c.want == nullptr) {
      ASSERT_TRUE(archive.ok()) << archive.error().message();
      EXPECT_EQ(archive->entries.size(), c.entries);
      continue;
    }
    ASSERT_FALSE(archive.ok());
    EXPECT_TRUE(archive.error().is(*c.want)) << archive.error().message();
  }
}

TEST(RarReaderSynthetic, NamesAndSizes) {
  auto rar4 = openBytes(rar4Main() + rar4File("dir\\name", 3) + rar4End());
  ASSERT_TRUE(rar4.ok()) << rar4.error().message();
  // Backslashes in a RAR 4 name come out as slashes, so both formats give the same kind of path.
  EXPECT_EQ(rar4->entries[0].name, "dir/name");
  EXPECT_EQ(rar4->entries[0].packed_size, 3U);
  // The upper half of the time, 0x3E21, holds 31 years after 1980, month 1 and day 1. DOS time has
  // no zone, and the expected number shows that it is read as UTC.
  EXPECT_EQ(rar4->entries[0].mtime, 1293840000);  // 2011-01-01 00:00:00 as DOS time

  // The RAR 3 Unicode form: high byte 0x30, then flags 01 01 01 01 (byte with the high
  // byte) for "あいう" (U+3042 U+3044 U+3046) after an ASCII legacy name.
  std::string name = std::string("abc\0", 4) + std::string("\x30\x55\x42\x44\x46", 5);
  // Flag 0x0200 says that the name field holds both forms, split by the zero byte. The flag byte
  // 0x55 describes four characters but only three bytes follow, so decoding has to end with the
  // data.
  auto unicode = openBytes(rar4Main() + rar4File(name, 0, 0x8200) + rar4End());
  ASSERT_TRUE(unicode.ok()) << unicode.error().message();
  EXPECT_EQ(unicode->entries[0].name, "あいう");

  auto rar5 = openBytes(rar5Main() + rar5File("a/b", 4) + rar5End());
  ASSERT_TRUE(rar5.ok()) << rar5.error().message();
  EXPECT_EQ(rar5->entries[0].name, "a/b");
  EXPECT_EQ(rar5->entries[0].packed_size, 4U);
  // The 5 comes from the header and the 4 from the data area; equal numbers would not show which
  // field was read.
  EXPECT_EQ(rar5->entries[0].unpacked_size, 5U);
}

TEST(RarReaderSynthetic, EntryCountLimit) {
  // Many tiny entries: the cap is the reader's own, not the size of the input.
  std::string bytes = rar5Main();
  const std::string entry = rar5File("a", 0);
  bytes.reserve(bytes.size() + entry.size() * (kRarMaxEntries + 1));
  // Runs up to and including the cap, which makes one entry too many.
  for (size_t i = 0; i <= kRarMaxEntries; ++i) {
    bytes += entry;
  }
  bytes += rar5End();
  MemoryReadAt input(bytes);
  // Uses the reader directly, because openBytes would return the error without telling how many
  // entries came before it.
  auto reader = RarReader::open(input, "");
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  size_t listed = 0;
  while (true) {
    auto next = (*reader)->next();
    if (!next.ok()) {
      EXPECT_TRUE(next.error().is(errArchiveTooLarge)) << next.error().message();
      break;
    }
    // Reaching the end without an error fails the test and also leaves the loop, which has no
    // other exit than the refusal above.
    ASSERT_TRUE(next->has_value()) << "end reached after " << listed << " entries";
    ++listed;
  }
  // The cap itself is allowed: the refusal comes with the entry after it, not with the last
  // permitted one.
  EXPECT_EQ(listed, kRarMaxEntries);
}

bool sameEntry(const RarEntry& a, const RarEntry& b) {
  auto fields = [](const RarEntry& e) {
    // The tuples hold references into a and b, so nothing is copied. A field that is not named
    // here is not compared, so a new field of RarEntry has to be added for the damage test to
    // notice a change in it.
    return std::tie(e.name, e.unpacked_size, e.packed_size, e.is_dir, e.mtime, e.data_encrypted,
                    e.header_encrypted, e.solid, e.stored, e.host_os, e.attributes, e.crc,
                    e.link_kind, e.link_target);
  };
  return fields(a) == fields(b);
}

// Every prefix of every fixture fails. Every single-byte change either fails with a known
// archive error or lists exactly what the undamaged archive lists: each header carries a CRC,
// and the data areas between them are not read. None crashes, hangs or allocates by a damaged
// size.
TEST(RarReaderFixtures, TruncatedAndFlippedBytesFailOrListTheSame) {
  SKIP_WITHOUT_FIXTURES();
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.file);
    const std::string bytes = testing::readFixture(c.file);
    auto original = openBytes(bytes, c.password);
    ASSERT_TRUE(original.ok()) << original.error().message();
    // Key derivation dominates for encrypted headers and RAR 5 check values; sample those
    // more sparsely.
    const bool derives_keys =
        c.headers_encrypted ||
        (c.format == RarFormat::kRar5 &&
         std::any_of(c.entries.begin(), c.entries.end(),
                     [](const ExpectedEntry& entry) { return entry.data_encrypted; }));
    // With 37 the lengths and positions tried are 0, 37, 74 and so on; otherwise each byte is
    // tried.
    const size_t step = derives_keys ? 37 : 1;
    // Stops one short of the full length, since the complete archive is expected to open.
    for (size_t length = 0; length < bytes.size(); length += step) {
      auto archive = openBytes(bytes.substr(0, length), c.password);
      ASSERT_FALSE(archive.ok()) << "prefix of " << length << " bytes listed";
      EXPECT_TRUE(testing::isKnownArchiveError(archive.error()))
          << "prefix of " << length << ": " << archive.error().message();
      // RAR 5 checks the password before any header is decrypted: a right password on a
      // truncated archive is damage, not a wrong password.
      if (c.format == RarFormat::kRar5 && length > 100) {
        // RAR 4 is left out of this check because it keeps no password check value to tell damage
        // from a wrong password.
        EXPECT_FALSE(archive.error().is(errArchiveWrongPassword))
            << "prefix of " << length << ": " << archive.error().message();
      }
    }
    for (size_t at = 0; at < bytes.size(); at += step) {
      std::string damaged = bytes;
      // Starts from a fresh copy each time, so only one byte is ever damaged. XOR with a value
      // other than 0 always changes the byte: 'R', 0x52, becomes 0x08.
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
      auto archive = openBytes(damaged, c.password);
      if (!archive.ok()) {
        // Refusing the damaged archive is a good result, whatever the position, as long as the
        // error is one that callers know.
        EXPECT_TRUE(testing::isKnownArchiveError(archive.error()))
            << "flip at " << at << ": " << archive.error().message();
        continue;
      }
      // The archive still opened, so the changed byte must have had no effect on the listing, as
      // in a data area. A difference from here on means that damage went unnoticed.
      EXPECT_EQ(archive->format, original->format) << "flip at " << at;
      EXPECT_EQ(archive->solid, original->solid) << "flip at " << at;
      // Stops the test on a mismatch, because the loop below reads the original list at the same
      // indexes.
      ASSERT_EQ(archive->entries.size(), original->entries.size()) << "flip at " << at;
      for (size_t i = 0; i < archive->entries.size(); ++i) {
        EXPECT_TRUE(sameEntry(archive->entries[i], original->entries[i]))
            << "flip at " << at << " changed entry " << i << " unnoticed";
      }
    }
  }
}

}  // namespace
}  // namespace zandel
