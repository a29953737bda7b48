/*
 * Writes a ZIP archive strictly front to back, while records_ collects for finish() what the
 * central directory must repeat. beginFile() picks one of two sinks: FileSink compresses, encrypts
 * and emits on the spot, whereas BlockFileSink cuts the data into blocks and leaves encryption and
 * output to the pending_ queue, which drain() and writeHead() empty in order. Both paths end in
 * emit(), which alone advances offset_, so an entry's offset is taken just before its header is
 * emitted. Starting an entry ends the open file first, and a failed sink write sets failed_, after
 * which emit() refuses everything.
 */
#include "archive/formats/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "archive/formats/deflate_blocks.h"
#include "archive/formats/zip_crypto.h"
#include "archive/formats/zip_reader.h"

namespace zandel {
namespace {

// Doubles as the ZIP64 marker: a 32-bit field holding this value sends the reader to the 64-bit
// copy. A real value equal to it therefore counts as too large as well, hence the >= tests below.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
// The high byte 3 makes readers take the upper 16 bits of the external attributes as a Unix mode,
// which is where addFolder() and beginFile() put it.
constexpr uint16_t kMadeByUnix = (3 << 8) | 63;  // Unix, APPNOTE 6.3
// The fill level at which FileSink encrypts and emits its buffer, and at which finish() passes on
// the part of the directory built so far.
constexpr size_t kOutputChunk = size_t{64} * 1024;

// Low byte first, whatever the host's byte order. put32 and put64 build on this, so put32 of
// 0x04034b50 appends the bytes 50 4b 03 04.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & kMax32));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// The strength code stored in the AES extra field. The 0 for no encryption and for ZipCrypto lets
// callers use the result as their "is this AES" test.
int aesStrength(ZipEncryption encryption) {
  switch (encryption) {
    case ZipEncryption::kAes128:
      return 1;
    case ZipEncryption::kAes256:
      return 3;
    default:
      return 0;
  }
}

// Ties deflateEnd to scope. `ready` is set only after deflateInit2 succeeded, so a stream that was
// never set up is not ended, and copying is disabled because two copies would free the same zlib
// state.
struct DeflateStream {
  z_stream z{};
  bool ready = false;
  DeflateStream() = default;
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  ~DeflateStream() {
    if (ready) {
      deflateEnd(&z);
    }
  }
};

}  // namespace

DosDateTime msdosTime(std::time_t time) {
  if (time == 0) {
    return {};
  }
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) {
    return {};
  }
  DosDateTime result;
  // Hours, minutes and two-second units are packed into 5, 6 and 5 bits, so odd seconds are
  // rounded down: 13:45:30 gives 13 * 2048 + 45 * 32 + 15 = 28079.
  result.time = static_cast<uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
  int year = local.tm_year + 1900;
  int month = local.tm_mon + 1;
  int day = local.tm_mday;
  if (year < 1980) {
    year = 1980;
    month = 1;
    day = 1;
  } else if (year > 2107) {
    year = 2107;
    month = 12;
    day = 31;
  }
  // Years count from 1980 in 7 bits, which is why the year is clamped first: 2024-03-15 gives 44 *
  // 512 + 3 * 32 + 15 = 22639, and the upper limit 2107-12-31 gives 65439, still within 16 bits.
  result.date = static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day);
  return result;
}

// What the central directory will say about one entry. The name, method and time are fixed when
// the entry starts; sizes grow as bytes are emitted, and the offset is filled in when the local
// header really goes out.
struct ZipWriter::CentralRecord {
  std::string name;
  uint16_t version_needed = 20;
  uint16_t flags = 0;
  uint16_t method = 0;
  DosDateTime time;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;
  uint32_t external = 0;
  std::string aes_extra;  // the 0x9901 record, local and central alike
};

// The cipher of one entry, applied in order over its compressed bytes.
struct ZipWriter::EntryCipher {
  // At most one of the two ciphers is set. With neither, encrypt() leaves the data alone and
  // finish() returns nothing.
  std::optional<ZipCryptoKeys> zip_crypto;
  std::unique_ptr<WinZipAesCipher> aes;

