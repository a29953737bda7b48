/*
 * Reads 7z archives. Opening one checks the fixed start header, loads the main header it points
 * to, unwraps that while it is encoded, and fills in the folders, packed stream positions and
 * entries. A Cursor walks the header bytes through the read functions, which collect a
 * StreamsInfo; assign then pairs the files that have data with the folders' output in stored
 * order. File data comes from a folder decoder wrapped in an EntryStream, which skips to the file
 * and checks its CRC. Entries opened in order can share one decoder, and streams that share one
 * must be read in stored order.
 */
#include "archive/formats/sevenzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "archive/formats/bytes.h"
#include "archive/formats/errors.h"

namespace zandel {

namespace {

constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Packed stream positions and the main header's offset are both stored relative to the end of this
// start header, so it is added to each before reading from the input.
constexpr size_t kSignatureHeaderSize = 32;
// Encoded headers may be nested. Levels 0 to 3 are decoded and an encoded header found at level 4
// is refused, which bounds the loop in open.
constexpr int kMaxEncodedHeaderLevels = 4;

// The ids are read as variable-length numbers, so the enum is 64 bits wide and an id is compared
// without being narrowed first. A large unknown id therefore cannot be mistaken for a known one.
enum PropertyId : uint64_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kComment = 0x16,
  kEncodedHeader = 0x17,
  kStartPos = 0x18,
  kDummy = 0x19,
};

constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeReadOnly = 0x01;
// When this bit is set, the upper 16 bits of the attributes hold a Unix mode, file type included.
constexpr uint32_t kAttributeUnixExtension = 0x8000;

// The cause matters as much as the text: decodeHeader and EntryStream test for errArchiveCorrupt
// to turn damage in encrypted data into a wrong password error.
Error corrupt(const std::string& text) { return withCause("7z: " + text, errArchiveCorrupt); }
Error tooLarge(const std::string& text) { return withCause("7z: " + text, errArchiveTooLarge); }

uint32_t crc32Of(std::string_view data) {
  uLong crc = crc32(0, nullptr, 0);
  while (!data.empty()) {
    // zlib takes the length as a uInt, which can be narrower than size_t, so large data is fed in
    // parts of at most 1 GiB.
    auto part = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), part);
    data.remove_prefix(part);
  }
  return static_cast<uint32_t>(crc);
}

uint32_t le32(const unsigned char* p) {
  // The top byte is widened before the shift, because a value of 0x80 or more shifted by 24 does
  // not fit in a signed int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// The fields of a 7z header on the shared cursor; a read past the end is a damage error.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : inner_(data) {}

  [[nodiscard]] size_t remaining() const { return inner_.remaining(); }
  [[nodiscard]] size_t total() const { return inner_.total(); }

  Result<uint8_t> byte() {
    ASSIGN_OR_RETURN(uint64_t value, fixed(1));
    return static_cast<uint8_t>(value);
  }

  // Reads a variable-length number. The leading one bits of the first byte tell how many bytes
  // follow, lowest first, and the bits after the first zero are the top of the value. For 0x81
  // 0x02 one byte follows: value is 0x02, high is 0x81 & 0x3F = 1, and the result is 0x102, or
  // 258. A first byte of 0xFF is followed by a full 64-bit value.
  Result<uint64_t> number() {
    ASSIGN_OR_RETURN(uint8_t first, byte());
    uint8_t mask = 0x80;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        uint64_t high = first & (mask - 1u);
        return value | high << (8 * i);
      }
      ASSIGN_OR_RETURN(uint8_t next, byte());
      value |= static_cast<uint64_t>(next) << (8 * i);
      mask >>= 1;
    }
    return value;
  }

  // A number that counts items of at least `min_bytes` bytes each that follow, below `cap`.
  Result<uint64_t> count(uint64_t cap, const char* what, size_t min_bytes = 0) {
    ASSIGN_OR_RETURN(uint64_t value, number());
    // A value equal to the cap is accepted.
    if (value > cap) {
      return tooLarge(std::string("too many ") + what);
    }
    // Dividing the remaining bytes avoids the overflow that value * min_bytes could give. The
    // check stops a short header from announcing a long list; with min_bytes 0 it is left out.
    if (min_bytes > 0 && value > remaining() / min_bytes) {
      return corrupt(std::string("header too short for its ") + what);
    }
    return value;
  }

  Result<uint32_t> uint32() {
    ASSIGN_OR_RETURN(uint64_t value, fixed(4));
    return static_cast<uint32_t>(value);
  }
  Result<uint64_t> uint64() { return fixed(8); }

  Result<std::string_view> take(uint64_t n) {
    std::optional<std::string_view> out = inner_.take(n);
    if (!out) {
      return corrupt("header ends early");
    }
    return *out;
  }

  Result<std::vector<bool>> bits(uint64_t n) {
    // Bits are packed from the top of each byte, so 0xA0 starts with 1, 0, 1. The bytes are taken
    // before the vector is allocated, so a header that is too short fails first. Unused bits of
    // the last byte are ignored.
    ASSIGN_OR_RETURN(std::string_view bytes, take((n + 7) / 8));
    std::vector<bool> out(static_cast<size_t>(n));
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = (static_cast<unsigned char>(bytes[i / 8]) & (0x80u >> (i % 8))) != 0;
    }
    return out;
  }

  // An "all defined" byte, then a bit vector when it is 0.
  Result<std::vector<bool>> definedBits(uint64_t n) {
    ASSIGN_OR_RETURN(uint8_t all, byte());
    // This path allocates n flags without any header bytes to back them, so callers pass an n they
    // have already bounded.
    if (all != 0) {
      return std::vector<bool>(static_cast<size_t>(n), true);
    }
    return bits(n);
  }

  Result<std::vector<std::optional<uint32_t>>> digests(uint64_t n) {
    ASSIGN_OR_RETURN(std::vector<bool> defined, definedBits(n));
    std::vector<std::optional<uint32_t>> out(defined.size());
    for (size_t i = 0; i < out.size(); ++i) {
      // An undefined item takes up no bytes in the header and stays empty in the result, which
      // later means that no CRC is checked.
      if (defined[i]) {
        ASSIGN_OR_RETURN(out[i], uint32());
      }
    }
    return out;
  }

 private:
  Result<uint64_t> fixed(size_t width) {
    std::optional<uint64_t> value = inner_.fixed(width);
    if (!value) {
      return corrupt("header ends early");
    }
    return *value;
  }

  ByteCursor inner_;
};

