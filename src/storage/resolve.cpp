/*
 * Turns a request's user_dir and sub_dir into the owner, the owner's root and the folder the
 * caller may act in. Callers in their own storage and admins get the whole root; others get the
 * folder of the grant that matchGrant picks, and without one the request is refused.
 */
#include "storage/resolve.h"

#include "server/middleware.h"
#include "server/state.h"
#include "storage/paths.h"

namespace zandel {

// The name must not be empty: joinPath skips empty elements, which would leave the storage root
// itself.
std::string userRoot(const std::string& username) { return joinPath({storageRoot(), username}); }

std::optional<std::string> matchGrant(const std::string& grantee, const std::string& owner,
                                      const std::string& rel, NeedWrite need_write,
                                      NeedDownload need_download) {
  std::optional<std::string> best;
  Status queried = appDatabase().query(
      "SELECT path, can_write, can_download FROM grants WHERE grantee IN (?, ?) AND owner = ? "
      "AND can_read = 1 ORDER BY (grantee = ?) DESC",
      {grantee, "*", owner, grantee}, [&](const Row& row) {
        // Rights are tested before lengths are compared, so a deeper read-only grant does not hide
        // a shorter one that allows writing.
        if (need_write == NeedWrite::yes && row.int64(1) == 0) {
          return;
        }
        if (need_download == NeedDownload::yes && row.int64(2) == 0) {
          return;
        }
        std::string path = cleanRel(row.text(0));
        // The slash test stops a grant on "docs" from covering "docs2"; an empty path covers
        // everything.
        bool covers =
            path.empty() || path == rel ||
            (rel.size() > path.size() && rel.starts_with(path) && rel[path.size()] == '/');
        if (covers && (!best || path.size() > best->size())) {
          best = std::move(path);
        }
      });
  // A failed query denies access even if some rows had already matched.
  if (!queried.ok()) {
    return std::nullopt;
  }
  return best;
}

bool hasAnyGrant(const std::string& grantee, const std::string& owner) {
  int64_t count = 0;
  auto found = appDatabase().queryRow(
      "SELECT COUNT(*) FROM grants WHERE grantee IN (?, ?) AND owner = ? AND can_read = 1",
      {grantee, "*", owner}, [&](const Row& row) { count = row.int64(0); });
  return found.ok() && count > 0;
}

Result<StorageTarget> resolveStorage(const Request& request, NeedWrite need_write,
                                     NeedDownload need_download) {
  std::string caller = currentUsername(request);
  const std::string* role = request.context(contextKey::role);
  std::string user_dir = request.queryValue("user_dir");
  if (user_dir.empty() || user_dir == caller) {
    std::string root = userRoot(caller);
    return StorageTarget{caller, root, root};
  }
  if (!usernamePattern.matches(user_dir)) {
    return Error("invalid username");
  }
  if (role != nullptr && *role == "admin") {
    std::string root = userRoot(user_dir);
    return StorageTarget{user_dir, root, root};
  }
  std::string rel = cleanRel(request.queryValue("sub_dir"));
  std::optional<std::string> grant = matchGrant(caller, user_dir, rel, need_write, need_download);
  if (!grant) {
    return Error("forbidden");
  }
  std::string root = userRoot(user_dir);
  // The folder is the grant's path, not the one asked for: sub_dir "docs/a" under a grant on
  // "docs" gives "docs".
  return StorageTarget{user_dir, root, joinPath({root, *grant})};
}

}  // namespace zandel