  // Sets the cipher up and returns what precedes the data: the ZipCrypto header, or the AES
  // salt and password verifier.
  Result<std::string> start(const ZipFileOptions& options, uint16_t dos_time) {
    if (options.encryption == ZipEncryption::kZipCrypto) {
      zip_crypto.emplace(options.password);
      std::string header(kZipCryptoHeaderSize, '\0');
      RETURN_IF_ERROR(randomBytes(header.data(), header.size()));
      // With a data descriptor the CRC is unknown here, so the check byte is the time's high byte.
      header[11] = static_cast<char>(dos_time >> 8);
      // Encrypting the header also advances the key state that the entry's data continues from, so
      // this has to happen once and before any data.
      zip_crypto->encrypt(header.data(), header.size());
      return header;
    }
    if (int strength = aesStrength(options.encryption); strength != 0) {
      // The returned prefix is the salt followed by the two verifier bytes, and it is not
      // encrypted: a reader needs the salt to derive the keys and the verifier to test the
      // password.
      std::string salt(winZipAesSaltSize(strength), '\0');
      RETURN_IF_ERROR(randomBytes(salt.data(), salt.size()));
      ASSIGN_OR_RETURN(WinZipAesKeys keys, deriveWinZipAesKeys(options.password, salt, strength));
      ASSIGN_OR_RETURN(aes, WinZipAesCipher::create(keys));
      salt.push_back(static_cast<char>(keys.verifier[0]));
      salt.push_back(static_cast<char>(keys.verifier[1]));
      return salt;
    }
    return std::string();
  }

  // Works in place and keeps the size. Both ciphers carry state from call to call, so each byte
  // must pass through once, in archive order.
  Status encrypt(char* data, size_t size) {
    if (zip_crypto) {
      zip_crypto->encrypt(data, size);
    } else if (aes) {
      return aes->encrypt(data, size);
    }
    return okStatus();
  }

  // What follows the data: the AES MAC, else nothing.
  Result<std::string> finish() {
    if (aes) {
      return aes->finishMac();
    }
    return std::string();
  }
};

class ZipWriter::EntrySink : public ByteSink {
 public:
  // Ends the data; the descriptor is written (or queued) by the writer afterwards.
  virtual Status close() = 0;
};

// Data of one file entry on the caller's thread: CRC and size of the plain bytes, then Deflate
// (or not), then the cipher, then out to the archive in chunks of kOutputChunk.
class ZipWriter::FileSink final : public EntrySink {
 public:
  FileSink(ZipWriter& writer, CentralRecord& record) : writer_(writer), record_(record) {}