struct StreamsInfo {
  // Counted from the end of the start header, not from the start of the archive.
  uint64_t pack_position = 0;
  std::vector<uint64_t> pack_sizes;
  std::vector<SevenZipFolder> folders;
  // Per folder, the number of files in it; then the files' sizes and CRCs in order.
  std::vector<uint64_t> files_per_folder;
  // Both lists run across folders and are indexed by the same stream number. With files_per_folder
  // of 2, 0, 1, indexes 0 and 1 belong to the first folder and index 2 to the third.
  std::vector<uint64_t> file_sizes;
  std::vector<std::optional<uint32_t>> file_crcs;
};

// Passes over a property that starts with its own length. It only suits properties that have one;
// the known ones in the streams info do not, and must be parsed even when unused.
Status skipData(Cursor& cursor) {
  ASSIGN_OR_RETURN(uint64_t size, cursor.number());
  return cursor.take(size).ok() ? okStatus() : corrupt("header ends early");
}

Status readPackInfo(Cursor& cursor, StreamsInfo& info) {
  ASSIGN_OR_RETURN(info.pack_position, cursor.number());
  // Each size takes at least one byte, so the count can be checked against what is left of the
  // header.
  ASSIGN_OR_RETURN(uint64_t count, cursor.count(kMaxPackStreams, "packed streams", 1));
  for (;;) {
    ASSIGN_OR_RETURN(uint64_t id, cursor.number());
    if (id == kEnd) {
      break;
    }
    if (id == kSize) {
      for (uint64_t i = 0; i < count; ++i) {
        ASSIGN_OR_RETURN(uint64_t size, cursor.number());
        info.pack_sizes.push_back(size);
      }
    } else if (id == kCrc) {
      // The digests carry no length to skip by, so they are parsed just to move the cursor past
      // them.
      RETURN_IF_ERROR(cursor.digests(count));  // the packed CRCs are not needed for reading
    } else {
      RETURN_IF_ERROR(skipData(cursor));
    }
  }
  // Comparing for equality catches a size list that is absent as well as one that appears twice.
  if (info.pack_sizes.size() != count) {
    return corrupt("packed stream sizes missing");
  }
  return okStatus();
}

// Reads one folder: its coders, the pairs that connect them, and the inputs fed from packed
// streams. In a coder's flag byte the low four bits give the length of the method id, 0x10 says
// that stream counts follow, 0x20 that properties follow, and 0x80 marks alternative methods,
// which are refused.
Result<SevenZipFolder> readFolder(Cursor& cursor) {
  SevenZipFolder folder;
  ASSIGN_OR_RETURN(uint64_t coders, cursor.count(kMaxCodersPerFolder, "coders in a folder", 1));
  if (coders == 0) {
    return corrupt("folder without coders");
  }
  for (uint64_t i = 0; i < coders; ++i) {
    SevenZipCoder coder;
    ASSIGN_OR_RETURN(uint8_t flags, cursor.byte());
    if ((flags & 0x80) != 0) {
      return withCause("7z: alternative coder methods", errArchiveUnsupported);
    }
    ASSIGN_OR_RETURN(std::string_view id, cursor.take(flags & 0x0F));
    coder.method = std::string(id);
    if ((flags & 0x10) != 0) {
      ASSIGN_OR_RETURN(uint64_t in, cursor.count(kMaxCoderStreams, "coder inputs"));
      ASSIGN_OR_RETURN(uint64_t out, cursor.count(kMaxCoderStreams, "coder outputs"));
      coder.num_in_streams = static_cast<uint32_t>(in);
      coder.num_out_streams = static_cast<uint32_t>(out);
    }
    if ((flags & 0x20) != 0) {
      ASSIGN_OR_RETURN(uint64_t size, cursor.number());
      ASSIGN_OR_RETURN(std::string_view properties, cursor.take(size));
      coder.properties = std::string(properties);
    }
    folder.coders.push_back(std::move(coder));
  }
  uint64_t total_out = folder.totalOutStreams();
  uint64_t total_in = folder.totalInStreams();
  // One output is the folder's result and every other one feeds an input through a bind pair, so
  // there are total_out - 1 pairs. This check keeps the subtraction for packed below from
  // wrapping.
  if (total_out == 0 || total_in + 1 < total_out) {
    return corrupt("folder with impossible stream counts");
  }
  for (uint64_t i = 0; i + 1 < total_out; ++i) {
    SevenZipBindPair pair;
    ASSIGN_OR_RETURN(pair.in_index, cursor.number());
    ASSIGN_OR_RETURN(pair.out_index, cursor.number());
    folder.bind_pairs.push_back(pair);
  }
  // The inputs not fed by another coder come from packed streams. With 6 inputs and 3 outputs
  // there are 2 pairs, which leaves 4 packed streams.
  uint64_t packed = total_in - (total_out - 1);
  // A single packed stream has no index in the header. It is worked out as the input that no bind
  // pair names; with any other number the indexes are listed.
  if (packed == 1) {
    for (uint64_t in = 0; in < total_in; ++in) {
      bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                               [in](const SevenZipBindPair& pair) { return pair.in_index == in; });
      if (!bound) {
        folder.packed_streams.push_back(in);
        break;
      }
    }
    if (folder.packed_streams.empty()) {
      return corrupt("folder without a packed stream");
    }
  } else {
    for (uint64_t i = 0; i < packed; ++i) {
      ASSIGN_OR_RETURN(uint64_t index, cursor.number());
      folder.packed_streams.push_back(index);
    }
  }
  return folder;
}

