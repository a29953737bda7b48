#include "http/static_files.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "http/serve_content.h"

namespace zandel {
namespace {

constexpr std::string_view staticPrefix = "/static/";
constexpr std::string_view indexPage = "index.html";

void notFound(Response& res) { res.error(404, "404 page not found"); }

// A redirect relative to the request's own path, so that it stays right below whatever prefix
// the tree is mounted at. The query goes along; there is no body.
void localRedirect(const Request& req, Response& res, std::string location) {
  if (!req.rawQuery().empty()) {
    location += '?';
    location += req.rawQuery();
  }
  res.setHeader("Location", std::move(location));
  res.setStatus(301);
}

// The last element of a slash-separated path, trailing slashes ignored; "/" for the root.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return path;
  }
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool keptInUrlPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  static constexpr std::string_view kept = "-_.~$&+,/:;=@";
  return kept.find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-escapes what may not stand in a URL path ("?", "#", "%", spaces, non-ASCII bytes).
std::string escapeUrlPath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInUrlPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

// A relative reference whose first element holds ':' would read as a scheme.
std::string relativeReference(std::string_view path) {
  std::string escaped = escapeUrlPath(path);
  std::string_view first = std::string_view(escaped).substr(0, escaped.find('/'));
  if (first.find(':') != std::string_view::npos) {
    escaped.insert(0, "./");
  }
  return escaped;
}

using FileSpan = std::span<const EmbeddedFile>;

bool pathBefore(const EmbeddedFile& file, std::string_view wanted) { return file.path < wanted; }

const EmbeddedFile* findFile(FileSpan files, std::string_view path) {
  auto found = std::lower_bound(files.begin(), files.end(), path, pathBefore);
  return found != files.end() && found->path == path ? &*found : nullptr;
}

// The entries whose paths start with `prefix`: in a sorted table they stand together.
FileSpan filesBelow(FileSpan files, std::string_view prefix) {
  auto first = std::lower_bound(files.begin(), files.end(), prefix, pathBefore);
  auto last = first;
  while (last != files.end() && last->path.starts_with(prefix)) {
    ++last;
  }
  return files.subspan(static_cast<size_t>(first - files.begin()),
                       static_cast<size_t>(last - first));
}

struct ListingEntry {
  std::string_view name;
  bool folder = false;
  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

void answerListing(Response& res, FileSpan below, std::string_view folder_prefix) {
  std::vector<ListingEntry> entries;
  for (const EmbeddedFile& file : below) {
    std::string_view rest = file.path.substr(folder_prefix.size());
    size_t slash = rest.find('/');
    entries.push_back({rest.substr(0, slash), slash != std::string_view::npos});
  }
  // Table order puts "a-b" before the folder "a/"; a listing goes by name alone.
  std::sort(entries.begin(), entries.end(), [](const ListingEntry& a, const ListingEntry& b) {
    return a.name != b.name ? a.name < b.name : a.folder < b.folder;
  });
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());

  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const ListingEntry& entry : entries) {
    std::string name(entry.name);
    if (entry.folder) {
      name += '/';
    }
    body += "<a href=\"";
    body += htmlEscape(relativeReference(name));
    body += "\">";
    body += htmlEscape(name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.send(std::move(body));
}

// The gzip form of an embedded file, made at build time (cmake/Embed.cmake), or nullptr.
const EmbeddedFile* gzipForm(const EmbeddedFile& file) {
  return findEmbeddedFile("gzip/" + std::string(file.path));
}

void serveEntry(Request& req, Response& res, const EmbeddedFile& file) {
  std::string_view name = file.path.substr(file.path.rfind('/') + 1);
  const EmbeddedFile* packed = gzipForm(file);
  if (packed == nullptr) {
    return serveContent(
        req, res, ContentSource::inMemory(std::string(name), file.data, std::string(file.etag)));
  }
  // Both forms vary by the request's codings, whichever one this answer carries. Ranges always
  // count in the identity body, so a range request gets that one.
  res.setHeader("Vary", "Accept-Encoding");
  const bool send_packed = packed->data.size() < file.data.size() && req.header("Range").empty() &&
                           acceptsGzip(req.header("Accept-Encoding"));
  if (!send_packed) {
    return serveContent(
        req, res, ContentSource::inMemory(std::string(name), file.data, std::string(file.etag)));
  }
  serveContent(req, res,
               ContentSource::inMemory(std::string(name), packed->data, std::string(packed->etag)));
  // Set after serveContent, which takes a Content-Encoding to mean compression on the fly and
  // would then leave out the length; these bytes are exact. A 304 carries no coding.
  if (res.status() == 200) {
    res.setHeader("Content-Encoding", "gzip");
  }
}

// The path as a name in the tree: rooted, without empty, "." or ".." elements (".." at the root
// stays there) and without a trailing slash, except for "/" itself.
std::string cleanTreePath(std::string_view path) {
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") {
      continue;
    }
    if (element == "..") {
      if (!elements.empty()) {
        elements.pop_back();
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string clean;
  for (std::string_view element : elements) {
    clean += '/';
    clean += element;
  }
  return clean.empty() ? "/" : clean;
}

}  // namespace

bool acceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    size_t semicolon = item.find(';');
    std::string_view coding = trimBlanks(item.substr(0, semicolon));
    bool allowed = true;
    if (semicolon != std::string_view::npos) {
      std::string_view params = trimBlanks(item.substr(semicolon + 1));
      if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
        std::string_view q = trimBlanks(params.substr(2));
        // q=0, q=0.0, q=0.000: refused; any other weight accepts.
        allowed = !(q.starts_with('0') && q.find_first_not_of("0.", 0) == std::string_view::npos);
      }
    }
    if (equalsIgnoringAsciiCase(coding, "gzip") || equalsIgnoringAsciiCase(coding, "x-gzip")) {
      gzip = allowed;
    } else if (coding == "*") {
      any = allowed;
    }
  }
  return gzip.value_or(any.value_or(false));
}