  // Must succeed before the first write(). It emits the cipher's header right away, so the local
  // header has to be out already. Those bytes count as compressed data, as the format requires.
  Status init(const ZipFileOptions& options, uint16_t dos_time) {
    method_ = options.method;
    if (method_ == ZipMethod::kDeflate) {
      int level = std::clamp(options.level, 0, 9);
      // The negative window size asks zlib for raw Deflate without its own header and checksum,
      // the form ZIP entries hold.
      if (deflateInit2(&deflate_.z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return Error("zip: deflate setup failed");
      }
      deflate_.ready = true;
    }
    out_.reserve(kOutputChunk + 64);
    ASSIGN_OR_RETURN(std::string header, cipher_.start(options, dos_time));
    if (!header.empty()) {
      RETURN_IF_ERROR(writer_.emit(header));
      record_.compressed += header.size();
    }
    return okStatus();
  }

  Status write(std::string_view data) override {
    if (closed_) {
      return Error("zip: write after the entry was finished");
    }
    // The CRC covers the plain bytes, so it is taken before compression and encryption. crc32_z
    // accepts a size_t length, so large writes need no splitting here.
    crc_ = static_cast<uint32_t>(
        crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    record_.uncompressed += data.size();
    if (method_ == ZipMethod::kStored) {
      while (!data.empty()) {
        size_t take = std::min(data.size(), kOutputChunk - out_.size());
        out_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (out_.size() == kOutputChunk) {
          RETURN_IF_ERROR(flushOut());
        }
      }
      return okStatus();
    }
    return deflateSome(data, Z_NO_FLUSH);
  }

  // The order matters: the compressor's tail must be encrypted and emitted before the MAC is
  // taken, because the MAC covers all the encrypted data. Only then are the record's sizes and CRC
  // final for the descriptor.
  Status close() override {
    closed_ = true;
    if (method_ == ZipMethod::kDeflate) {
      RETURN_IF_ERROR(deflateSome({}, Z_FINISH));
    }
    RETURN_IF_ERROR(flushOut());
    ASSIGN_OR_RETURN(std::string mac, cipher_.finish());
    if (!mac.empty()) {
      RETURN_IF_ERROR(writer_.emit(mac));
      record_.compressed += mac.size();
    }
    record_.crc = cipher_.aes ? 0 : crc_;  // AE-2 leaves the CRC out
    return okStatus();
  }

 private:
  // Feeds `data` through zlib into the free part of out_. On entry out_ holds less than
  // kOutputChunk bytes, since a full buffer is flushed at once, so zlib is given room on every
  // call.
  Status deflateSome(std::string_view data, int flush) {
    z_stream& z = deflate_.z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = 0;
    size_t left = data.size();
    for (;;) {
      if (z.avail_in == 0 && left > 0) {
        // avail_in is narrower than size_t, so input goes in pieces of at most 1 GiB; 2.5 GiB
        // takes three. next_in needs no update because zlib advances it.
        uInt take = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        z.avail_in = take;
        left -= take;
      }
      size_t old_size = out_.size();
      out_.resize(kOutputChunk);
      z.next_out = reinterpret_cast<Bytef*>(out_.data() + old_size);
      z.avail_out = static_cast<uInt>(kOutputChunk - old_size);
      // The caller's flush mode is passed only with the last piece. Z_FINISH any earlier would end
      // the stream before the remaining input.
      int rc = ::deflate(&z, left > 0 ? Z_NO_FLUSH : flush);
      out_.resize(kOutputChunk - z.avail_out);
      if (rc == Z_STREAM_ERROR) {
        return Error("zip: deflate failed");
      }
      // A full buffer may mean that zlib still holds output, so the loop goes round again even
      // when all input is consumed.
      if (out_.size() == kOutputChunk) {
        RETURN_IF_ERROR(flushOut());
        continue;
      }
      // Finishing is complete only at Z_STREAM_END. Otherwise it is enough that the input is used
      // up; zlib may keep some of it back for a later call.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && left == 0)) {
        return okStatus();
      }
    }
  }

  Status flushOut() {
    if (out_.empty()) {
      return okStatus();
    }
    RETURN_IF_ERROR(cipher_.encrypt(out_.data(), out_.size()));
    RETURN_IF_ERROR(writer_.emit(out_));
    record_.compressed += out_.size();
    out_.clear();
    return okStatus();
  }

  ZipWriter& writer_;
  // A reference into records_, which a growing vector would invalidate. It holds because
  // addFolder() and beginFile() finish the open file before they append a record.
  CentralRecord& record_;
  ZipMethod method_ = ZipMethod::kDeflate;
  DeflateStream deflate_;
  EntryCipher cipher_;
  std::string out_;
  uint32_t crc_ = 0;
  bool closed_ = false;
};

// What the queue of a parallel writer needs of an entry when its blocks come out.
struct ZipWriter::EntryState {
  // An index, not a reference: later entries may be appended to records_, and move it, while this
  // entry's blocks are still queued.
  size_t record = 0;
  EntryCipher cipher;
  uint32_t crc = 0;
};

// One item of a parallel writer's queue, in archive order: bytes to write as they are, a block
// of an entry's data, or the end of an entry (MAC and data descriptor).
struct ZipWriter::Pending {
  enum class Kind { kBytes, kBlock, kEntryEnd };
  Kind kind = Kind::kBytes;
  std::string bytes;
  size_t record = kNoRecord;  // kBytes: the record that starts at these bytes
  std::shared_ptr<DeflateBlock> block;
  std::shared_ptr<EntryState> entry;
};

// Data of one file entry with parallelism: the bytes gather into blocks of block_bytes, each
// with the window before it as its dictionary, and go to the pool as they fill.
class ZipWriter::BlockFileSink final : public EntrySink {
 public:
  BlockFileSink(ZipWriter& writer, std::shared_ptr<EntryState> entry, const ZipFileOptions& options)
      : writer_(writer),
        entry_(std::move(entry)),
        level_(options.method == ZipMethod::kDeflate ? std::clamp(options.level, 0, 9)
                                                     : kBlockStored) {
    buffer_.reserve(writer_.options_.block_bytes);
  }

