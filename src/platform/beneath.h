// Opening paths beneath a folder that is their root: the one way outside input reaches the file
// system.
//
// A RootDir is a folder opened once; every method takes a path relative to it ("" or "." for the
// folder itself, otherwise the cleanRel form: slash-separated, no empty, "." or ".." element)
// and resolves it without ever leaving the folder:
//   - kernel resolution (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): symbolic links
//     are followed as long as they stay beneath the root; an absolute link, a link or ".." that
//     climbs above the root, and /proc-style magic links are refused;
//   - the component walk, where openat2 is missing: one openat per element with O_NOFOLLOW, so
//     every symbolic link is refused, also one that would stay inside.
// Mount points beneath the root are crossed in both. A path that is refused (it leaves the root,
// or runs into a loop of links) is not there for the caller: it fails with ENOENT, as a missing
// entry does, in both resolutions. So every caller answers it as it answers a missing entry, and
// no answer tells a client where a planted link points or that one is there. Never EXDEV, whose
// text the cross-volume move recognises. A path holding a NUL byte fails with EINVAL before any
// system call: the C calls would stop at the NUL and judge a different path than the caller
// checked.
//
// Operations on an entry itself (make a folder, rename, remove, lstat) resolve its parent folder
// beneath the root and then act on the last name relative to that folder, so the last element
// is never followed: a link there is renamed, removed or reported as itself.
//
// Errors are Status/Result values whose text is "<operation> <name>: <system error text>", the
// form the routes answer with. <name> is nameOf(rel): the root's name joined with rel, where
// the name is the root's path unless the opener gave it another (withName). The roots that
// requests reach are named as their clients know them (relative to the owner's folder), so an
// error a route answers with never holds a path of the server; logs that need the place on disk
// add pathOf(rel) themselves. An error for a missing entry (ENOENT) carries errNotFound as its
// cause, one for lack of room (ENOSPC, EDQUOT) errDiskFull.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zandel {

// The cause of every error that means "no room left" (ENOSPC, EDQUOT).
extern const Error errDiskFull;
// The cause of every error that means "no such entry" (ENOENT).
extern const Error errNotFound;
// systemError(context, errno_value) with errDiskFull or errNotFound as its cause where the errno
// means that.
Error fileError(std::string_view context, int errno_value);
// The same (the name reads better where a write failed).
inline Error writeError(std::string_view context, int errno_value) {
  return fileError(context, errno_value);
}

// An owned file descriptor, closed on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a RootDir resolves its paths (see the file comment).
enum class Resolution { kernel, componentWalk };

// The resolution this system offers: kernel when openat2 works, else the component walk.
// Probed once per process.
Resolution defaultResolution();

// How rename treats an entry that already exists at the destination.
enum class Replace { yes, no };

// An entry's folder, opened for reading (usable with the *at calls, getdents, fsync and
// fstatvfs), and the entry's last name in it.
struct ParentAndName {
  Fd folder;
  std::string name;
};

// A folder that is the root of every path given to it. Holds one O_PATH descriptor; any thread
// may use one RootDir at once. Move-only.
class RootDir {
 public:
  // Opens the folder at `path` (an absolute path from the configuration or built from checked
  // parts, which is followed as given) as a root.
  static Result<RootDir> open(const std::string& path, Resolution resolution = defaultResolution());
  // The folder `rel` beneath this root as a root of its own, with the same resolution: paths
  // given to it can then not leave `rel` either. Its name is nameOf(rel).
  [[nodiscard]] Result<RootDir> openSub(std::string_view rel) const;
  // The same root under another name for its errors ("" names it by the paths below it alone).
  [[nodiscard]] RootDir withName(std::string name) && {
    name_ = std::move(name);
    return std::move(*this);
  }

  RootDir(RootDir&&) noexcept = default;
  RootDir& operator=(RootDir&&) noexcept = default;

