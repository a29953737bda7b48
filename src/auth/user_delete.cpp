#include "auth/user_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/log.h"
#include "http/json_io.h"
#include "platform/file_system.h"
#include "platform/mounts.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"
#include "storage/paths.h"
#include "storage/resolve.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

struct DeleteUserRequest {
  std::string username;
};

[[maybe_unused]] void describeJson(JsonFields& f, DeleteUserRequest& r) {
  f("username", r.username);
}

struct DeleteUserResponse {
  std::optional<std::vector<std::string>> preserved_mounts;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const DeleteUserResponse& r) {
  w.beginObject();
  w.field("message", "OK");
  w.field("preserved_mounts", r.preserved_mounts);
  w.endObject();
}

// Removes `name` inside the open folder `parent_fd`. Every step works relative to an open
// folder and never follows a link, so a link swapped in while the walk runs cannot lead it
// outside the tree.
Status removeAt(int parent_fd, const std::string& name, const std::string& path,
                const std::set<std::string>& mounts, std::vector<std::string>& preserved) {
  struct stat info {};
  if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return okStatus();
    }
    return systemError("lstat " + path, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return systemError("remove " + path, errno);
    }
    return okStatus();
  }
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open " + path, errno);
  }
  size_t preserved_before = preserved.size();
  Status walked = [&]() -> Status {
    ASSIGN_OR_RETURN(std::vector<std::string> names, readFolderNamesAt(fd, path));
    for (const std::string& child_name : names) {
      std::string child = path + "/" + child_name;
      if (mounts.contains(cleanPath(child))) {
        preserved.push_back(child);
        continue;
      }
      RETURN_IF_ERROR(removeAt(fd, child_name, child, mounts, preserved));
    }
    return okStatus();
  }();
  ::close(fd);
  RETURN_IF_ERROR(walked);
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 &&
      preserved.size() == preserved_before) {
    return systemError("remove " + path, errno);
  }
  return okStatus();
}

}  // namespace

Status removeTreeNoMount(const std::string& path, const std::set<std::string>& mounts,
                         std::vector<std::string>& preserved) {
  std::string clean = cleanPath(path);
  size_t slash = clean.rfind('/');
  std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return Error("refusing to remove " + path);
  }
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    if (errno == ENOENT) {
      return okStatus();
    }
    return systemError("open " + parent, errno);
  }
  Status removed = removeAt(parent_fd, name, path, mounts, preserved);
  ::close(parent_fd);
  return removed;
}

void handleAdminDeleteUser(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<DeleteUserRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  const std::string& name = body->username;
  if (!usernamePattern.matches(name)) {
    return response.error(400, "Invalid username");
  }
  std::string admin = currentUsername(request);
  if (name == admin) {
    return response.error(400, "Cannot delete self");
  }
  int64_t count = 0;
  (void)appDatabase().queryRow("SELECT COUNT(*) FROM users WHERE username = ?", {name},
                               [&](const Row& r) { count = r.int64(0); });
  if (count == 0) {
    return response.error(404, "User not found");
  }
  std::string folder = userRoot(name);
  std::set<std::string> mounts = mountPoints();
  if (mounts.contains(cleanPath(folder))) {
    return response.error(409,
                          "Каталог пользователя является точкой монтирования; удаление отменено");
  }
  std::vector<std::string> preserved;
  if (Status removed = removeTreeNoMount(folder, mounts, preserved); !removed.ok()) {
    logLine("[DELETE_USER] remove files user=%s dir=%s: %s", name.c_str(), folder.c_str(),
            removed.error().message().c_str());
    return response.error(500,
                          "Не удалось удалить каталог пользователя: " + removed.error().message());
  }
  for (const char* statement : {
           "DELETE FROM sessions WHERE username = ?",
           "DELETE FROM notes WHERE username = ?",
           "DELETE FROM note_topics WHERE username = ?",
           "DELETE FROM note_vaults WHERE username = ?",
           "DELETE FROM agents WHERE username = ?",
           "DELETE FROM office_dirs WHERE username = ?",
       }) {
    (void)appDatabase().exec(statement, {name});
  }
  (void)appDatabase().exec("DELETE FROM grants WHERE grantee = ? OR owner = ?", {name, name});
  auto deleted = appDatabase().exec("DELETE FROM users WHERE username = ?", {name});
  if (!deleted.ok()) {
    logLine("[DELETE_USER] db delete user=%s: %s", name.c_str(), deleted.error().message().c_str());
    return response.error(500, "Internal error");
  }
  usageCache().Invalidate(name);
  if (!preserved.empty()) {
    std::string joined;
    for (const std::string& path : preserved) {
      joined += (joined.empty() ? "" : ", ") + path;
    }
    logLine("[DELETE_USER] user=%s: preserved mounts: %s", name.c_str(), joined.c_str());
  }
  logAction(admin, "DELETE_USER",
            "Deleted user " + name + " with all files (" + std::to_string(preserved.size()) +
                " mount(s) preserved)");
  DeleteUserResponse answer;
  if (!preserved.empty()) {
    answer.preserved_mounts = std::move(preserved);
  }
  sendJson(response, answer);
}

}  // namespace zandel