// The order is fixed: all folders, then all unpack sizes, then optional properties up to kEnd.
Status readUnpackInfo(Cursor& cursor, StreamsInfo& info) {
  ASSIGN_OR_RETURN(uint64_t id, cursor.number());
  if (id != kFolder) {
    return corrupt("folder list expected");
  }
  ASSIGN_OR_RETURN(uint64_t count, cursor.count(kMaxFolders, "folders", 1));
  ASSIGN_OR_RETURN(uint8_t external, cursor.byte());
  if (external != 0) {
    return withCause("7z: external folder list", errArchiveUnsupported);
  }
  for (uint64_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(SevenZipFolder folder, readFolder(cursor));
    info.folders.push_back(std::move(folder));
  }
  ASSIGN_OR_RETURN(id, cursor.number());
  if (id != kCodersUnPackSize) {
    return corrupt("unpack sizes expected");
  }
  // The sizes follow the whole folder list, one for each coder output and not just for the
  // folder's result. How many to read is known only once every folder has been parsed.
  for (SevenZipFolder& folder : info.folders) {
    uint64_t outs = folder.totalOutStreams();
    for (uint64_t i = 0; i < outs; ++i) {
      ASSIGN_OR_RETURN(uint64_t size, cursor.number());
      folder.unpack_sizes.push_back(size);
    }
  }
  for (;;) {
    ASSIGN_OR_RETURN(id, cursor.number());
    if (id == kEnd) {
      return okStatus();
    }
    if (id == kCrc) {
      ASSIGN_OR_RETURN(auto crcs, cursor.digests(info.folders.size()));
      for (size_t i = 0; i < crcs.size(); ++i) {
        info.folders[i].crc = crcs[i];
      }
    } else {
      RETURN_IF_ERROR(skipData(cursor));
    }
  }
}

// Splits each folder's output into files. The parts come in the order counts, sizes, CRCs, and
// each may be left out when it can be derived, so id carries the property that was read last from
// one step to the next.
Status readSubStreamsInfo(Cursor& cursor, StreamsInfo& info) {
  // Without a kNumUnPackStream property each folder holds exactly one file.
  info.files_per_folder.assign(info.folders.size(), 1);
  ASSIGN_OR_RETURN(uint64_t id, cursor.number());
  for (;;) {
    if (id == kNumUnPackStream) {
      uint64_t total = 0;
      for (uint64_t& files : info.files_per_folder) {
        ASSIGN_OR_RETURN(files, cursor.count(kMaxEntries, "files in a folder"));
        total += files;
        // Checked after each addition, and each count is capped as well, so the total cannot
        // overflow before it is refused.
        if (total > kMaxEntries) {
          return tooLarge("too many files");
        }
      }
    } else if (id == kCrc || id == kSize || id == kEnd) {
      break;
    } else {
      RETURN_IF_ERROR(skipData(cursor));
    }
    ASSIGN_OR_RETURN(id, cursor.number());
  }
  for (size_t f = 0; f < info.folders.size(); ++f) {
    uint64_t files = info.files_per_folder[f];
    if (files == 0) {
      continue;
    }
    uint64_t sum = 0;
    // A folder with one file needs no stored size, so the size property is required only once a
    // folder has several.
    if (files > 1 && id != kSize) {
      return corrupt("file sizes of a solid folder missing");
    }
    // The size of the last file is not stored; it is what remains of the folder. A folder of 100
    // bytes with three files lists 30 and 50, and the third gets 20.
    for (uint64_t j = 1; j < files; ++j) {
      ASSIGN_OR_RETURN(uint64_t size, cursor.number());
      sum += size;
      // An unsigned sum that wrapped is smaller than the value just added.
      if (sum < size) {
        return corrupt("file sizes overflow");
      }
      info.file_sizes.push_back(size);
    }
    uint64_t folder_size = info.folders[f].unpackSize();
    if (sum > folder_size) {
      return corrupt("file sizes exceed their folder");
    }
    info.file_sizes.push_back(folder_size - sum);
  }
  // If sizes were read, id still names that property, so the next one is fetched. Otherwise id
  // already holds the CRC or end marker and must not be dropped.
  if (id == kSize) {
    ASSIGN_OR_RETURN(id, cursor.number());
  }
  // CRCs: a folder of one file with a folder CRC gives that file its CRC; the others are listed.
  std::vector<size_t> unknown;
  size_t file = 0;
  for (size_t f = 0; f < info.folders.size(); ++f) {
    uint64_t files = info.files_per_folder[f];
    if (files == 1 && info.folders[f].crc) {
      info.file_crcs.push_back(info.folders[f].crc);
      ++file;
      continue;
    }
    for (uint64_t j = 0; j < files; ++j) {
      unknown.push_back(file++);
      // The empty slot keeps file_crcs in step with file_sizes, whether or not a CRC follows.
      info.file_crcs.emplace_back();
    }
  }
  for (;;) {
    if (id == kEnd) {
      return okStatus();
    }
    if (id == kCrc) {
      ASSIGN_OR_RETURN(auto crcs, cursor.digests(unknown.size()));
      for (size_t i = 0; i < crcs.size(); ++i) {
        info.file_crcs[unknown[i]] = crcs[i];
      }
    } else {
      RETURN_IF_ERROR(skipData(cursor));
    }
    ASSIGN_OR_RETURN(id, cursor.number());
  }
}

