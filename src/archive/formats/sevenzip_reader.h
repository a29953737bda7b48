// Reader of 7z archives.
//
// Layout: a 32-byte signature header (signature 37 7A BC AF 27 1C, version, CRC of the next 20
// bytes, then offset, size and CRC of the "next header" counted from byte 32). The packed
// streams lie between the two. The next header is either a plain header (property IDs:
// archive properties, additional and main streams info with pack info, folders with their
// coders, bind pairs and unpack sizes, substreams per folder with sizes and CRCs, and files info
// with empty-stream/empty-file bit vectors, UTF-16LE names, times, attributes), or an encoded
// header: streams info of a folder whose output is the real header (possibly packed and
// encrypted; decoded through the same coder pipeline as entry data). Numbers use the 7z
// variable-length encoding (1 to 9 bytes).
//
// Limits: the header may be at most kMaxHeaderBytes (packed and unpacked), hold at most
// kMaxEntries files, kMaxFolders folders and kMaxPackStreams packed streams (errArchiveTooLarge);
// coder limits are in sevenzip_coders.h.
//
// Reading a file of a solid folder decodes the folder from its start and discards the files
// before it: opening every file of a folder of n files one by one costs O(n^2) decoding; read
// them in stored order through one openEntry each only when the folder is small, or decode the
// folder once with openFolder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/formats/io.h"
#include "archive/formats/sevenzip_coders.h"

namespace zandel {

inline constexpr uint64_t kMaxHeaderBytes = 64ull << 20;
inline constexpr uint64_t kMaxEntries = 1'000'000;
inline constexpr uint64_t kMaxFolders = 1'000'000;
inline constexpr uint64_t kMaxPackStreams = 1'000'000;

struct SevenZipEntry {
  std::string name;  // as stored, converted from UTF-16LE to UTF-8
  uint64_t size = 0;
  // The packed size of the entry's folder when the entry is the folder's only file, else 0
  // (files of a solid folder share their packed data).
  uint64_t packed_size = 0;
  bool is_dir = false;
  bool has_stream = false;  // false for empty files and folders
  bool is_anti = false;
  int64_t mtime = 0;                   // Unix seconds; 0 when not stored
  std::optional<uint32_t> attributes;  // Windows attributes; high 16 bits Unix mode with 0x8000
  std::optional<uint32_t> crc;
  bool encrypted = false;  // the entry's folder has a 7zAES coder

  // The Unix mode when stored in the attributes, else one made from the directory and read-only
  // flags (0755/0644 style).
  [[nodiscard]] uint32_t mode() const;

  // Where the data is: folder index and the number of bytes before it in the folder's output.
  size_t folder = 0;
  uint64_t offset_in_folder = 0;
};

struct SevenZipFolderCursor;

// An open archive. Holds a reference to the input, which must outlive it and every stream it
// opened. Not thread-safe.
class SevenZipArchive {
 public:
  // Reads the signature header and the (possibly encoded and encrypted) header. An encrypted
  // header without a password is errArchiveNeedsPassword, with a wrong one
  // errArchiveWrongPassword; damage is errArchiveCorrupt.
  static Result<std::unique_ptr<SevenZipArchive>> open(ReadAt& input, const std::string& password);

  [[nodiscard]] const std::vector<SevenZipEntry>& entries() const { return entries_; }
  [[nodiscard]] const std::vector<SevenZipFolder>& folders() const { return folders_; }

  // The data of entry `index` as a stream that checks the CRC at its end. Errors while reading
  // an encrypted entry that point to a wrong or missing password are errArchiveWrongPassword or
  // errArchiveNeedsPassword (isEncryptedReadError), other damage errArchiveCorrupt.
  Result<std::unique_ptr<ByteStream>> openEntry(size_t index, const std::string& password);

  // The same for callers that open entries in stored order (extraction): an entry that lies
  // after the previously opened one in the same folder continues that folder's decoder, so a
  // solid folder is decoded once instead of once per file. The stream of the previous entry
  // must not be read any more once the next one is opened.
  Result<std::unique_ptr<ByteStream>> openEntryInOrder(size_t index, const std::string& password);
  // The whole decoded output of folder `index` (all its files, in stored order).
  Result<std::unique_ptr<ByteStream>> openFolder(size_t index, const std::string& password);

 private:
  explicit SevenZipArchive(ReadAt& input) : input_(input) {}
  Result<std::unique_ptr<ByteStream>> openEntryAt(size_t index, const std::string& password,
                                                  bool continue_folder);

  ReadAt& input_;
  std::vector<SevenZipEntry> entries_;
  std::vector<SevenZipFolder> folders_;
  std::vector<uint64_t> pack_offsets_;  // absolute file offsets of the packed streams
  std::vector<uint64_t> pack_sizes_;
  std::unique_ptr<SevenZipKeyCache> keys_;
  std::shared_ptr<SevenZipFolderCursor> cursor_;  // of openEntryInOrder
  std::string cursor_password_;

  friend class SevenZipHeaderParser;
};

}  // namespace zandel
