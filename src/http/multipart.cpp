#include "http/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "http/request.h"

namespace zandel {
namespace {

// The window holds what one large socket read brings; parts stream through it.
constexpr size_t kWindowBytes = size_t{1} << 20;
// A read of the source gets at least this much room.
constexpr size_t kMinReadBytes = size_t{64} * 1024;
// Below this many certain body bytes the reader reads on before handing them out, so that a
// trickling client does not turn into many tiny reads and searches.
constexpr size_t kMinHandOutBytes = size_t{64} * 1024;
// Reads of at least this size bypass the window when it holds no more than kDirectKeepBytes.
constexpr size_t kDirectReadBytes = size_t{256} * 1024;
constexpr size_t kDirectKeepBytes = 4096;
constexpr size_t kMaxPartHeaderBytes = size_t{64} * 1024;

// "utf-8''%e2%82%ac" → the bytes; only UTF-8 and ASCII charsets are understood.
std::optional<std::string> decodeExtendedValue(std::string_view value) {
  size_t first = value.find('\'');
  size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  std::string charset = asciiLower(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") {
    return std::nullopt;
  }
  return percentDecode(value.substr(second + 1), false);
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view value) {
  MediaType result;
  size_t semicolon = value.find(';');
  std::string_view type = trimBlanks(value.substr(0, semicolon));
  if (type.empty()) {
    return std::nullopt;
  }
  result.type = asciiLower(type);
  std::map<std::string, std::string> extended;
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
  while (!trimBlanks(rest).empty()) {
    rest = trimBlanks(rest);
    size_t equals = rest.find('=');
    if (equals == std::string_view::npos) {
      return std::nullopt;
    }
    std::string name = asciiLower(trimBlanks(rest.substr(0, equals)));
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return isHttpTokenChar(static_cast<unsigned char>(c));
        })) {
      return std::nullopt;
    }
    rest = trimBlanks(rest.substr(equals + 1));
    std::string parameter;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash escapes only a special character: browsers send Windows paths in
        // file names unescaped ("C:\\dir\\x.txt" arrives as C:\dir\x.txt).
        if (rest[i] == '\\' && i + 1 < rest.size() &&
            std::string_view("()<>@,;:\\\"/[]?=").find(rest[i + 1]) != std::string_view::npos) {
          ++i;
        }
        parameter += rest[i];
      }
      if (i >= rest.size()) {
        return std::nullopt;
      }
      rest = rest.substr(i + 1);
    } else {
      size_t end = 0;
      while (end < rest.size() && rest[end] != ';') {
        ++end;
      }
      parameter = std::string(trimBlanks(rest.substr(0, end)));
      rest = rest.substr(end);
    }
    rest = trimBlanks(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') {
        return std::nullopt;
      }
      rest.remove_prefix(1);
    }
    if (name.ends_with('*')) {
      if (auto decoded = decodeExtendedValue(parameter)) {
        extended[name.substr(0, name.size() - 1)] = std::move(*decoded);
      }
    } else {
      result.params.emplace(std::move(name), std::move(parameter));
    }
  }
  for (auto& [name, decoded] : extended) {
    result.params[name] = std::move(decoded);  // the extended form wins
  }
  return result;
}

std::string formatMediaType(std::string_view type,
                            const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out(type);
  for (const auto& [name, value] : params) {
    bool ascii = std::all_of(value.begin(), value.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool token = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return isHttpTokenChar(static_cast<unsigned char>(c));
    });
    out += "; ";
    if (token) {
      out += name + "=" + value;
    } else if (ascii) {
      out += name + "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') {
          out += '\\';
        }
        out += c;
      }
      out += '"';
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += name + "*=utf-8''";
      for (unsigned char c : value) {
        if (isHttpTokenChar(c) && c != '*' && c != '\'' && c != '%') {
          out += static_cast<char>(c);
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
    }
  }
  return out;
}

MultipartReader::MultipartReader(const std::string& boundary, MultipartSource* source)
    : delimiter_("\r\n--" + boundary), source_(source) {}

Result<MultipartReader> MultipartReader::open(std::string_view content_type,
                                              MultipartSource* source) {
  std::optional<MediaType> media = parseMediaType(content_type);
  if (!media || !media->type.starts_with("multipart/")) {
    return Error("request Content-Type isn't multipart/form-data");
  }
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty() ||
      boundary->second.size() > 200) {
    return Error("no multipart boundary param in Content-Type");
  }
  return MultipartReader(boundary->second, source);
}