Result<StreamsInfo> readStreamsInfo(Cursor& cursor) {
  StreamsInfo info;
  bool have_substreams = false;
  for (;;) {
    ASSIGN_OR_RETURN(uint64_t id, cursor.number());
    if (id == kEnd) {
      break;
    }
    if (id == kPackInfo) {
      RETURN_IF_ERROR(readPackInfo(cursor, info));
    } else if (id == kUnPackInfo) {
      RETURN_IF_ERROR(readUnpackInfo(cursor, info));
    } else if (id == kSubStreamsInfo) {
      RETURN_IF_ERROR(readSubStreamsInfo(cursor, info));
      have_substreams = true;
    } else {
      return corrupt("unexpected property in streams info");
    }
  }
  // Without substreams info each folder is one file, which takes over the folder's size and CRC.
  if (!have_substreams) {
    info.files_per_folder.assign(info.folders.size(), 1);
    for (const SevenZipFolder& folder : info.folders) {
      info.file_sizes.push_back(folder.unpackSize());
      info.file_crcs.push_back(folder.crc);
    }
  }
  // Give each folder its packed streams and check them.
  size_t next_pack = 0;
  for (SevenZipFolder& folder : info.folders) {
    // An unsupported coder or one beyond the limits still lets the archive be listed; opening
    // that folder reports it.
    Status valid = validateFolder(folder);
    if (!valid.ok() && !valid.error().is(errArchiveUnsupported) &&
        !valid.error().is(errArchiveTooLarge)) {
      return std::move(valid).error();
    }
    // Folders take their packed streams from the list one after another. Folders using 1 and 4
    // streams start at 0 and 1 and need 5 sizes in all. The check below keeps later lookups by
    // first_pack_stream within the list.
    folder.first_pack_stream = next_pack;
    next_pack += folder.packed_streams.size();
    if (next_pack > info.pack_sizes.size()) {
      return corrupt("folders use more packed streams than there are");
    }
  }
  return info;
}

int64_t fileTimeToUnix(uint64_t file_time) {
  constexpr int64_t kEpochDifference = 11644473600;
  // FILETIME counts 100 ns steps from 1601. Dividing first drops the fraction of a second and
  // makes the value small enough for a signed type. 116444736000000000 becomes 11644473600 seconds
  // and so Unix time 0; earlier times come out negative.
  return static_cast<int64_t>(file_time / 10000000) - kEpochDifference;
}

// Reads a property whose items are defined per file: an "all defined" byte or a bit vector, an
// external byte (must be 0), then one fixed-size value per defined file.
template <typename Store>
Status readPerFile(Cursor& cursor, size_t files, size_t value_size, Store store) {
  ASSIGN_OR_RETURN(std::vector<bool> defined, cursor.definedBits(files));
  ASSIGN_OR_RETURN(uint8_t external, cursor.byte());
  if (external != 0) {
    return withCause("7z: external file properties", errArchiveUnsupported);
  }
  for (size_t i = 0; i < files; ++i) {
    if (defined[i]) {
      // Only defined files have a value, so the cursor stays put for the others and store is not
      // called for them.
      ASSIGN_OR_RETURN(std::string_view value, cursor.take(value_size));
      store(i, reinterpret_cast<const unsigned char*>(value.data()));
    }
  }
  return okStatus();
}

}  // namespace