void serveFileTree(Request& req, Response& res, std::span<const EmbeddedFile> files,
                   std::string_view root, std::string_view path) {
  std::string url_path(path);
  if (!url_path.starts_with('/')) {
    url_path.insert(0, "/");
  }
  // Every folder has one address: "folder/", never "folder/index.html".
  if (url_path.ends_with("/index.html")) {
    return localRedirect(req, res, "./");
  }
  const std::string clean = cleanTreePath(url_path);
  const std::string tree_path = std::string(root) + clean.substr(1);
  const bool trailing_slash = url_path.back() == '/';

  if (clean != "/") {
    if (const EmbeddedFile* file = findFile(files, tree_path)) {
      if (trailing_slash) {
        return localRedirect(req, res, "../" + escapeUrlPath(lastElement(url_path)));
      }
      return serveEntry(req, res, *file);
    }
  }
  const std::string folder_prefix = clean == "/" ? std::string(root) : tree_path + "/";
  const FileSpan below = filesBelow(files, folder_prefix);
  if (below.empty()) {
    return notFound(res);
  }
  if (!trailing_slash) {
    return localRedirect(req, res, escapeUrlPath(lastElement(url_path)) + "/");
  }
  if (const EmbeddedFile* index = findFile(below, folder_prefix + std::string(indexPage))) {
    return serveEntry(req, res, *index);
  }
  answerListing(res, below, folder_prefix);
}

void serveStaticFiles(Request& req, Response& res) {
  if (!req.path().starts_with(staticPrefix) || !req.rawPath().starts_with(staticPrefix)) {
    return notFound(res);
  }
  serveFileTree(req, res, embeddedFiles(), "static/",
                std::string_view(req.path()).substr(staticPrefix.size()));
}

}  // namespace zandel
