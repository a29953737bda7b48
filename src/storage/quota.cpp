/*
 * Decides whether a write may go ahead and describes the disks under the storage root. A
 * WriteBudget fixes the owner's quota room when it is built, from the database and the usage
 * cache; each later question goes through rooms(), which measures the disk quota and the free
 * space anew. The order of that list decides ties and which refusal is given. Disk quotas hang on
 * a text key made by diskQuotaKey, so changing its form would cut off the rows already stored.
 */
#include "storage/quota.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/disk_space.h"
#include "platform/file_system.h"
#include "platform/mounts.h"
#include "server/state.h"
#include "storage/paths.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

// `path` relative to `base` in slash form, when it lies inside (or is) `base`; both cleaned.
std::optional<std::string> relativeInside(const std::string& path, const std::string& base) {
  if (path == base) {
    return std::string();
  }
  // The added slash keeps siblings apart: "/srv/ab" does not start with "/srv/a/", so it is not
  // inside "/srv/a". The root already ends in a slash, and "//" would match no cleaned path.
  std::string prefix = base == "/" ? base : base + "/";
  if (path.starts_with(prefix)) {
    return path.substr(prefix.size());
  }
  return std::nullopt;
}

std::string absoluteClean(const std::string& path) {
  if (!path.empty() && path.front() == '/') {
    return cleanPath(path);
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return cleanPath(path);
  }
  return joinPath({cwd, path});
}

}  // namespace

int64_t diskUsedBytes(const std::string& path) {
  DiskSpace space = diskSpaceBytes(path);
  int64_t free = std::max<int64_t>(space.free, 0);
  if (space.total > 0 && space.total - free > 0) {
    return space.total - free;
  }
  return 0;
}

int64_t userQuotaBytes(const std::string& username) {
  int64_t quota = 0;
  (void)appDatabase().queryRow("SELECT quota_bytes FROM users WHERE username = ?", {username},
                               [&](const Row& row) { quota = row.int64(0); });
  return quota;
}

int64_t effectiveQuotaBytes(const std::string& username) {
  int64_t own = userQuotaBytes(username);
  if (own > 0) {
    return own;
  }
  int64_t volume = diskSpaceBytes(storageRoot()).total;
  if (volume > 0) {
    return volume;
  }
  // Shifting by 20 turns MiB into bytes: 500 gives 524,288,000.
  return appConfig().UserQuotaMB << 20;
}

std::string diskQuotaKey(std::string_view mount_point, std::string_view fs_type,
                         std::string_view source) {
  // A source with a slash, such as "/dev/sdb1", is the whole key, so two mounts of one device
  // share one quota. A bare "tmpfs" may be mounted many times, so its mount point joins the key:
  // "tmpfs|/mnt/x".
  if (source.find('/') != std::string_view::npos) {
    return std::string(source);
  }
  if (!source.empty()) {
    return std::string(fs_type) + "|" + std::string(mount_point);
  }
  return "mount|" + std::string(mount_point);
}

int64_t diskQuotaForKey(const std::string& key) {
  int64_t quota = 0;
  (void)appDatabase().queryRow("SELECT quota_bytes FROM disk_quotas WHERE path = ?", {key},
                               [&](const Row& row) { quota = row.int64(0); });
  return std::max<int64_t>(quota, 0);
}

std::optional<DiskMount> diskMountForPath(const std::string& path) {
  std::string clean = absoluteClean(path);
  if (!relativeInside(clean, cleanPath(storageRoot()))) {
    return std::nullopt;
  }
  std::optional<DiskMount> best;
  size_t best_length = 0;
  for (const MountEntry& mount : systemMounts()) {
    std::string mount_point = cleanPath(mount.mount_point);
    if (!relativeInside(clean, mount_point)) {
      continue;
    }
    // Mounts that reach this point all enclose the path, so the longest mount point is the
    // deepest: for "/srv/files/media/a", a mount at "/srv/files/media" beats one at "/".
    if (!best || mount_point.size() > best_length) {
      best = DiskMount{mount.mount_point,
                       diskQuotaKey(mount.mount_point, mount.fs_type, mount.source)};
      best_length = mount_point.size();
    }
  }
  return best;
}