// Uses the stored Unix mode if there is one: attributes 0x81A48000 give 0x81A4, which is 0100644.
// Otherwise the mode is made up from is_dir and the read-only attribute, so is_dir must be settled
// first.
uint32_t SevenZipEntry::mode() const {
  if (attributes && (*attributes & kAttributeUnixExtension) != 0) {
    return *attributes >> 16;
  }
  bool read_only = attributes && (*attributes & kAttributeReadOnly) != 0;
  if (is_dir) {
    return 040000 | (read_only ? 0555 : 0755);
  }
  return 0100000 | (read_only ? 0444 : 0644);
}

class SevenZipHeaderParser {
 public:
  SevenZipHeaderParser(SevenZipArchive& archive, ReadAt& input)
      : archive_(archive), input_(input) {}

  // The sections are optional but have a fixed order. id always holds the next property not yet
  // handled, so a section that is out of place or repeated falls through to the final check and is
  // refused. The archive is filled in only at the end, by assign.
  Status parseHeader(Cursor& cursor) {
    StreamsInfo main;
    ASSIGN_OR_RETURN(uint64_t id, cursor.number());
    if (id == kArchiveProperties) {
      for (;;) {
        ASSIGN_OR_RETURN(uint64_t type, cursor.number());
        if (type == kEnd) {
          break;
        }
        RETURN_IF_ERROR(skipData(cursor));
      }
      ASSIGN_OR_RETURN(id, cursor.number());
    }
    if (id == kAdditionalStreamsInfo) {
      // Only used by external properties, which are refused where they appear.
      RETURN_IF_ERROR(readStreamsInfo(cursor));
      ASSIGN_OR_RETURN(id, cursor.number());
    }
    if (id == kMainStreamsInfo) {
      ASSIGN_OR_RETURN(main, readStreamsInfo(cursor));
      ASSIGN_OR_RETURN(id, cursor.number());
    }
    if (id == kFilesInfo) {
      RETURN_IF_ERROR(readFilesInfo(cursor));
      ASSIGN_OR_RETURN(id, cursor.number());
    }
    if (id != kEnd) {
      return corrupt("unexpected property in header");
    }
    return assign(main);
  }

  // Decodes an encoded header into its bytes.
  Result<std::string> decodeHeader(Cursor& cursor, const std::string& password) {
    ASSIGN_OR_RETURN(StreamsInfo info, readStreamsInfo(cursor));
    if (info.folders.empty()) {
      return corrupt("encoded header without a folder");
    }
    // Only the first folder is decoded. Its packed streams are the first ones in the list, which
    // is why the loop below can compare i directly with their number.
    const SevenZipFolder& folder = info.folders[0];
    if (folder.unpackSize() > kMaxHeaderBytes) {
      return tooLarge("header larger than " + std::to_string(kMaxHeaderBytes >> 20) + " MiB");
    }
    bool encrypted = folder.encrypted();
    // Asked before decoding, so that a missing password is not reported as a wrong one.
    if (encrypted && password.empty()) {
      return withCause("7z: the archive's header is encrypted", errArchiveNeedsPassword);
    }
    std::vector<std::unique_ptr<ByteStream>> packed;
    uint64_t offset = kSignatureHeaderSize + info.pack_position;
    for (size_t i = 0; i < info.pack_sizes.size(); ++i) {
      if (i < folder.packed_streams.size()) {
        packed.push_back(openRangeStream(input_, offset, info.pack_sizes[i]));
      }
      offset += info.pack_sizes[i];
      if (offset < info.pack_sizes[i]) {
        return corrupt("packed stream offset overflows");
      }
    }
    // The archive's cache: data folders usually share the header's salt and rounds.
    SevenZipKeyCache& keys = *archive_.keys_;
    // The lambda gathers every failure of opening, reading and checking in one place, so the test
    // after it can reinterpret them together.
    auto decoded = [&]() -> Result<std::string> {
      ASSIGN_OR_RETURN(auto stream, openFolderDecoder(folder, std::move(packed), keys));
      ASSIGN_OR_RETURN(std::string bytes, readAll(*stream, kMaxHeaderBytes));
      if (bytes.size() != folder.unpackSize()) {
        return corrupt("encoded header shorter than declared");
      }
      if (folder.crc && crc32Of(bytes) != *folder.crc) {
        return corrupt("CRC mismatch in the encoded header");
      }
      return bytes;
    }();
    // A wrong key yields garbage, which shows up as broken packed data, a short result or a CRC
    // mismatch. In an encrypted header such damage is therefore reported as a wrong password,
    // while other errors pass through unchanged.
    if (!decoded.ok() && encrypted && decoded.error().is(errArchiveCorrupt)) {
      return withCause("7z: wrong password (the header does not decrypt)", errArchiveWrongPassword);
    }
    return decoded;
  }