Status MultipartReader::fill(size_t want) {
  while (end_ - start_ < want && !input_done_) {
    RETURN_IF_ERROR(readMore());
  }
  return okStatus();
}

Status MultipartReader::readMore() {
  if (window_.size() - end_ < kMinReadBytes && start_ > 0) {
    std::memmove(window_.data(), window_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (window_.size() - end_ < kMinReadBytes) {
    window_.resize(std::max(kWindowBytes, window_.size() * 2));
  }
  ASSIGN_OR_RETURN(size_t n, source_->read(window_.data() + end_, window_.size() - end_));
  if (n == 0) {
    input_done_ = true;
  }
  end_ += n;
  return okStatus();
}

// What follows a delimiter decides whether it ends the part: "--" or optional blanks and a
// line end. Text like "--boundaryX" inside a body is data.
MultipartReader::Boundary MultipartReader::classify(std::string_view after) const {
  if (after.starts_with("--")) {
    return Boundary::yes;
  }
  size_t i = 0;
  while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) {
    ++i;
  }
  if (i + 2 <= after.size()) {
    return after.substr(i, 2) == "\r\n" ? Boundary::yes : Boundary::no;
  }
  if (after.size() >= 2 && after[0] != '-' && i == 0) {
    return Boundary::no;
  }
  return input_done_ ? Boundary::no : Boundary::undecided;
}

MultipartReader::PartEnd MultipartReader::findPartEnd(std::string_view data, size_t& from) const {
  while (from + delimiter_.size() <= data.size()) {
    const void* hit =
        ::memmem(data.data() + from, data.size() - from, delimiter_.data(), delimiter_.size());
    if (hit == nullptr) {
      break;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    Boundary kind = classify(data.substr(at + delimiter_.size()));
    if (kind == Boundary::no) {
      from = at + 1;
      continue;
    }
    from = at;  // an undecided delimiter is searched again once more bytes are in
    return {at, kind == Boundary::yes, true};
  }
  // No delimiter starts before the last delimiter_.size() - 1 bytes, which might be the start
  // of one split across reads.
  size_t certain = data.size() >= delimiter_.size() ? data.size() - delimiter_.size() + 1 : 0;
  from = std::max(from, certain);
  return {certain, false, false};
}

Status MultipartReader::scanPart() {
  // Offsets count from start_, which only moves by compaction here, so what was searched
  // stays searched while more bytes arrive.
  size_t from = 0;
  for (;;) {
    PartEnd end = findPartEnd(unread(), from);
    if (end.boundary || (end.hit && end.safe > 0)) {
      safe_ = end.safe;
      boundary_next_ = end.boundary;
      return okStatus();
    }
    if (input_done_) {
      return Error("multipart: NextPart: unexpected EOF");
    }
    // Hand out what is certain once there is enough of it.
    if (!end.hit && end.safe >= kMinHandOutBytes) {
      safe_ = end.safe;
      boundary_next_ = false;
      return okStatus();
    }
    RETURN_IF_ERROR(readMore());
  }
}

Result<size_t> MultipartReader::readDirect(char* buffer, size_t size) {
  size_t kept = end_ - start_;
  if (kept > 0) {
    std::memcpy(buffer, window_.data() + start_, kept);
  }
  start_ = end_ = 0;
  ASSIGN_OR_RETURN(size_t n, source_->read(buffer + kept, size - kept));
  if (n == 0) {
    input_done_ = true;
  }
  size_t have = kept + n;
  size_t from = 0;
  PartEnd end = findPartEnd({buffer, have}, from);
  bool hand_out = end.boundary || (end.hit && end.safe > 0) || (!input_done_ && !end.hit);
  size_t safe = hand_out ? end.safe : 0;
  // What may not belong to the part goes back to the window.
  size_t rest = have - safe;
  if (window_.size() < rest + kMinReadBytes) {
    window_.resize(std::max(kWindowBytes, rest + kMinReadBytes));
  }
  if (rest > 0) {
    std::memcpy(window_.data(), buffer + safe, rest);
  }
  end_ = rest;
  boundary_next_ = hand_out && end.boundary;
  return safe;
}

Result<size_t> MultipartReader::read(char* buffer, size_t size) {
  if (!in_part_ || size == 0) {
    return size_t{0};
  }
  // A large read with next to nothing left in the window takes the bytes straight into the
  // caller's buffer and only puts back what may follow the part.
  while (safe_ == 0 && !boundary_next_ && !input_done_ && size >= kDirectReadBytes &&
         end_ - start_ <= kDirectKeepBytes) {
    ASSIGN_OR_RETURN(size_t n, readDirect(buffer, size));
    if (n > 0) {
      return n;
    }
  }
  if (safe_ == 0) {
    if (boundary_next_) {
      boundary_next_ = false;
      in_part_ = false;
      return size_t{0};
    }
    RETURN_IF_ERROR(scanPart());
    if (safe_ == 0) {
      boundary_next_ = false;
      in_part_ = false;
      return size_t{0};
    }
  }
  size_t n = std::min(size, safe_);
  std::memcpy(buffer, window_.data() + start_, n);
  start_ += n;
  safe_ -= n;
  return n;
}

Result<std::optional<MultipartReader::Part>> MultipartReader::nextPart() {
  if (finished_) {
    return std::optional<Part>();
  }
  char scratch[16384];
  while (in_part_) {
    ASSIGN_OR_RETURN(size_t n, read(scratch, sizeof scratch));
    if (n == 0) {
      break;
    }
  }
  if (!started_) {
    // The first delimiter may come without its leading line end; a preamble is skipped.
    started_ = true;
    window_.insert(window_.begin() + static_cast<ptrdiff_t>(start_), {'\r', '\n'});
    end_ += 2;
  }
  // Find the delimiter (skipping a preamble before the first one).
  for (;;) {
    RETURN_IF_ERROR(fill(delimiter_.size() + 4));
    std::string_view available = unread();
    size_t at = available.find(delimiter_);
    if (at != std::string_view::npos) {
      start_ += at + delimiter_.size();
      break;
    }
    if (input_done_) {
      return Error("multipart: NextPart: EOF");
    }
    if (available.size() > delimiter_.size()) {
      start_ += available.size() - delimiter_.size();
    }
    RETURN_IF_ERROR(fill(end_ - start_ + 1));
  }
  RETURN_IF_ERROR(fill(2));
  std::string_view after = unread();
  if (after.starts_with("--")) {
    finished_ = true;
    return std::optional<Part>();
  }
  // Transport padding, then the line end that opens the headers. Either may be split across
  // reads, so each byte is looked at only once it has arrived.
  size_t padding = 0;
  while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) {
    if (++padding > kMaxPartHeaderBytes) {
      return Error("multipart: message too large");
    }
    ++start_;
    RETURN_IF_ERROR(fill(2));
    after = unread();
  }
  if (!after.starts_with("\r\n")) {
    return Error("multipart: NextPart: boundary not followed by a line end");
  }
  start_ += 2;
  Part part;
  size_t header_bytes = 0;
  for (;;) {
    RETURN_IF_ERROR(fill(2));
    std::string_view available = unread();
    size_t line_end = available.find("\r\n");
    while (line_end == std::string_view::npos) {
      if (input_done_ || available.size() > kMaxPartHeaderBytes) {
        return Error(input_done_ ? "multipart: NextPart: unexpected EOF"
                                 : "multipart: message too large");
      }
      RETURN_IF_ERROR(fill(available.size() + 1));
      available = unread();
      line_end = available.find("\r\n");
    }
    std::string_view line = available.substr(0, line_end);
    start_ += line_end + 2;
    header_bytes += line_end + 2;
    if (header_bytes > kMaxPartHeaderBytes) {
      return Error("multipart: message too large");
    }
    if (line.empty()) {
      break;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Error("multipart: malformed MIME header line");
    }
    part.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                              std::string(trimBlanks(line.substr(colon + 1))));
  }
  for (const auto& [name, value] : part.headers) {
    if (equalsIgnoringAsciiCase(name, "Content-Disposition")) {
      if (std::optional<MediaType> disposition = parseMediaType(value)) {
        part.form_name = disposition->params["name"];
        part.raw_filename = disposition->params["filename"];
        // Raw or percent-encoded (filename*), a NUL would cut the name short further on.
        if (part.form_name.find('\0') != std::string::npos ||
            part.raw_filename.find('\0') != std::string::npos) {
          return Error("multipart: a part's name holds a NUL byte");
        }
        std::string_view base = part.raw_filename;
        size_t slash = base.find_last_of("/\\");
        if (slash != std::string_view::npos) {
          base = base.substr(slash + 1);
        }
        part.filename = std::string(base);
      }
      break;
    }
  }
  in_part_ = true;
  return std::optional<Part>(std::move(part));
}

}  // namespace zandel
