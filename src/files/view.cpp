/*
 * Answers a request to view or download one stored file, choosing headers and a way of sending
 * from the extension of the requested name, not from the content. handleViewFile checks access,
 * resolves the path and sets the headers before either sender starts the body. Previews and files
 * of non-text types go through serveFile, while text outside a preview goes through sendText. The
 * path result is handed on even when it failed, because the two senders answer that differently:
 * serveFile with 404, sendText with 500 and the error's message.
 */
#include "files/view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "http/security_headers.h"
#include "http/serve_content.h"
#include "storage/resolve.h"

namespace zandel {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Matched exactly against what viewExtension returns, so entries need the leading dot and lower
// case. This table is searched before kMediaTypes and wins if an extension stands in both.
constexpr std::string_view kTextExtensions[] = {
    ".c",    ".h",    ".cc",   ".cs",   ".go",   ".js",   ".md",   ".py",   ".rb",
    ".sh",   ".ts",   ".bat",  ".cfg",  ".cjs",  ".cmd",  ".cpp",  ".css",  ".csv",
    ".cxx",  ".env",  ".hpp",  ".htm",  ".ini",  ".jsx",  ".log",  ".mjs",  ".php",
    ".sql",  ".tsv",  ".tsx",  ".txt",  ".xml",  ".yml",  ".zsh",  ".bash", ".conf",
    ".html", ".java", ".json", ".less", ".scss", ".toml", ".yaml", ".phtml"};

constexpr std::pair<std::string_view, std::string_view> kMediaTypes[] = {
    {".png", "image/png"},     {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},     {".bmp", "image/bmp"},       {".webp", "image/webp"},
    {".svg", "image/svg+xml"}, {".mp4", "video/mp4"},       {".webm", "video/webm"},
    {".ogg", "video/ogg"},     {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"},
    {".mp3", "audio/mpeg"},    {".wav", "audio/wav"},       {".flac", "audio/flac"},
    {".aac", "audio/aac"},     {".pdf", "application/pdf"},
};

// Opens the file for the serving operation; a missing file (or one beyond a link that leads
// out), a folder and anything but a regular file are the plain 404. O_NONBLOCK: opening a pipe
// would otherwise wait for a writer.
void serveFile(Request& request, Response& response, const Result<StoragePath>& file) {
  if (!file.ok()) {
    return response.error(404, "404 page not found");
  }
  auto opened = file->base.open(file->rel, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  // The type and size come from the open descriptor, so they describe the very file being served
  // even if the name is replaced meanwhile.
  if (!opened.ok() || ::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return response.error(404, "404 page not found");
  }
  serveContent(request, response,
               ContentSource::openFile(file->path(), opened->get(),
                                       static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec));
}

// Text in plain mode: the whole file with status 200, streamed so that a large log needs no
// memory of its size.
void sendText(Response& response, const Result<StoragePath>& file) {
  if (!file.ok()) {
    return response.error(500, file.error().message());
  }
  auto opened = file->base.open(file->rel, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) {
    return response.error(500, opened.error().message());
  }
  int fd = opened->get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return response.error(500, systemError("read " + file->name(), errno).message());
  }
  // Opening a folder for reading succeeds, so it has to be turned away here, before commit() sends
  // the status.
  if (!S_ISREG(info.st_mode)) {
    int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return response.error(500, systemError("read " + file->name(), error).message());
  }
  response.setHeader("Content-Type", std::string(kTextPlain));
  response.setHeader("X-Content-Type-Options", "nosniff");
  // The size taken above bounds the loop below as well: bytes appended to a growing log during the
  // transfer are not sent, and the body keeps to the announced length.
  response.setHeader("Content-Length", std::to_string(info.st_size));
  uint64_t left = static_cast<uint64_t>(info.st_size);
  uint64_t offset = 0;
  Status sent = response.commit();
  // With 10 bytes and a chunk of 4, the steps are 4, 4 and 2 at offsets 0, 4 and 8. An empty file
  // sends headers only. A failed send just ends the loop, since the status has already gone out.
  while (sent.ok() && left > 0) {
    uint64_t step = std::min(left, contentChunkBytes);
    sent = response.sendFile(fd, offset, step);
    offset += step;
    left -= step;
  }
}

}  // namespace

// Scans back from the end to the last dot and stops at a separator: "a.TAR.GZ" gives ".gz", ".env"
// gives ".env", and "dir.d/readme" gives an empty string. Only ASCII letters are lowered, whatever
// the locale.
std::string viewExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') {
      return {};
    }
    if (c == '.') {
      std::string extension(name.substr(i - 1));
      for (char& letter : extension) {
        if (letter >= 'A' && letter <= 'Z') {
          letter = static_cast<char>(letter - 'A' + 'a');
        }
      }
      return extension;
    }
  }
  return {};
}

// Expects viewExtension's form; an empty or unlisted extension falls through to the generic binary
// type.
std::string_view viewContentType(std::string_view extension) {
  for (std::string_view text : kTextExtensions) {
    if (text == extension) {
      return kTextPlain;
    }
  }
  for (const auto& [media, type] : kMediaTypes) {
    if (media == extension) {
      return type;
    }
  }
  return "application/octet-stream";
}

void handleViewFile(Request& request, Response& response) {
  bool preview = request.queryValue("preview") == "true";
  // A preview asks for no download right; any value other than exactly "true" counts as a
  // download.
  auto storage =
      resolveStorage(request, NeedWrite::no, preview ? NeedDownload::no : NeedDownload::yes);
  if (!storage.ok()) {
    return response.error(403, "Forbidden");
  }
  std::string name = request.queryValue("name");
  auto file = pathInStorage(*storage, request.queryValue("sub_dir"), name);
  // Other path errors stay in `file` for the sender to answer.
  if (!file.ok() && file.error().is(errOutsideBase)) {
    return response.error(403, "Forbidden");
  }
  std::string extension = viewExtension(name);
  std::string_view type = viewContentType(extension);
  // No entry of kMediaTypes begins with "text/", so this holds exactly for the extensions in
  // kTextExtensions.
  bool textual = type.starts_with("text/");
  if (preview) {
    if (textual || type == "image/svg+xml") {
      response.setHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    }
    // An SVG preview shows its source as text instead of rendering it.
    if (extension == ".svg") {
      response.setHeader("Content-Type", std::string(kTextPlain));
    } else if (extension == ".html" || extension == ".htm") {
      // The table types HTML as plain text, so a preview must override that for the page to
      // render.
      response.setHeader("Content-Type", "text/html; charset=utf-8");
      response.setHeader("X-Content-Type-Options", "nosniff");
      // Opened directly, a shared page runs in an opaque origin, never with the viewer's session.
      restrictContentPolicy(response, "sandbox allow-scripts allow-forms");
    } else {
      response.setHeader("Content-Type", std::string(type));
    }
    response.setHeader("Content-Disposition", "inline");
    return serveFile(request, response, file);
  }
  if (!textual) {
    response.setHeader("Content-Type", std::string(type));
    if (type == "image/svg+xml") {
      restrictContentPolicy(response,
                            "sandbox");  // scripts inside an SVG must not run on our origin
    }
    return serveFile(request, response, file);
  }
  sendText(response, file);
}

}  // namespace zandel