 private:
  Status readFilesInfo(Cursor& cursor) {
    ASSIGN_OR_RETURN(uint64_t count, cursor.count(kMaxEntries, "files"));
    // Every file costs at least a bit of header (an empty-stream flag or a size), so a short
    // header cannot make us allocate for many.
    if (count > 8 * static_cast<uint64_t>(cursor.total()) + 8) {
      return corrupt("more files than the header can describe");
    }
    files_.resize(static_cast<size_t>(count));
    std::vector<bool> empty_stream(files_.size(), false);
    std::vector<bool> empty_file;
    std::vector<bool> anti;
    for (;;) {
      ASSIGN_OR_RETURN(uint64_t type, cursor.number());
      if (type == kEnd) {
        break;
      }
      ASSIGN_OR_RETURN(uint64_t size, cursor.number());
      ASSIGN_OR_RETURN(std::string_view body, cursor.take(size));
      // Each property gets its own cursor over its declared size, so parsing one cannot run into
      // the next, and bytes left unread at its end are passed over.
      Cursor property(body);
      // The empty-file and anti vectors have one bit per file without a stream, not per file.
      // Their length thus depends on the empty-stream vector having been read before them.
      size_t empties =
          static_cast<size_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
      switch (type) {
        case kEmptyStream: {
          ASSIGN_OR_RETURN(empty_stream, property.bits(files_.size()));
          break;
        }
        case kEmptyFile: {
          ASSIGN_OR_RETURN(empty_file, property.bits(empties));
          break;
        }
        case kAnti: {
          ASSIGN_OR_RETURN(anti, property.bits(empties));
          break;
        }
        case kName: {
          ASSIGN_OR_RETURN(uint8_t external, property.byte());
          if (external != 0) {
            return withCause("7z: external file names", errArchiveUnsupported);
          }
          for (SevenZipEntry& file : files_) {
            // body and property cover the same bytes, so the number of bytes left in the cursor
            // gives the start of the next name.
            std::string_view rest = body.substr(body.size() - property.remaining());
            size_t end = 0;
            // Steps by whole UTF-16 units. In 41 00 00 00 the terminator is found at offset 2; a
            // bytewise search would stop at offset 1, in the middle of the letter. The loop also
            // ends when no full unit is left, which the next check reports.
            while (end + 1 < rest.size() && (rest[end] != 0 || rest[end + 1] != 0)) {
              end += 2;
            }
            if (end + 1 >= rest.size()) {
              return corrupt("file name not terminated");
            }
            file.name = utf16LeToUtf8(rest.substr(0, end));
            RETURN_IF_ERROR(property.take(end + 2));
          }
          break;
        }
        case kMTime:
          RETURN_IF_ERROR(
              readPerFile(property, files_.size(), 8, [this](size_t i, const unsigned char* value) {
                files_[i].mtime = fileTimeToUnix(le64(value));
              }));
          break;
        case kWinAttributes:
          RETURN_IF_ERROR(
              readPerFile(property, files_.size(), 4, [this](size_t i, const unsigned char* value) {
                files_[i].attributes = le32(value);
              }));
          break;
        case kCTime:
        case kATime:
        case kStartPos:
        case kDummy:
        default:
          break;  // not needed; the size field lets us pass over it
      }
    }
    // Counts only files without a stream, to index the two shorter vectors. If the second and
    // third files have none and empty_file is 1, 0, the second is an empty file and the third a
    // directory. Without an empty_file vector they all count as directories. This runs after the
    // property loop because it combines several properties.
    size_t empty_index = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
      SevenZipEntry& file = files_[i];
      file.has_stream = !empty_stream[i];
      if (!file.has_stream) {
        bool is_empty_file = empty_index < empty_file.size() && empty_file[empty_index];
        file.is_anti = empty_index < anti.size() && anti[empty_index];
        file.is_dir = !is_empty_file;
        ++empty_index;
      }
      // Attributes can only add the directory flag, from either the Windows bit or the Unix file
      // type; they do not clear it.
      if (file.attributes) {
        uint32_t attributes = *file.attributes;
        if ((attributes & kAttributeDirectory) != 0) {
          file.is_dir = true;
        }
        if ((attributes & kAttributeUnixExtension) != 0 &&
            ((attributes >> 16) & 0170000) == 040000) {
          file.is_dir = true;
        }
      }
    }
    return okStatus();
  }

  // Turns the parsed lists into the archive's final state. It may fail halfway with the archive
  // partly filled, which does no harm because open then returns the error instead of the archive.
  Status assign(const StreamsInfo& main) {
    archive_.folders_ = main.folders;
    uint64_t offset = kSignatureHeaderSize + main.pack_position;
    for (uint64_t size : main.pack_sizes) {
      archive_.pack_offsets_.push_back(offset);
      archive_.pack_sizes_.push_back(size);
      offset += size;
      // The first test catches a sum that wrapped, the second a stream that ends beyond the input.
      if (offset < size || offset > input_.size()) {
        return corrupt("packed streams extend past the end of the archive");
      }
    }
    size_t folder = 0;
    size_t in_folder = 0;
    size_t stream = 0;
    uint64_t offset_in_folder = 0;
    for (SevenZipEntry& file : files_) {
      if (!file.has_stream) {
        continue;
      }
      // Moves on from a folder whose files are used up, and loops because folders may hold no
      // files at all. With counts 2, 0, 1 the third file goes from the first folder straight to
      // the third.
      while (folder < main.folders.size() && in_folder >= main.files_per_folder[folder]) {
        ++folder;
        in_folder = 0;
        offset_in_folder = 0;
      }
      if (folder >= main.folders.size() || stream >= main.file_sizes.size()) {
        return corrupt("more files with data than streams");
      }
      const SevenZipFolder& info = main.folders[folder];
      file.folder = folder;
      file.offset_in_folder = offset_in_folder;
      file.size = main.file_sizes[stream];
      file.crc = main.file_crcs[stream];
      file.encrypted = info.encrypted();
      // Packed bytes of a folder shared by several files cannot be divided among them, so
      // packed_size is added up only for a file that has its folder to itself.
      if (main.files_per_folder[folder] == 1) {
        for (size_t p = 0; p < info.packed_streams.size(); ++p) {
          file.packed_size += main.pack_sizes[info.first_pack_stream + p];
        }
      }
      offset_in_folder += file.size;
      ++in_folder;
      ++stream;
    }
    archive_.entries_ = std::move(files_);
    return okStatus();
  }

  SevenZipArchive& archive_;
  ReadAt& input_;
  std::vector<SevenZipEntry> files_;
};

