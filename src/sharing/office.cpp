/*
 * Builds a user's office catalogs from their own storage, the grants that reach them and the
 * folders they connected, and searches the builtin and connected ones for documents. The
 * office_dirs table records a choice of folder, not a right to it, so officeAccess is asked when a
 * folder is connected and again at each document listing. A listing opens each permitted folder,
 * lets OfficeDocWalk append to one shared vector, then sorts it and removes duplicates. Owner and
 * cleaned path together identify a catalog throughout.
 */
#include "sharing/office.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <utility>

#include "base/time_format.h"
#include "http/json_io.h"
#include "platform/tree_walk.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"
#include "storage/paths.h"
#include "storage/resolve.h"

namespace zandel {

void writeJson(JsonWriter& w, const OfficeCatalog& catalog) {
  w.beginObject();
  w.field("owner", catalog.owner);
  w.field("path", catalog.path);
  w.field("label", catalog.label);
  w.field("source", catalog.source);
  w.field("can_write", catalog.can_write);
  w.field("can_download", catalog.can_download);
  w.field("connected", catalog.connected);
  w.field("builtin", catalog.builtin);
  w.endObject();
}

void writeJson(JsonWriter& w, const OfficeDoc& doc) {
  w.beginObject();
  w.field("name", doc.name);
  w.field("owner", doc.owner);
  w.field("dir", doc.dir);
  w.field("size", doc.size);
  w.field("mod_time", doc.mod_time);
  w.endObject();
}

namespace {

constexpr std::string_view kBuiltinLabel = "Мой каталог";
// Left out both as a catalog of its own and when a walk meets a folder of this name at any depth.
constexpr std::string_view kNotesFolder = "_notes";

struct OfficeDirsResponse {
  std::vector<OfficeCatalog> catalogs;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const OfficeDirsResponse& r) {
  w.beginObject();
  w.field("catalogs", r.catalogs);
  w.endObject();
}

struct OfficeDocsResponse {
  std::vector<OfficeDoc> docs;
  std::vector<OfficeCatalog> catalogs;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const OfficeDocsResponse& r) {
  w.beginObject();
  w.field("docs", r.docs);
  w.field("catalogs", r.catalogs);
  w.endObject();
}

// The owner's name, a slash and the path; the name alone for the whole storage.
std::string catalogLabel(const std::string& owner, const std::string& path) {
  return path.empty() ? owner : owner + "/" + path;
}

// A missing role becomes "", which officeAccess treats as a plain user.
std::string roleOf(const Request& request) {
  const std::string* role = request.context(contextKey::role);
  return role != nullptr ? *role : std::string();
}

// Ends a walk once the document list is full; never leaves collectOfficeDocs.
const Error errOfficeListFull = Error::sentinel("office document list full");

// Keeps references to the owner, the folder path and the result vector, so it must not outlive
// them; collectOfficeDocs uses it for a single walk.
class OfficeDocWalk final : public TreeVisitor {
 public:
  OfficeDocWalk(const std::string& owner, const std::string& dir, OfficeWalkLimits limits,
                std::vector<OfficeDoc>& docs)
      : owner_(owner), dir_(dir), limits_(limits), docs_(docs) {}

  Result<Descend> visit(int /*folder_fd*/, const std::string& name, const std::string& rel,
                        const struct stat& info) override {
    if (S_ISDIR(info.st_mode)) {
      // A folder whose path below the start holds n slashes lies n + 1 levels below it.
      auto levels = 1 + std::count(rel.begin(), rel.end(), '/');
      // With a depth limit of 3, "a/b" counts 2 levels and is entered, while "a/b/c" counts 3 and
      // is not. Documents are thus found at most three levels down, such as "a/b/x.odt".
      bool skipped = name.starts_with('.') || name == kNotesFolder || levels >= limits_.depth;
      return skipped ? Descend::no : Descend::yes;
    }
    // Links are documents of nobody here: the walk does not follow them.
    if (!S_ISREG(info.st_mode) || !isOfficeName(name) || isReplacementTempName(name)) {
      return Descend::no;
    }
    // The size includes what earlier walks put into the same vector, so the limit covers all
    // catalogs of one listing together. It is tested only when a further document turns up: a list
    // that is exactly full is no error by itself.
    if (docs_.size() >= limits_.count) {
      return errOfficeListFull;
    }
    // The document's folder is given from the owner's root, not from the catalog: in catalog
    // "work", "2024/q1/plan.docx" gets "work/2024/q1", and "plan.docx" gets "work".
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos
                             ? dir_
                             : joinPath({dir_, std::string_view(rel).substr(0, slash)});
    docs_.push_back({name, owner_, std::move(folder), static_cast<int64_t>(info.st_size),
                     localRfc3339(info.st_mtim.tv_sec)});
    return Descend::no;
  }

  // Most files of a catalog are no documents: those are passed over by name, unexamined.
  bool wantsFile(const std::string& name) override {
    return isOfficeName(name) && !isReplacementTempName(name);
  }