  Status write(std::string_view data) override {
    if (closed_) {
      return Error("zip: write after the entry was finished");
    }
    if (writer_.failed_) {
      return Error("zip: writer failed earlier");
    }
    const size_t block_bytes = writer_.options_.block_bytes;
    while (!data.empty()) {
      // The dictionary at the front of buffer_ does not count towards the block. With 128 KiB
      // blocks, a first write of 300 KiB submits two blocks and leaves 44 KiB of new data waiting.
      size_t take = std::min(data.size(), block_bytes - (buffer_.size() - dictionary_bytes_));
      buffer_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (buffer_.size() - dictionary_bytes_ == block_bytes) {
        RETURN_IF_ERROR(submit(DeflateBlock::End::kSyncFlush));
      }
    }
    // Runs even when no block was filled, so that blocks finished in the meantime reach the sink.
    return writer_.drain(writer_.max_blocks_in_flight_);
  }

  Status close() override {
    closed_ = true;
    if (writer_.failed_) {
      return Error("zip: writer failed earlier");
    }
    // Submitted even if no new data is waiting, as after input of exactly two blocks: a Deflate
    // stream needs a final block to end it, and the earlier ones ended in a sync flush.
    RETURN_IF_ERROR(submit(DeflateBlock::End::kFinish));
    return writer_.queueEntryEnd(entry_);
  }

 private:
  // Passes buffer_ on as a block and starts the next one. The next dictionary has to be copied out
  // before buffer_ is moved away.
  Status submit(DeflateBlock::End end) {
    std::string next;
    size_t next_dictionary = 0;
    if (level_ != kBlockStored && end == DeflateBlock::End::kSyncFlush) {
      // Taken from the whole buffer, old dictionary included, so small blocks still build up a
      // full window: with 10 KiB blocks and a 32 KiB window the dictionaries grow 10, 20, 30, then
      // stay at 32 KiB.
      next_dictionary = std::min(buffer_.size(), kDeflateWindow);
      next.reserve(next_dictionary + writer_.options_.block_bytes);
      next.assign(buffer_, buffer_.size() - next_dictionary, next_dictionary);
    } else if (end == DeflateBlock::End::kSyncFlush) {
      next.reserve(writer_.options_.block_bytes);
    }
    auto block = std::make_shared<DeflateBlock>(std::move(buffer_), dictionary_bytes_, level_, end);
    buffer_ = std::move(next);
    dictionary_bytes_ = next_dictionary;
    return writer_.queueBlock(std::move(block), entry_, level_ == kBlockStored);
  }