Result<std::unique_ptr<SevenZipArchive>> SevenZipArchive::open(ReadAt& input,
                                                               const std::string& password) {
  unsigned char start[kSignatureHeaderSize];
  ASSIGN_OR_RETURN(size_t got, input.readAt(0, reinterpret_cast<char*>(start), sizeof start));
  if (got < sizeof start || std::memcmp(start, kSignature, sizeof kSignature) != 0) {
    return corrupt("not a 7z archive");
  }
  if (start[6] != 0) {
    return withCause("7z: format version " + std::to_string(start[6]), errArchiveUnsupported);
  }
  // Covers the 20 bytes from offset 12: the header's offset, size and CRC. They are checked before
  // any of them is used.
  if (crc32Of(std::string_view(reinterpret_cast<const char*>(start + 12), 20)) != le32(start + 8)) {
    return corrupt("start header CRC mismatch");
  }
  uint64_t next_offset = le64(start + 12);
  uint64_t next_size = le64(start + 20);
  uint32_t next_crc = le32(start + 28);
  std::unique_ptr<SevenZipArchive> archive(new SevenZipArchive(input));
  // Set before parsing, because decodeHeader already takes keys from this cache.
  archive->keys_ = std::make_unique<SevenZipKeyCache>(password);
  if (next_size == 0) {
    return archive;  // an empty archive
  }
  if (next_size > kMaxHeaderBytes) {
    return tooLarge("header larger than " + std::to_string(kMaxHeaderBytes >> 20) + " MiB");
  }
  // The first two tests bound the offset and size one at a time, so the sum in the third does not
  // wrap merely because the stored values are huge.
  if (next_offset > input.size() || next_size > input.size() - next_offset ||
      kSignatureHeaderSize + next_offset + next_size > input.size()) {
    return corrupt("header lies past the end of the archive (truncated?)");
  }
  std::string header(static_cast<size_t>(next_size), '\0');
  ASSIGN_OR_RETURN(got,
                   input.readAt(kSignatureHeaderSize + next_offset, header.data(), header.size()));
  if (got != header.size()) {
    return corrupt("header is truncated");
  }
  if (crc32Of(header) != next_crc) {
    return corrupt("header CRC mismatch");
  }
  SevenZipHeaderParser parser(*archive, input);
  for (int level = 0;; ++level) {
    // Each round needs a new cursor, since decoding replaces the contents of header. The round
    // ends at kHeader or with an error.
    Cursor cursor(header);
    ASSIGN_OR_RETURN(uint64_t id, cursor.number());
    if (id == kHeader) {
      Status parsed = parser.parseHeader(cursor);
      if (!parsed.ok()) {
        return std::move(parsed).error();
      }
      break;
    }
    if (id != kEncodedHeader || level >= kMaxEncodedHeaderLevels) {
      return corrupt("header expected");
    }
    ASSIGN_OR_RETURN(header, parser.decodeHeader(cursor, password));
  }
  return archive;
}

// The decoder of one folder and how many of its output bytes have been consumed. Entries of a
// solid folder opened in stored order share one, so extracting a whole archive decodes every
// folder once.
struct SevenZipFolderCursor {
  size_t folder = 0;
  // Must grow with every read from stream, because EntryStream relies on it to know where in the
  // folder the decoder stands.
  uint64_t position = 0;
  std::unique_ptr<ByteStream> stream;
};

namespace {

// The data of one file: discards what comes before it in the folder, stops at its size and
// checks its CRC; in an encrypted folder, damage is reported as a wrong password.
class EntryStream final : public ByteStream {
 public:
  EntryStream(std::shared_ptr<SevenZipFolderCursor> cursor, uint64_t offset, uint64_t size,
              std::optional<uint32_t> crc, bool encrypted)
      : cursor_(std::move(cursor)),
        offset_(offset),
        remaining_(size),
        crc_(crc),
        encrypted_(encrypted) {}

  // Wraps readInner so that every damage error, including a CRC mismatch, is reinterpreted in one
  // place.
  Result<size_t> read(char* buffer, size_t n) override {
    auto result = readInner(buffer, n);
    if (!result.ok() && encrypted_ && result.error().is(errArchiveCorrupt)) {
      return withCause("7z: wrong password (" + result.error().message() + ")",
                       errArchiveWrongPassword);
    }
    return result;
  }