 private:
  const std::string& owner_;
  const std::string& dir_;
  OfficeWalkLimits limits_;
  std::vector<OfficeDoc>& docs_;
};

// The catalog's folder opened for the walk; an error when it lies outside the allowed folder,
// is missing or is not a folder.
Result<Fd> openCatalogFolder(const StorageTarget& access, const std::string& path) {
  ASSIGN_OR_RETURN(StoragePath folder, folderInStorage(access, path));
  return folder.base.open(folder.rel, O_RDONLY | O_DIRECTORY);
}

}  // namespace

// Judges by the part from the last dot on: "report.final.DOCX" matches through ".DOCX", "report"
// does not, and a file named just ".docx" does.
bool isOfficeName(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kExtensions = {
      ".docx", ".doc", ".odt",  ".rtf",  ".txt", ".fodt", ".xlsx", ".xls",
      ".ods",  ".csv", ".fods", ".pptx", ".ppt", ".odp",  ".fodp"};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  std::string_view extension = name.substr(dot);
  // A separator after the last dot means that the dot belongs to a folder: "v1.2/readme" would
  // give ".2/readme".
  if (extension.find_first_of("/\\") != std::string_view::npos) {
    return false;
  }
  // Only the name's side is lowered, and only for ASCII letters, so new entries in the table must
  // be in lower case. The sizes are compared first because std::equal reads as many characters
  // from the name as the entry has.
  auto same = [&](std::string_view known) {
    return known.size() == extension.size() &&
           std::equal(known.begin(), known.end(), extension.begin(), [](char k, char c) {
             return k == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
           });
  };
  return std::any_of(kExtensions.begin(), kExtensions.end(), same);
}

// Gives the storage target through which the caller may read the folder, or nullopt. The target's
// last member is the allowed folder: the whole storage for the owner or an administrator, the
// granted folder for others. The path itself is not opened here, so a result does not prove that
// the folder exists.
std::optional<StorageTarget> officeAccess(const std::string& caller, const std::string& role,
                                          const std::string& owner, std::string_view path) {
  if (!usernamePattern.matches(owner)) {
    return std::nullopt;
  }
  std::string root = userRoot(owner);
  if (owner == caller || role == "admin") {
    return StorageTarget{owner, root, root};
  }
  // Reading is enough to connect a folder and list its documents, so neither write nor download is
  // demanded.
  std::optional<std::string> grant =
      matchGrant(caller, owner, cleanRel(path), NeedWrite::no, NeedDownload::no);
  if (!grant) {
    return std::nullopt;
  }
  return StorageTarget{owner, root, joinPath({root, *grant})};
}

// The rows hold no rights, so both right flags stay false; officeCatalogs takes only owner and
// path from this list.
std::vector<OfficeCatalog> officeConnectedDirs(const std::string& caller) {
  std::vector<OfficeCatalog> dirs;
  Status listed = appDatabase().query(
      "SELECT owner, path FROM office_dirs WHERE username = ? ORDER BY owner, path", {caller},
      [&](const Row& row) {
        std::string owner = row.text(0);
        std::string path = cleanRel(row.text(1));
        // Built before the next statement moves both strings away.
        std::string label = catalogLabel(owner, path);
        dirs.push_back({std::move(owner), std::move(path), std::move(label), "shared", false, false,
                        true, false});
      });
  // A failed query gives an empty list, even when some rows had already been read.
  if (!listed.ok()) {
    return {};
  }
  return dirs;
}

// Lists the builtin catalog first, then the top-level folders of the caller's storage, then the
// shared folders, and marks the connected ones last. A source that cannot be read adds nothing,
// and the others are still listed.
std::vector<OfficeCatalog> officeCatalogs(const std::string& caller) {
  std::vector<OfficeCatalog> catalogs;
  catalogs.push_back({caller, "", std::string(kBuiltinLabel), "own", true, true, true, true});

  std::string root = userRoot(caller);
  // A user without a storage folder gets no folder entries, and none is created by asking.
  if (auto storage = openAllowedBase(StorageTarget{caller, root, root}, MissingBase::fail);
      storage.ok()) {
    auto names = storage->readFolderNames("");
    for (const std::string& name : names.ok() ? *names : std::vector<std::string>{}) {
      if (name.starts_with('.') || name == kNotesFolder) {
        continue;
      }
      // lstat does not follow links, so a link to a folder is not offered as a catalog, just as
      // the walk does not enter one.
      auto info = storage->lstat(name);
      if (info.ok() && S_ISDIR(info->st_mode)) {
        catalogs.push_back({caller, name, name, "own", true, true, false, false});
      }
    }
  }

  // A personal and an everyone grant on one folder give one catalog, with the first row's rights.
  std::set<std::pair<std::string, std::string>> shared;
  (void)appDatabase().query(
      "SELECT owner, path, can_download, can_write FROM grants WHERE grantee IN (?, ?) AND "
      "can_read = 1 AND owner != ? ORDER BY owner, path",
      {caller, "*", caller}, [&](const Row& row) {
        std::string owner = row.text(0);
        std::string path = cleanRel(row.text(1));
        if (!shared.emplace(owner, path).second) {
          return;
        }
        std::string label = catalogLabel(owner, path);
        catalogs.push_back({std::move(owner), std::move(path), std::move(label), "shared",
                            row.int64(3) != 0, row.int64(2) != 0, false, false});
      });

  std::set<std::pair<std::string, std::string>> connected;
  for (const OfficeCatalog& dir : officeConnectedDirs(caller)) {
    connected.emplace(dir.owner, dir.path);
  }
  // Only marks entries already in the list: a connected "work/2024" in the caller's own storage
  // has no entry here, since just the top level was read.
  for (OfficeCatalog& catalog : catalogs) {
    if (connected.contains({catalog.owner, catalog.path})) {
      catalog.connected = true;
    }
  }
  return catalogs;
}

// Takes over the open folder and appends to `docs` without clearing it, so that several catalogs
// can fill one list.
void collectOfficeDocs(Fd folder, const std::string& owner, const std::string& dir,
                       OfficeWalkLimits limits, std::vector<OfficeDoc>& docs) {
  OfficeDocWalk walk(owner, dir, limits, docs);
  // The walk passes over what it cannot read; its only error is the full list, which ends it.
  (void)walkTree(std::move(folder), walk);
}

void handleOfficeDirs(Request& request, Response& response) {
  std::string caller = currentUsername(request);
  if (request.method() == "GET") {
    return sendJson(response, OfficeDirsResponse{officeCatalogs(caller)});
  }
  bool connect = request.method() == "POST";
  if (!connect && request.method() != "DELETE") {
    return response.error(405, "Method not allowed");
  }
  std::string owner = request.queryValue("owner");
  if (owner.empty()) {
    owner = caller;
  }
  std::string path = cleanRel(request.queryValue("path"));
  // The caller's whole storage is always a catalog and has no row: connecting it succeeds without
  // a write, disconnecting it is an error.
  bool builtin = owner == caller && path.empty();
  if (connect) {
    if (builtin) {
      return response.send("");
    }
    // Asked before the insert, so that a user cannot connect a folder they may not read.
    if (!officeAccess(caller, roleOf(request), owner, path)) {
      return response.error(403, "Forbidden");
    }
    auto stored = appDatabase().exec(
        "INSERT OR IGNORE INTO office_dirs (username, owner, path) VALUES (?, ?, ?)",
        {caller, owner, path});
    // A row skipped by OR IGNORE is no failure, so connecting a folder twice is answered like the
    // first time.
    if (!stored.ok()) {
      return response.error(500, stored.error().message());
    }
    logAction(caller, "OFFICE_DIR_ADD", owner + "/" + path);
    return response.send("");
  }
  if (builtin) {
    return response.error(400, "Builtin catalog");
  }
  // Only the caller's own rows are touched, so no access check is needed.
  auto deleted =
      appDatabase().exec("DELETE FROM office_dirs WHERE username = ? AND owner = ? AND path = ?",
                         {caller, owner, path});
  if (!deleted.ok()) {
    return response.error(500, deleted.error().message());
  }
  logAction(caller, "OFFICE_DIR_DEL", owner + "/" + path);
  response.send("");
}

void handleOfficeDocs(Request& request, Response& response) {
  std::string caller = currentUsername(request);
  std::string role = roleOf(request);
  std::vector<OfficeCatalog> candidates;
  // The builtin catalog goes first, so its documents are the ones kept when the shared limit cuts
  // the list short.
  candidates.push_back({caller, "", std::string(kBuiltinLabel), "own", false, false, false, true});
  for (OfficeCatalog& dir : officeConnectedDirs(caller)) {
    candidates.push_back(std::move(dir));
  }

  OfficeDocsResponse answer;
  for (OfficeCatalog& catalog : candidates) {
    // A connection can outlive its grant, so the right is checked anew; a folder no longer
    // permitted is left out without an error.
    std::optional<StorageTarget> access = officeAccess(caller, role, catalog.owner, catalog.path);
    if (!access) {
      continue;
    }
    auto folder = openCatalogFolder(*access, catalog.path);
    // A folder since deleted or unreadable costs only its own entry, not the whole answer.
    if (!folder.ok()) {
      continue;
    }
    collectOfficeDocs(std::move(*folder), catalog.owner, catalog.path, OfficeWalkLimits{},
                      answer.docs);
    // Moved only now, because the walk above still refers to the catalog's owner and path.
    answer.catalogs.push_back(std::move(catalog));
  }

  // The stable sort keeps documents with equal times in the order in which the catalogs were
  // walked.
  std::stable_sort(answer.docs.begin(), answer.docs.end(),
                   [](const OfficeDoc& a, const OfficeDoc& b) { return a.mod_time > b.mod_time; });
  // Overlapping catalogs (a folder connected inside a connected parent) find a file twice.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  // Works because the folder is given from the owner's root: "a.docx" in "work/2024" has the same
  // three values whether it was found through "work" or through "work/2024". The first one stays.
  std::erase_if(answer.docs, [&](const OfficeDoc& doc) {
    return !seen.emplace(doc.owner, doc.dir, doc.name).second;
  });
  sendJson(response, answer);
}

}  // namespace zandel
