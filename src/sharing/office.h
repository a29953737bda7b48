// Office catalogs: per user, the folders connected to the office view (beside the user's own
// storage, which is always part of it), the folders that may be connected, and the office
// documents found in them. Documents are found by walking the catalogs on every request,
// bounded in depth and count; the walk follows no link and holds a bounded number of
// descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/json_writer.h"
#include "storage/containment.h"

namespace zandel {

struct OfficeCatalog {
  std::string owner;
  std::string path;    // cleanRel form, relative to the owner's storage folder
  std::string label;   // what the client shows
  std::string source;  // "own" or "shared"
  bool can_write = false;
  bool can_download = false;
  bool connected = false;
  bool builtin = false;
};
void writeJson(JsonWriter& w, const OfficeCatalog& catalog);

struct OfficeDoc {
  std::string name;
  std::string owner;
  std::string dir;  // the file's folder relative to the owner's storage folder, "" for its root
  int64_t size = 0;
  std::string mod_time;  // local RFC 3339, whole seconds
};
void writeJson(JsonWriter& w, const OfficeDoc& doc);

// Whether the name's extension (from its last dot, lower-cased, with no slash or backslash
// after that dot) is one of the word-processing, spreadsheet, presentation, text and CSV ones.
bool isOfficeName(std::string_view name);

// The owner's storage and the folder inside it within which `caller` may reach `path`: the
// whole storage for the caller's own and for the administrator, else the folder of the grant
// that covers `path` (read alone suffices). nullopt when the owner's name is malformed or no
// grant covers the path.
std::optional<StorageTarget> officeAccess(const std::string& caller, const std::string& role,
                                          const std::string& owner, std::string_view path);

// The caller's connected folders, as the document answer reports them, ordered by owner and
// path. A failed query gives none.
std::vector<OfficeCatalog> officeConnectedDirs(const std::string& caller);

// The catalogs the caller may connect: the built-in one, the caller's own top-level folders
// and the folders shared with the caller, each marked when connected.
std::vector<OfficeCatalog> officeCatalogs(const std::string& caller);

// Limits of one walk of a catalog.
struct OfficeWalkLimits {
  // Folders this many levels or more below the start are not entered.
  int depth = 3;
  // Once `docs` holds this many, the walk ends at its next office file.
  size_t count = 200;
};

// Appends the office documents below the open folder `folder` (a catalog's folder, which the
// walk owns and closes; `dir` is its path from the owner's storage folder) to `docs`,
// depth-first in name order. Hidden folders and "_notes" are
// not entered; unreadable entries are passed over.
void collectOfficeDocs(Fd folder, const std::string& owner, const std::string& dir,
                       OfficeWalkLimits limits, std::vector<OfficeDoc>& docs);

// "/api/office/dirs": GET the catalog list, POST connects and DELETE disconnects the folder
// of the query's "owner" and "path".
void handleOfficeDirs(Request& request, Response& response);
// "/api/office/docs": the documents of the built-in and the connected catalogs, newest first.
void handleOfficeDocs(Request& request, Response& response);

}  // namespace zandel