 private:
  Result<size_t> readInner(char* buffer, size_t n) {
    SevenZipFolderCursor& cursor = *cursor_;
    // Skipping happens at the first read, not on opening. The decoder only runs forward, so the
    // data before the file has to be decoded and thrown away.
    while (cursor.position < offset_) {
      char discard[65536];
      ASSIGN_OR_RETURN(size_t got, cursor.stream->read(
                                       discard, static_cast<size_t>(std::min<uint64_t>(
                                                    offset_ - cursor.position, sizeof discard))));
      if (got == 0) {
        return corrupt("folder data ends early");
      }
      cursor.position += got;
    }
    // Must come before the read below, where a result of 0 bytes is taken as data that ends too
    // early.
    if (remaining_ == 0 || n == 0) {
      return size_t{0};
    }
    // The position is past this file's next byte when another stream sharing the decoder has been
    // read in the meantime. The bytes cannot be had again, so the read fails instead of returning
    // another file's data.
    if (cursor.position != offset_) {
      return Error("7z: entry read out of order");
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    ASSIGN_OR_RETURN(size_t got, cursor.stream->read(buffer, want));
    if (got == 0) {
      return corrupt("file data ends early");
    }
    cursor.position += got;
    // Advancing both together keeps offset_ at the next byte this stream expects, so later reads
    // skip nothing.
    offset_ += got;
    crc_state_ = crc32(crc_state_, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got));
    remaining_ -= got;
    // The CRC is compared in the same call that reads the last byte, and that call then returns
    // the error instead of the count. A caller that stops before the end gets no check.
    if (remaining_ == 0 && crc_ && static_cast<uint32_t>(crc_state_) != *crc_) {
      return corrupt("CRC mismatch");
    }
    return got;
  }

  // Shared ownership keeps the decoder alive for this stream even after the archive has moved on
  // to another folder.
  std::shared_ptr<SevenZipFolderCursor> cursor_;
  uint64_t offset_;
  uint64_t remaining_;
  std::optional<uint32_t> crc_;
  bool encrypted_;
  uLong crc_state_ = crc32(0, nullptr, 0);
};

class EmptyStream final : public ByteStream {
 public:
  Result<size_t> read(char* /*buffer*/, size_t /*n*/) override { return size_t{0}; }
};

}  // namespace

Result<std::unique_ptr<ByteStream>> SevenZipArchive::openFolder(size_t index,
                                                                const std::string& password) {
  if (index >= folders_.size()) {
    return Error("7z: no folder " + std::to_string(index));
  }
  const SevenZipFolder& folder = folders_[index];
  // The cached keys belong to one password, so another password needs a fresh cache.
  if (keys_->password() != password) {
    keys_ = std::make_unique<SevenZipKeyCache>(password);
  }
  std::vector<std::unique_ptr<ByteStream>> packed;
  for (size_t p = 0; p < folder.packed_streams.size(); ++p) {
    // packed_streams lists coder inputs, so its values do not index the archive's stream list. The
    // position p, counted from the folder's first stream, does.
    size_t stream = folder.first_pack_stream + p;
    packed.push_back(openRangeStream(input_, pack_offsets_.at(stream), pack_sizes_.at(stream)));
  }
  return openFolderDecoder(folder, std::move(packed), *keys_);
}

// Gives the entry a decoder of its own, so streams can be read in any order, but each one decodes
// its folder from the start.
Result<std::unique_ptr<ByteStream>> SevenZipArchive::openEntry(size_t index,
                                                               const std::string& password) {
  return openEntryAt(index, password, /*continue_folder=*/false);
}

// Reuses the decoder left by the previous call where possible. Meant for going through entries in
// stored order, finishing each stream before reading the next.
Result<std::unique_ptr<ByteStream>> SevenZipArchive::openEntryInOrder(size_t index,
                                                                      const std::string& password) {
  return openEntryAt(index, password, /*continue_folder=*/true);
}

Result<std::unique_ptr<ByteStream>> SevenZipArchive::openEntryAt(size_t index,
                                                                 const std::string& password,
                                                                 bool continue_folder) {
  if (index >= entries_.size()) {
    return Error("7z: no entry " + std::to_string(index));
  }
  const SevenZipEntry& entry = entries_[index];
  // Directories and empty files have no folder to decode, so they open without regard to the
  // password.
  if (!entry.has_stream) {
    return std::unique_ptr<ByteStream>(std::make_unique<EmptyStream>());
  }
  std::shared_ptr<SevenZipFolderCursor> cursor;
  // The decoder cannot go back, so it is reused only if it has not passed the entry's start. At
  // position 100 an entry at 150 continues after skipping 50 bytes, while one at 60 gets a new
  // decoder. A change of folder or password also forces a new one.
  if (continue_folder && cursor_ && cursor_->folder == entry.folder &&
      cursor_->position <= entry.offset_in_folder && password == cursor_password_) {
    cursor = cursor_;
  } else {
    ASSIGN_OR_RETURN(auto stream, openFolder(entry.folder, password));
    cursor = std::make_shared<SevenZipFolderCursor>();
    cursor->folder = entry.folder;
    cursor->stream = std::move(stream);
    // Only calls in order leave their decoder behind; one opened by openEntry is not shared with
    // later entries.
    if (continue_folder) {
      cursor_ = cursor;
      cursor_password_ = password;
    }
  }
  return std::unique_ptr<ByteStream>(std::make_unique<EntryStream>(
      std::move(cursor), entry.offset_in_folder, entry.size, entry.crc, entry.encrypted));
}

}  // namespace zandel