  ZipWriter& writer_;
  std::shared_ptr<EntryState> entry_;
  int level_;
  std::string buffer_;  // dictionary_bytes_ of the previous block, then this block's data
  size_t dictionary_bytes_ = 0;
  bool closed_ = false;
};

ZipWriter::ZipWriter(ByteSink& sink, ZipWriterOptions options) : sink_(sink), options_(options) {
  if (options_.parallelism == 0) {
    options_.parallelism = usableCpuCount();
  }
  // With a block size of 0, BlockFileSink::write() would take no bytes per round and never end.
  options_.block_bytes = std::max<size_t>(options_.block_bytes, 1);
  if (options_.pool == nullptr) {
    options_.pool = &compressionPool();
  }
  // Twice the parallelism within fixed limits: 16 gives 32 blocks, 200 gives 256.
  max_blocks_in_flight_ = std::clamp<size_t>(size_t{2} * options_.parallelism, 2, 256);
}

ZipWriter::~ZipWriter() { abandon(); }

// Cancels and forgets the queued blocks without waiting. A block handed to the pool stays alive
// through the shared pointer its task holds.
void ZipWriter::abandon() {
  for (Pending& item : pending_) {
    if (item.block) {
      item.block->cancel();
    }
  }
  pending_.clear();
  blocks_in_flight_ = 0;
}

// While anything is queued, the sizes of the blocks ahead may be unknown, and so is the position
// of these bytes. The record index travels with them and writeHead() sets the offset when their
// turn comes.
Status ZipWriter::output(std::string bytes, size_t record) {
  if (!pending_.empty()) {
    Pending item;
    item.bytes = std::move(bytes);
    item.record = record;
    pending_.push_back(std::move(item));
    return drain(max_blocks_in_flight_);  // keeps a run of folders from piling up
  }
  if (record != kNoRecord) {
    records_[record].offset = offset_;
  }
  return emit(bytes);
}

Status ZipWriter::queueBlock(std::shared_ptr<DeflateBlock> block, std::shared_ptr<EntryState> entry,
                             bool stored) {
  Pending item;
  item.kind = Pending::Kind::kBlock;
  item.block = block;
  item.entry = std::move(entry);
  pending_.push_back(std::move(item));
  // Counts the block items in pending_, finished or not; writeHead() and abandon() keep it in
  // step.
  ++blocks_in_flight_;
  if (stored) {
    // A copy and a CRC run at memory speed: handing them to another thread costs more.
    block->run();
  } else {
    // The task shares ownership with the queue item pushed above, so either may let go of the
    // block first.
    options_.pool->submit([block = std::move(block)] { block->run(); });
  }
  return drain(max_blocks_in_flight_);
}

Status ZipWriter::queueEntryEnd(std::shared_ptr<EntryState> entry) {
  Pending item;
  item.kind = Pending::Kind::kEntryEnd;
  item.entry = std::move(entry);
  pending_.push_back(std::move(item));
  return drain(max_blocks_in_flight_);
}

Status ZipWriter::drain(size_t blocks_allowed) {
  while (!pending_.empty()) {
    const Pending& head = pending_.front();
    bool ready = head.kind != Pending::Kind::kBlock || head.block->done();
    // An unfinished head is waited for only above the limit. With a limit of 8, the ninth block
    // forces one wait; with 0, the loop ends only once the queue is empty.
    if (!ready && blocks_in_flight_ <= blocks_allowed) {
      break;
    }
    Status status = writeHead();
    if (!status.ok()) {
      abandon();
      failed_ = true;
      return status;
    }
  }
  return okStatus();
}

Status ZipWriter::writeHead() {
  // Moved out first, so the item stays valid after the pop and abandon() no longer sees it if
  // writing fails.
  Pending item = std::move(pending_.front());
  pending_.pop_front();
  switch (item.kind) {
    case Pending::Kind::kBytes:
      if (item.record != kNoRecord) {
        records_[item.record].offset = offset_;
      }
      return emit(item.bytes);
    case Pending::Kind::kBlock: {
      --blocks_in_flight_;
      DeflateBlock& block = *item.block;
      block.wait();
      if (!block.ok()) {
        return Error("zip: deflate failed");
      }
      EntryState& entry = *item.entry;
      CentralRecord& record = records_[entry.record];
      // Joins the CRC of the entry so far with that of the block, using the block's input length.
      // Blocks can thus be checksummed in any order on other threads, but must be combined in data
      // order here.
      entry.crc = static_cast<uint32_t>(
          crc32_combine(entry.crc, block.crc(), static_cast<z_off_t>(block.inputBytes())));
      record.uncompressed += block.inputBytes();
      std::string& data = block.output();
      // Encryption waits until this point because the cipher's state runs through the entry from
      // block to block.
      RETURN_IF_ERROR(entry.cipher.encrypt(data.data(), data.size()));
      RETURN_IF_ERROR(emit(data));
      record.compressed += data.size();
      return okStatus();
    }
    case Pending::Kind::kEntryEnd: {
      EntryState& entry = *item.entry;
      CentralRecord& record = records_[entry.record];
      ASSIGN_OR_RETURN(std::string mac, entry.cipher.finish());
      if (!mac.empty()) {
        RETURN_IF_ERROR(emit(mac));
        record.compressed += mac.size();
      }
      record.crc = entry.cipher.aes ? 0 : entry.crc;  // AE-2 leaves the CRC out
      return writeDescriptor(record);
    }
  }
  return okStatus();
}

// The single way to the sink. offset_ moves only after a successful write, and a failure is
// remembered so that nothing follows a possibly incomplete piece.
Status ZipWriter::emit(std::string_view data) {
  if (failed_) {
    return Error("zip: writer failed earlier");
  }
  Status status = sink_.write(data);
  if (!status.ok()) {
    failed_ = true;
    return status;
  }
  offset_ += data.size();
  return okStatus();
}

Status ZipWriter::writeLocalHeader(size_t index) {
  // Callers have limited the name to 0xFFFF bytes, so its 16-bit length below cannot be cut off.
  // For a Deflate folder the compressed size is already set, as no descriptor follows it.
  const CentralRecord& record = records_[index];
  std::string header;
  header.reserve(30 + record.name.size() + record.aes_extra.size());
  put32(header, 0x04034b50);
  put16(header, record.version_needed);
  put16(header, record.flags);
  put16(header, record.method);
  put16(header, record.time.time);
  put16(header, record.time.date);
  // Files: still zero here, the real values follow in the data descriptor.
  put32(header, record.crc);
  put32(header, static_cast<uint32_t>(record.compressed));
  put32(header, static_cast<uint32_t>(record.uncompressed));
  put16(header, static_cast<uint16_t>(record.name.size()));
  put16(header, static_cast<uint16_t>(record.aes_extra.size()));
  header += record.name;
  header += record.aes_extra;
  return output(std::move(header), index);
}

Status ZipWriter::addFolder(std::string_view name, std::time_t mtime, uint32_t mode,
                            ZipMethod method) {
  if (finished_ || failed_) {
    return Error("zip: writer is closed");
  }
  if (file_) {
    // Ends the previous entry before records_ grows, since FileSink refers to its record there.
    RETURN_IF_ERROR(finishFile());
  }
  CentralRecord record;
  record.name = std::string(name);
  if (record.name.empty() || record.name.back() != '/') {
    record.name.push_back('/');
  }
  if (record.name.size() > 0xFFFF) {
    return Error("zip: name too long");
  }
  record.flags = kZipFlagUtf8;
  record.method = method == ZipMethod::kDeflate ? kZipMethodDeflate : kZipMethodStored;
  record.version_needed = 20;
  record.time = msdosTime(mtime);
  // Only the permission, setuid, setgid and sticky bits are taken from `mode`; the type bits are
  // replaced by those of a directory. 0 gives 040755.
  uint32_t unix_mode = (mode == 0 ? 0755 : mode & 07777) | 0040000;
  // The low 0x10 is the DOS directory attribute, for readers that ignore the Unix mode. The
  // default mode gives 0x41ED0010.
  record.external = (unix_mode << 16) | 0x10;
  // A Deflate folder still carries the empty Deflate stream: unzip refuses zero bytes there.
  static constexpr std::string_view kEmptyDeflate("\x03\x00", 2);
  // The size must be in the record before writeLocalHeader() below. The explicit length 2 of the
  // constant matters, as its second byte is a NUL that would otherwise end the string.
  if (method == ZipMethod::kDeflate) {
    record.compressed = kEmptyDeflate.size();
  }
  records_.push_back(std::move(record));
  RETURN_IF_ERROR(writeLocalHeader(records_.size() - 1));
  if (method == ZipMethod::kDeflate) {
    RETURN_IF_ERROR(output(std::string(kEmptyDeflate), kNoRecord));
  }
  return okStatus();
}

Result<ByteSink*> ZipWriter::beginFile(std::string_view name, std::time_t mtime, uint32_t mode,
                                       const ZipFileOptions& options) {
  if (finished_ || failed_) {
    return Error("zip: writer is closed");
  }
  if (file_) {
    // Happens before the arguments are checked, so a call refused for its name or missing password
    // has still ended the previous file. It adds no record and leaves the writer usable.
    RETURN_IF_ERROR(finishFile());
  }
  if (name.size() > 0xFFFF) {
    return Error("zip: name too long");
  }
  if (options.encryption != ZipEncryption::kNone && options.password.empty()) {
    return Error("zip: encryption needs a password");
  }
  CentralRecord record;
  record.name = std::string(name);
  record.flags = kZipFlagUtf8 | kZipFlagDataDescriptor;
  uint16_t real_method =
      options.method == ZipMethod::kDeflate ? kZipMethodDeflate : kZipMethodStored;
  record.method = real_method;
  record.time = msdosTime(mtime);
  uint32_t unix_mode = (mode == 0 ? 0644 : mode & 07777) | 0100000;
  record.external = unix_mode << 16;
  if (options.encryption != ZipEncryption::kNone) {
    record.flags |= kZipFlagEncrypted;
  }
  if (int strength = aesStrength(options.encryption); strength != 0) {
    record.method = kZipMethodWinZipAes;
    record.version_needed = 51;
    // Tag, length 7, then seven bytes: version (2), "AE" (2), strength (1) and the real method
    // (2). The method field itself says 99, so this is the only place a reader learns how the data
    // was compressed.
    put16(record.aes_extra, 0x9901);
    put16(record.aes_extra, 7);
    put16(record.aes_extra, 2);  // AE-2
    record.aes_extra += "AE";
    record.aes_extra.push_back(static_cast<char>(strength));
    put16(record.aes_extra, real_method);
  }
  records_.push_back(std::move(record));
  const size_t index = records_.size() - 1;
  // Goes out before the cipher starts, so the header comes first in the archive and still shows a
  // compressed size of 0.
  RETURN_IF_ERROR(writeLocalHeader(index));
  if (options_.parallelism <= 1) {
    auto file = std::make_unique<FileSink>(*this, records_.back());
    Status status = file->init(options, records_.back().time.time);
    if (!status.ok()) {
      // The local header is already written or queued, so an entry that cannot start leaves the
      // archive unusable and the writer is closed.
      failed_ = true;
      return std::move(status).error();
    }
    file_ = std::move(file);
    return static_cast<ByteSink*>(file_.get());
  }
  auto entry = std::make_shared<EntryState>();
  entry->record = index;
  auto header = entry->cipher.start(options, records_.back().time.time);
  if (!header.ok()) {
    failed_ = true;
    return std::move(header).error();
  }
  // Counted before the string is moved into output(). The blocks and the MAC are added later by
  // writeHead().
  records_.back().compressed += header->size();
  if (!header->empty()) {
    RETURN_IF_ERROR(output(std::move(*header), kNoRecord));
  }
  file_ = std::make_unique<BlockFileSink>(*this, std::move(entry), options);
  return static_cast<ByteSink*>(file_.get());
}

Status ZipWriter::finishFile() {
  if (!file_) {
    return okStatus();
  }
  // Taken out of file_ first, so a close that fails is not tried again by a later call.
  std::unique_ptr<EntrySink> file = std::move(file_);
  Status status = file->close();
  if (!status.ok()) {
    failed_ = true;
    return status;
  }
  if (options_.parallelism > 1) {
    return okStatus();  // the queue writes the descriptor after the entry's last block
  }
  return writeDescriptor(records_.back());
}

Status ZipWriter::writeDescriptor(const CentralRecord& record) {
  std::string descriptor;
  put32(descriptor, 0x08074b50);
  put32(descriptor, record.crc);
  // Both sizes switch to 8 bytes together, even if just one is too large, because the descriptor
  // has no marker per field.
  if (record.compressed >= kMax32 || record.uncompressed >= kMax32) {
    put64(descriptor, record.compressed);
    put64(descriptor, record.uncompressed);
  } else {
    put32(descriptor, static_cast<uint32_t>(record.compressed));
    put32(descriptor, static_cast<uint32_t>(record.uncompressed));
  }
  return emit(descriptor);
}

Status ZipWriter::finish() {
  if (finished_) {
    return Error("zip: already finished");
  }
  RETURN_IF_ERROR(finishFile());
  // Empties the queue, waiting where needed. Until then some offsets, sizes and CRCs are not
  // final, and offset_ is not yet where the directory starts.
  RETURN_IF_ERROR(drain(0));
  finished_ = true;
  const uint64_t cd_offset = offset_;
  std::string out;
  for (const CentralRecord& record : records_) {
    std::string zip64;
    // Returns the value for the 32-bit field, or moves it to the ZIP64 extra and returns the
    // marker. A small entry at offset 5 GiB puts only the offset there: 8 bytes, 12 with tag and
    // length.
    auto field = [&](uint64_t value) -> uint32_t {
      if (value < kMax32) {
        return static_cast<uint32_t>(value);
      }
      put64(zip64, value);
      return kMax32;
    };
    // Order is fixed by the format: uncompressed, compressed, offset.
    uint32_t uncompressed = field(record.uncompressed);
    // The calls fill zip64 in this order, although the 32-bit fields further down are written
    // compressed size first.
    uint32_t compressed = field(record.compressed);
    uint32_t offset = field(record.offset);
    std::string extra;
    if (!zip64.empty()) {
      put16(extra, 0x0001);
      put16(extra, static_cast<uint16_t>(zip64.size()));
      extra += zip64;
    }
    extra += record.aes_extra;
    uint16_t needed = record.version_needed;
    if (!zip64.empty()) {
      // ZIP64 needs version 45, but an AES entry keeps its higher 51.
      needed = std::max<uint16_t>(needed, 45);
    }
    put32(out, 0x02014b50);
    put16(out, kMadeByUnix);
    put16(out, needed);
    put16(out, record.flags);
    put16(out, record.method);
    put16(out, record.time.time);
    put16(out, record.time.date);
    put32(out, record.crc);
    put32(out, compressed);
    put32(out, uncompressed);
    put16(out, static_cast<uint16_t>(record.name.size()));
    put16(out, static_cast<uint16_t>(extra.size()));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, record.external);
    put32(out, offset);
    out += record.name;
    out += extra;
    if (out.size() >= kOutputChunk) {
      RETURN_IF_ERROR(emit(out));
      out.clear();
    }
  }
  // Adds the part already emitted to the part still in `out`, so it must be computed before the
  // end records are appended.
  const uint64_t cd_size = offset_ + out.size() - cd_offset;
  const uint64_t count = records_.size();
  // Each limit is the marker value itself: an archive of exactly 65535 entries already needs the
  // ZIP64 records.
  if (count >= 0xFFFF || cd_size >= kMax32 || cd_offset >= kMax32) {
    const uint64_t record_offset = offset_ + out.size();
    put32(out, 0x06064b50);
    // Leaves out the signature and this size field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);  // size of the rest of the record
    put16(out, kMadeByUnix);
    put16(out, 45);
    put32(out, 0);  // this disk
    put32(out, 0);  // disk with the directory
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);  // total disks
  }
  // Written in either case. Values that do not fit are capped at the marker: 70000 entries appear
  // as 0xFFFF here, and the true count stands in the ZIP64 record.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put16(out, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put32(out, static_cast<uint32_t>(std::min<uint64_t>(cd_size, kMax32)));
  put32(out, static_cast<uint32_t>(std::min<uint64_t>(cd_offset, kMax32)));
  put16(out, 0);
  RETURN_IF_ERROR(emit(out));
  records_.clear();
  records_.shrink_to_fit();
  return okStatus();
}

std::string zipEntryName(std::string_view path) {
  std::string name(path);
  for (char& c : name) {
    // Without the unsigned type, bytes from 0x80 up could compare as negative and so below 0x20,
    // which would turn UTF-8 letters into "_".
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte < 0x20 || byte == 0x7f) {
      c = '_';
    }
  }
  return name;
}

}  // namespace zandel