std::optional<int64_t> diskQuotaRemaining(const std::string& path) {
  std::optional<DiskMount> mount = diskMountForPath(path);
  if (!mount) {
    return std::nullopt;
  }
  int64_t quota = diskQuotaForKey(mount->key);
  // No quota must come back as nullopt, because 0 tells the caller that the quota is used up. The
  // usage set against it is that of the whole volume, including data outside the storage.
  if (quota <= 0) {
    return std::nullopt;
  }
  return std::max<int64_t>(quota - diskUsedBytes(mount->mount_point), 0);
}

std::string nearestExistingDir(const std::string& path) {
  std::string current = path;
  // The bound only guards against a path that never reaches an existing folder.
  for (int depth = 0; depth < 4096 && !existsNoFollow(current); ++depth) {
    // joinPath cleans the ".." away, so "/a/b" becomes "/a"; "/" yields itself, which ends the
    // loop.
    std::string parent = joinPath({current, ".."});
    if (parent == current) {
      break;
    }
    current = parent;
  }
  return current;
}

WriteRefusal writeRefusal(WriteLimit limit) {
  switch (limit) {
    case WriteLimit::userQuota:
      return {403, "Quota exceeded"};
    case WriteLimit::diskQuota:
      return {403, "Quota exceeded (disk)"};
    case WriteLimit::freeSpace:
      return {507, "Not enough disk space"};
  }
  return {500, "Internal error"};
}

WriteBudget::WriteBudget(const std::string& owner, WriteRules rules) : rules_(rules) {
  int64_t quota =
      rules.figure == QuotaFigure::effective ? effectiveQuotaBytes(owner) : userQuotaBytes(owner);
  // The effective figure applies even when it is 0, while an own quota of 0 leaves quota_room_
  // empty and so sets no user limit. Usage above the quota gives a negative room.
  if (rules.figure == QuotaFigure::effective || quota > 0) {
    quota_room_ = quota - usageCache().Get(owner);
  }
}

std::vector<WriteRoom> WriteBudget::rooms(WritePlace place, int64_t replaced) const {
  std::vector<WriteRoom> rooms;
  if (quota_room_) {
    // Callers compare bytes less replaced with this room, so taking `replaced` off here too
    // cancels it out. With 100 left, writing 120 over 30 passes when replaced bytes leave the
    // usage (90 against 100), but fails when they do not (90 against 70, the same as 120 against
    // 100).
    int64_t room = *quota_room_ - added_ - (rules_.replaced_leaves_usage ? 0 : replaced);
    rooms.push_back({room, WriteLimit::userQuota});
  }
  // Bytes added so far are not subtracted here, because the volume's used figure is read afresh
  // and reflects what has been written to it.
  if (std::optional<int64_t> remaining = diskQuotaRemaining(place.base.pathOf(place.rel))) {
    rooms.push_back({*remaining, WriteLimit::diskQuota});
  }
  // A full disk is known too: 0 free bytes refuse every write.
  auto folder = place.base.openNearestFolder(place.rel);
  DiskSpace space = folder.ok() ? diskSpaceOf(folder->get()) : DiskSpace{};
  if (space.known || rules_.unknown_space_is_none) {
    rooms.push_back({space.free - rules_.reserve, WriteLimit::freeSpace});
  }
  return rooms;
}

std::optional<WriteRoom> WriteBudget::room(WritePlace place, int64_t replaced) const {
  std::optional<WriteRoom> tightest;
  for (const WriteRoom& room : rooms(place, replaced)) {
    if (!tightest || room.bytes < tightest->bytes) {
      tightest = room;
    }
  }
  return tightest;
}

std::optional<WriteLimit> WriteBudget::check(WritePlace place, int64_t bytes,
                                             int64_t replaced) const {
  for (const WriteRoom& room : rooms(place, replaced)) {
    // An exact fit passes. With a room of -20, a write that shrinks a file by 10 is refused (-10
    // is above -20), while one that shrinks it by 30 goes ahead. Nothing is counted here; the
    // caller reports growth through add().
    if (bytes - replaced > room.bytes) {
      return room.limit;
    }
  }
  return std::nullopt;
}