  // The root's path as it was opened, for messages, logs and the mount-table lookups; never
  // opened again.
  [[nodiscard]] const std::string& path() const { return path_; }
  // path() joined with `rel`.
  [[nodiscard]] std::string pathOf(std::string_view rel) const;
  // What errors call `rel`: the root's name joined with `rel` ("." for an unnamed root itself).
  [[nodiscard]] std::string nameOf(std::string_view rel) const;
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] Resolution resolution() const { return resolution_; }

  // open(2) of `rel` with `flags` (O_CLOEXEC is added; `mode` counts with O_CREAT only). The
  // last element is followed (beneath the root) unless `flags` holds O_NOFOLLOW.
  [[nodiscard]] Result<Fd> open(std::string_view rel, int flags, mode_t mode = 0) const;
  // stat(2): a last element that is a link is followed (beneath the root).
  [[nodiscard]] Result<struct stat> stat(std::string_view rel) const;
  // lstat(2): a last element that is a link is described as itself.
  [[nodiscard]] Result<struct stat> lstat(std::string_view rel) const;
  // Whether anything (a link counts as itself) exists at `rel`.
  [[nodiscard]] bool existsNoFollow(std::string_view rel) const;
  // The folder holding `rel`, opened, and the last name of `rel`. `rel` must name an entry
  // below the root (not the root itself): EINVAL otherwise.
  [[nodiscard]] Result<ParentAndName> openParent(std::string_view rel) const;
  // The folder `rel` if it exists, else its nearest existing ancestor (the root at worst),
  // opened for reading. For free-space questions about a place that need not exist yet.
  [[nodiscard]] Result<Fd> openNearestFolder(std::string_view rel) const;

  // Makes the folder `rel` and the missing ones above it, mode 0755 (before the umask). An
  // existing folder is fine (also through a link that stays inside); a file in the way is
  // ENOTDIR, a link that is refused ENOENT.
  [[nodiscard]] Status makeFolders(std::string_view rel) const;
  // Renames the entry `from` to `to` beneath `to_root` (which may be this root). Neither last
  // element is followed. With Replace::no an existing destination fails with EEXIST.
  [[nodiscard]] Status rename(std::string_view from, const RootDir& to_root, std::string_view to,
                              Replace replace) const;
  // Removes one file, link or empty folder.
  [[nodiscard]] Status remove(std::string_view rel) const;
  // Removes the entry `rel` with everything below it, walking by descriptors: links are removed,
  // never followed; a missing entry is no error. Mount points below are left alone, with their
  // content: the folders above them stay too, and the removal fails with EBUSY.
  [[nodiscard]] Status removeTree(std::string_view rel) const;
  // The same, but a mount point left alone is no error: its path is appended to `preserved`.
  [[nodiscard]] Status removeTree(std::string_view rel, std::vector<std::string>& preserved) const;
  // The names in the folder `rel`, sorted by bytes, without "." and "..".
  [[nodiscard]] Result<std::vector<std::string>> readFolderNames(std::string_view rel) const;

 private:
  RootDir(Fd fd, std::string path, std::string name, Resolution resolution)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        name_(std::move(name)),
        resolution_(resolution) {}
  // The descriptor of `rel` opened with `flags`, or -errno.
  [[nodiscard]] int openRaw(std::string_view rel, int flags, mode_t mode) const;

  Fd fd_;
  std::string path_;
  std::string name_;
  Resolution resolution_ = Resolution::kernel;
};

// The names of the open folder `folder_fd` (not closed), sorted by bytes, without "." and "..";
// `path` names the folder in errors.
Result<std::vector<std::string>> readFolderNamesAt(int folder_fd, const std::string& path);

// How a replacement is made durable when it is committed.
enum class Durability {
  // The data reaches the disk when the system writes its cache back; a power cut soon after the
  // answer may lose the file (or leave the old one).
  cached,
  // The file is flushed before the rename and the folder after it: once commit() returns, the
  // new content survives a power cut.
  synced,
};

// Whether `name` is one of the temporary names a ReplacementFile writes under. These names hold
// a colon, which validateFilename refuses, so no request can make or address such an entry;
// listings and usage figures leave them out.
bool isReplacementTempName(std::string_view name);
// When this process started (its first use of this file's code at the latest): a temporary file
// last changed before then belongs to a write that no longer runs.
time_t processStartTime();

// A file written beside a target under a temporary name and renamed over it only by commit(),
// so a write that fails or is abandoned leaves any earlier file (or link) at the target as it
// was and no partial file anywhere. Without commit() the temporary file is removed.
class ReplacementFile {
 public:
  // The file for the target `rel` beneath `root`, in the target's folder (resolved beneath the
  // root) under the temporary name ".zandel-<tag>:XXXXXX" (`tag`: lower-case letters). Mode
  // 0644. Errors name the target as root.nameOf(rel).
  static Result<ReplacementFile> create(const RootDir& root, std::string_view rel,
                                        std::string_view tag);
  // The same in the target's folder opened already; `target_name` names the target in errors.
  static Result<ReplacementFile> create(ParentAndName parent, std::string target_name,
                                        std::string_view tag);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Writes all of `data`; errors name the target.
  Status write(std::string_view data);
  // The open temporary file, for copies inside the kernel; write errors there are the caller's.
  [[nodiscard]] int fd() const { return file_.get(); }
  // Closes the file and renames it over the target; afterwards the object owns nothing.
  Status commit(Durability durability);
  // The temporary file named as the target is (its folder so named, and the temporary name).
  [[nodiscard]] const std::string& tempPath() const { return temp_path_; }

 private:
  ReplacementFile(Fd folder, std::string name, std::string temp_name, std::string target_name,
                  std::string temp_path, Fd file)
      : folder_(std::move(folder)),
        name_(std::move(name)),
        temp_name_(std::move(temp_name)),
        target_name_(std::move(target_name)),
        temp_path_(std::move(temp_path)),
        file_(std::move(file)) {}

  Fd folder_;
  std::string name_;
  std::string temp_name_;  // "" once committed or moved from
  std::string target_name_;
  std::string temp_path_;
  Fd file_;
};

}  // namespace zandel