void writeJson(JsonWriter& w, const DiskInfo& disk) {
  w.beginObject();
  w.field("path", disk.path);
  if (!disk.paths.empty()) {
    w.field("paths", disk.paths);
  }
  w.field("mount_point", disk.mount_point);
  w.field("fs_type", disk.fs_type);
  w.field("total_bytes", disk.total_bytes);
  w.field("used_bytes", disk.used_bytes);
  w.field("free_bytes", disk.free_bytes);
  w.field("quota_bytes", disk.quota_bytes);
  w.endObject();
}

std::vector<DiskInfo> listStorageDisks() {
  struct DiskGroup {
    std::string key;
    std::string fs_type;
    std::string mount_point;
    bool main = false;
    std::set<std::string> rels;
  };
  std::string root = cleanPath(storageRoot());
  std::vector<MountEntry> mounts = systemMounts();

  const MountEntry* main_mount = nullptr;
  size_t main_length = 0;
  for (const MountEntry& mount : mounts) {
    std::string mount_point = cleanPath(mount.mount_point);
    if (relativeInside(root, mount_point) && (!main_mount || mount_point.size() > main_length)) {
      main_mount = &mount;
      main_length = mount_point.size();
    }
  }

  std::vector<DiskGroup> groups;  // in order of creation
  // The returned reference points into `groups`, and a later call may grow that vector and move
  // its elements, so use the reference before calling again.
  auto group_for = [&](const MountEntry& mount) -> DiskGroup& {
    std::string key = diskQuotaKey(mount.mount_point, mount.fs_type, mount.source);
    for (DiskGroup& group : groups) {
      if (group.key == key) {
        return group;
      }
    }
    groups.push_back(DiskGroup{key, mount.fs_type, cleanPath(mount.mount_point), false, {}});
    return groups.back();
  };
  if (main_mount != nullptr) {
    DiskGroup& group = group_for(*main_mount);
    group.main = true;
    group.fs_type = main_mount->fs_type;
    group.mount_point = cleanPath(main_mount->mount_point);
    group.rels.insert("");
  }
  for (const MountEntry& mount : mounts) {
    std::string mount_point = cleanPath(mount.mount_point);
    if (main_mount != nullptr && mount_point == cleanPath(main_mount->mount_point)) {
      continue;
    }
    if (relativeInside(root, mount_point)) {
      continue;  // encloses the storage root, like the volume's root
    }
    // Only mounts strictly below the root get this far, so `rel` is never empty. One device
    // mounted at "media" and "archive/old" ends up as a single group with both paths.
    std::optional<std::string> rel = relativeInside(mount_point, root);
    if (!rel) {
      continue;
    }
    group_for(mount).rels.insert(*rel);
  }
  // Without any usable mount the storage root stands in as the main disk, so the result is never
  // empty.
  if (groups.empty()) {
    groups.push_back(DiskGroup{"mount|" + root, "", root, true, {""}});
  }

  std::vector<DiskInfo> disks;
  for (const DiskGroup& group : groups) {
    DiskInfo disk;
    disk.key = group.key;
    disk.fs_type = group.fs_type;
    disk.mount_point = group.mount_point;
    // std::set orders by bytes, so "" comes first.
    disk.paths.assign(group.rels.begin(), group.rels.end());
    // The main disk keeps an empty path even if its device is mounted again deeper down. Other
    // disks take their shortest path, "media" rather than "archive/old", with byte order breaking
    // ties.
    if (!group.main && !disk.paths.empty()) {
      disk.path = *std::min_element(disk.paths.begin(), disk.paths.end(),
                                    [](const std::string& a, const std::string& b) {
                                      return a.size() != b.size() ? a.size() < b.size() : a < b;
                                    });
    }
    DiskSpace space = diskSpaceBytes(group.mount_point);
    disk.total_bytes = space.total;
    disk.free_bytes = space.free;
    disk.used_bytes = diskUsedBytes(group.mount_point);
    disk.quota_bytes = diskQuotaForKey(group.key);
    disks.push_back(std::move(disk));
  }
  // The main disk's empty path sorts before the others, which is what puts it first.
  std::stable_sort(disks.begin(), disks.end(),
                   [](const DiskInfo& a, const DiskInfo& b) { return a.path < b.path; });
  return disks;
}

}  // namespace zandel
