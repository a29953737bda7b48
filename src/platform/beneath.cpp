#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>

#include "platform/path_clean.h"
#include "platform/tree_walk.h"

namespace zandel {

const Error errDiskFull = Error::sentinel("no space left on device");
const Error errNotFound = Error::sentinel("no such file or directory");

Error fileError(std::string_view context, int errno_value) {
  Error error = systemError(context, errno_value);
  if (errno_value == ENOSPC || errno_value == EDQUOT) {
    return withCause(error.message(), errDiskFull).withCode(error.code());
  }
  if (errno_value == ENOENT) {
    return withCause(error.message(), errNotFound).withCode(error.code());
  }
  return error;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

namespace {

// What a refused path fails with: the entry is not there for the caller (see the header).
constexpr int kRefused = ENOENT;

const time_t kProcessStart = ::time(nullptr);

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

int openat2Call(int folder_fd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  // openat2 refuses a mode without O_CREAT or O_TMPFILE.
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced with a ".." in the path; the kernel asks to try again.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, folder_fd, path, &how, sizeof how);
    if (fd >= 0) {
      return static_cast<int>(fd);
    }
    int error = errno;
    if (error == EINTR || (error == EAGAIN && attempt < 16)) {
      continue;
    }
    // EXDEV: the path leaves the root; ELOOP: a magic link, a loop, or a last element that is
    // a link while O_NOFOLLOW was asked for.
    return -(error == EXDEV || error == ELOOP ? kRefused : error);
  }
}

bool kernelResolves() {
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    return false;
  }
  int fd = openat2Call(root, ".", O_PATH, 0);
  ::close(root);
  if (fd < 0) {
    return false;  // ENOSYS, or a system-call filter that refuses it
  }
  ::close(fd);
  return true;
}

// The errno of a failed component open, with a link in the way reported as refused.
int refusedIfLink(int folder_fd, const std::string& name, int error) {
  if (error == ENOTDIR || error == ELOOP) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      return kRefused;
    }
  }
  return error;
}

// The component walk: every element opened relative to the one before with O_NOFOLLOW.
int walkOpen(int root_fd, std::string_view rel, int flags, mode_t mode) {
  std::string clean = lexicallyClean(rel);
  if (clean.front() == '/' || clean == ".." || clean.starts_with("../")) {
    return -kRefused;
  }
  if (clean == ".") {
    int fd = ::openat(root_fd, ".", flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
  }
  Fd current;
  int at = root_fd;
  size_t start = 0;
  for (size_t slash = clean.find('/'); slash != std::string::npos; slash = clean.find('/', start)) {
    std::string name = clean.substr(start, slash - start);
    int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      return -refusedIfLink(at, name, errno);
    }
    current.reset(next);
    at = next;
    start = slash + 1;
  }
  std::string last = clean.substr(start);
  int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return -refusedIfLink(at, last, errno);
  }
  // With O_PATH, O_NOFOLLOW opens a link itself; unless the caller asked for that, a link is
  // refused like any other.
  if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
      ::close(fd);
      return -kRefused;
    }
  }
  return fd;
}

// `rel` split into the folder part ("" for the root) and the last name.
std::pair<std::string_view, std::string_view> splitLast(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    return {std::string_view(), rel};
  }
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

bool isMountPoint(int folder_fd, const std::string& name, const struct stat& info) {
  struct statx extended {};
  if (::statx(folder_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &extended) == 0 &&
      (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat folder {};
  return ::fstat(folder_fd, &folder) == 0 && folder.st_dev != info.st_dev;
}

// Removes what a tree walk meets, bottom-up; mount points are left with their content.
class RemovalVisitor final : public TreeVisitor {
 public:
  // The tree's top is at `path` and errors call it `name`; `preserved` gets paths.
  RemovalVisitor(std::string path, std::string name, std::vector<std::string>& preserved)
      : path_(std::move(path)), name_(std::move(name)), preserved_(preserved) {}

  Result<Descend> visit(int folder_fd, const std::string& name, const std::string& rel,
                        const struct stat& info) override {
    if (!S_ISDIR(info.st_mode)) {
      if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return fileError("remove " + nameOf(rel), errno);
      }
      return Descend::no;
    }
    if (isMountPoint(folder_fd, name, info)) {
      preserved_.push_back(path_ + "/" + rel);
      return Descend::no;
    }
    return Descend::yes;
  }

  Status leave(int folder_fd, const std::string& name, const std::string& rel) override {
    if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        !keptMount(errno)) {
      return fileError("remove " + nameOf(rel), errno);
    }
    return okStatus();
  }

  Status unreadable(const std::string& rel, std::string_view operation, int error) override {
    return fileError(std::string(operation) + " " + nameOf(rel), error);
  }

  // Whether a folder that would not go holds a mount point left alone.
  [[nodiscard]] bool keptMount(int error) const {
    return (error == ENOTEMPTY || error == EEXIST) && preserved_.size() > preserved_before_;
  }

 private:
  [[nodiscard]] std::string nameOf(const std::string& rel) const { return name_ + "/" + rel; }

  std::string path_;
  std::string name_;
  std::vector<std::string>& preserved_;
  size_t preserved_before_ = preserved_.size();
};

// Removes the entry `name` of the open folder `folder_fd`, which lies at `path` and which
// errors call `error_name`.
Status removeEntryTree(int folder_fd, const std::string& name, const std::string& path,
                       const std::string& error_name, std::vector<std::string>& preserved) {
  struct stat info {};
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? okStatus() : fileError("lstat " + error_name, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fileError("remove " + error_name, errno);
    }
    return okStatus();
  }
  if (isMountPoint(folder_fd, name, info)) {
    preserved.push_back(path);
    return okStatus();
  }
  int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fileError("open " + error_name, errno);
  }
  RemovalVisitor visitor(path, error_name, preserved);
  RETURN_IF_ERROR(walkTree(Fd(fd), visitor));
  if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
      !visitor.keptMount(errno)) {
    return fileError("remove " + error_name, errno);
  }
  return okStatus();
}

// A generator per thread for temporary names, seeded once from the system's random source: a
// clash costs only another attempt (O_EXCL), so names need not be unpredictable, just varied.
std::mt19937_64& nameRandom() {
  thread_local std::mt19937_64 generator = [] {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<uint64_t>(::time(nullptr)) ^ (static_cast<uint64_t>(::gettid()) << 32);
    }
    return std::mt19937_64(seed);
  }();
  return generator;
}

// The process's umask, read once from /proc (umask(2) can only read it by changing it); all
// bits set when it cannot be read, so that callers take the safe path.
mode_t processUmask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Umask:")) {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      }
    }
    return static_cast<mode_t>(0777);
  }();
  return mask;
}

char randomNameCharacter(unsigned char byte) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kAlphabet[byte % kAlphabet.size()];
}

// `rel` below the folder called `folder` ("" for a folder known by the names below it alone).
std::string joinName(const std::string& folder, std::string_view rel) {
  if (rel.empty() || rel == ".") {
    return folder;
  }
  std::string name = folder;
  if (!name.empty() && name.back() != '/') {
    name += '/';
  }
  name += rel;
  return name;
}

}  // namespace

Resolution defaultResolution() {
  static const Resolution resolution =
      kernelResolves() ? Resolution::kernel : Resolution::componentWalk;
  return resolution;
}

Result<RootDir> RootDir::open(const std::string& path, Resolution resolution) {
  if (path.empty() || holdsNul(path)) {
    return fileError("open " + path, EINVAL);
  }
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fileError("open " + path, errno);
  }
  std::string clean = lexicallyClean(path);
  return RootDir(Fd(fd), clean, clean, resolution);
}

Result<RootDir> RootDir::openSub(std::string_view rel) const {
  int fd = openRaw(rel, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) {
    return fileError("open " + nameOf(rel), -fd);
  }
  return RootDir(Fd(fd), pathOf(rel), joinName(name_, rel), resolution_);
}

std::string RootDir::pathOf(std::string_view rel) const { return joinName(path_, rel); }

std::string RootDir::nameOf(std::string_view rel) const {
  std::string name = joinName(name_, rel);
  return name.empty() ? std::string(".") : name;
}

int RootDir::openRaw(std::string_view rel, int flags, mode_t mode) const {
  if (holdsNul(rel)) {
    return -EINVAL;
  }
  if (resolution_ == Resolution::componentWalk) {
    return walkOpen(fd_.get(), rel, flags, mode);
  }
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  return openat2Call(fd_.get(), path.c_str(), flags, mode);
}

Result<Fd> RootDir::open(std::string_view rel, int flags, mode_t mode) const {
  int fd = openRaw(rel, flags, mode);
  if (fd < 0) {
    return fileError("open " + nameOf(rel), -fd);
  }
  return Fd(fd);
}

Result<struct stat> RootDir::stat(std::string_view rel) const {
  int fd = openRaw(rel, O_PATH, 0);
  if (fd < 0) {
    return fileError("stat " + nameOf(rel), -fd);
  }
  Fd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fileError("stat " + nameOf(rel), errno);
  }
  return info;
}

Result<struct stat> RootDir::lstat(std::string_view rel) const {
  int fd = openRaw(rel, O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) {
    return fileError("lstat " + nameOf(rel), -fd);
  }
  Fd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fileError("lstat " + nameOf(rel), errno);
  }
  return info;
}

bool RootDir::existsNoFollow(std::string_view rel) const { return lstat(rel).ok(); }

Result<ParentAndName> RootDir::openParent(std::string_view rel) const {
  auto [folder, name] = splitLast(rel);
  if (name.empty() || name == "." || name == ".." || holdsNul(rel)) {
    return fileError("open " + nameOf(rel), EINVAL);
  }
  int fd = openRaw(folder, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    return fileError("open " + nameOf(folder), -fd);
  }
  return ParentAndName{Fd(fd), std::string(name)};
}

Result<Fd> RootDir::openNearestFolder(std::string_view rel) const {
  std::string_view at = rel;
  for (;;) {
    int fd = openRaw(at, O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0) {
      return Fd(fd);
    }
    if ((-fd != ENOENT && -fd != ENOTDIR) || at.empty()) {
      return fileError("open " + nameOf(at), -fd);
    }
    at = splitLast(at).first;
  }
}

Status RootDir::makeFolders(std::string_view rel) const {
  if (holdsNul(rel)) {
    return fileError("mkdir " + nameOf(rel), EINVAL);
  }
  std::string clean = lexicallyClean(rel);
  if (clean == ".") {
    return okStatus();
  }
  if (clean.front() == '/' || clean == ".." || clean.starts_with("../")) {
    return fileError("mkdir " + nameOf(rel), kRefused);
  }
  // The ends of the elements: clean.substr(0, ends[i]) is the path of the first i + 1 of them.
  std::vector<size_t> ends;
  for (size_t slash = clean.find('/'); slash != std::string::npos;
       slash = clean.find('/', slash + 1)) {
    ends.push_back(slash);
  }
  ends.push_back(clean.size());
  auto prefix = [&](size_t count) {
    return count == 0 ? std::string_view() : std::string_view(clean).substr(0, ends[count - 1]);
  };
  // From the end backwards to the deepest folder that exists: usually the whole path exists, or
  // only its last element is missing.
  size_t existing = ends.size();
  Fd folder;
  for (;; --existing) {
    int fd = openRaw(prefix(existing), O_PATH | O_DIRECTORY, 0);
    if (fd >= 0) {
      folder.reset(fd);
      break;
    }
    if (-fd != ENOENT || existing == 0) {
      return fileError("mkdir " + nameOf(prefix(existing)), -fd);
    }
  }
  for (size_t count = existing + 1; count <= ends.size(); ++count) {
    size_t begin = count == 1 ? 0 : ends[count - 2] + 1;
    std::string name = clean.substr(begin, ends[count - 1] - begin);
    int fd = -1;
    if (::mkdirat(folder.get(), name.c_str(), 0755) == 0) {
      // Just made; O_NOFOLLOW refuses a link swapped in since.
      fd = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      fd = fd >= 0 ? fd : -errno;
    } else if (errno == EEXIST) {
      fd = openRaw(prefix(count), O_PATH | O_DIRECTORY, 0);
    } else {
      return fileError("mkdir " + nameOf(prefix(count)), errno);
    }
    if (fd < 0) {
      return fileError("mkdir " + nameOf(prefix(count)), -fd);
    }
    folder.reset(fd);
  }
  return okStatus();
}

Status RootDir::rename(std::string_view from, const RootDir& to_root, std::string_view to,
                       Replace replace) const {
  auto context = [&] { return "rename " + nameOf(from) + " " + to_root.nameOf(to); };
  auto source = openParent(from);
  if (!source.ok()) {
    return wrapError(context(), std::move(source).error());
  }
  auto destination = to_root.openParent(to);
  if (!destination.ok()) {
    return wrapError(context(), std::move(destination).error());
  }
  int source_fd = source->folder.get();
  int destination_fd = destination->folder.get();
  const char* source_name = source->name.c_str();
  const char* destination_name = destination->name.c_str();
  if (replace == Replace::yes) {
    if (::renameat(source_fd, source_name, destination_fd, destination_name) != 0) {
      return fileError(context(), errno);
    }
    return okStatus();
  }
  if (::renameat2(source_fd, source_name, destination_fd, destination_name, RENAME_NOREPLACE) ==
      0) {
    return okStatus();
  }
  if (errno != EINVAL) {
    return fileError(context(), errno);
  }
  // A file system without RENAME_NOREPLACE: look first, then rename.
  struct stat info {};
  if (::fstatat(destination_fd, destination_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return fileError(context(), EEXIST);
  }
  if (::renameat(source_fd, source_name, destination_fd, destination_name) != 0) {
    return fileError(context(), errno);
  }
  return okStatus();
}

Status RootDir::remove(std::string_view rel) const {
  ASSIGN_OR_RETURN(ParentAndName parent, openParent(rel));
  int folder = parent.folder.get();
  if (::unlinkat(folder, parent.name.c_str(), 0) == 0) {
    return okStatus();
  }
  if (errno == EISDIR && ::unlinkat(folder, parent.name.c_str(), AT_REMOVEDIR) == 0) {
    return okStatus();
  }
  return fileError("remove " + nameOf(rel), errno);
}

Status RootDir::removeTree(std::string_view rel) const {
  std::vector<std::string> preserved;
  RETURN_IF_ERROR(removeTree(rel, preserved));
  if (!preserved.empty()) {
    // Named as errors name paths: the kept mount lies at or below `rel`.
    std::string top = pathOf(rel);
    std::string_view kept = preserved.front();
    std::string_view below = kept.starts_with(top) ? kept.substr(top.size()) : std::string_view();
    return fileError("remove " + nameOf(rel) + std::string(below), EBUSY);
  }
  return okStatus();
}

Status RootDir::removeTree(std::string_view rel, std::vector<std::string>& preserved) const {
  auto [folder, name] = splitLast(rel);
  if (name.empty() || name == "." || name == ".." || holdsNul(rel)) {
    return fileError("remove " + nameOf(rel), EINVAL);
  }
  int fd = openRaw(folder, O_RDONLY | O_DIRECTORY, 0);
  if (fd == -ENOENT || fd == -ENOTDIR) {
    return okStatus();  // nothing above it, so nothing there
  }
  if (fd < 0) {
    return fileError("open " + nameOf(folder), -fd);
  }
  Fd parent(fd);
  return removeEntryTree(fd, std::string(name), pathOf(rel), nameOf(rel), preserved);
}

Result<std::vector<std::string>> RootDir::readFolderNames(std::string_view rel) const {
  ASSIGN_OR_RETURN(Fd folder, open(rel, O_RDONLY | O_DIRECTORY));
  return readFolderNamesAt(folder.get(), nameOf(rel));
}

Result<std::vector<std::string>> readFolderNamesAt(int folder_fd, const std::string& path) {
  std::vector<std::string> names;
  if (int error = listFolderNames(folder_fd, names); error != 0) {
    return fileError("readdirent " + path, error);
  }
  return names;
}

bool isReplacementTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".zandel-";
  constexpr size_t kRandomCharacters = 6;
  if (!name.starts_with(kPrefix)) {
    return false;
  }
  name.remove_prefix(kPrefix.size());
  size_t colon = name.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      name.size() - colon - 1 != kRandomCharacters) {
    return false;
  }
  auto is_tag = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_random = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  std::string_view tag = name.substr(0, colon);
  std::string_view random = name.substr(colon + 1);
  return std::all_of(tag.begin(), tag.end(), is_tag) &&
         std::all_of(random.begin(), random.end(), is_random);
}

time_t processStartTime() { return kProcessStart; }

Result<ReplacementFile> ReplacementFile::create(const RootDir& root, std::string_view rel,
                                                std::string_view tag) {
  ASSIGN_OR_RETURN(ParentAndName parent, root.openParent(rel));
  return create(std::move(parent), root.nameOf(rel), tag);
}

Result<ReplacementFile> ReplacementFile::create(ParentAndName parent, std::string target_name,
                                                std::string_view tag) {
  // Volumes that hold Windows names (vfat, exFAT, NTFS) refuse the colon: there the temporary
  // name takes a "-" instead, and such a file is listed and counted like any other.
  char separator = ':';
  for (int attempt = 0;; ++attempt) {
    std::string temp_name = ".zandel-" + std::string(tag) + separator;
    uint64_t random = nameRandom()();
    for (int i = 0; i < 6; ++i, random >>= 8) {
      temp_name += randomNameCharacter(static_cast<unsigned char>(random));
    }
    int fd = ::openat(parent.folder.get(), temp_name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) {
        continue;
      }
      if (errno == EINVAL && separator == ':') {
        separator = '-';
        continue;
      }
      return fileError("open " + target_name, errno);
    }
    Fd file(fd);
    // The mode of every new file, whatever the umask; one call fewer where it keeps 0644.
    if ((processUmask() & 0644) != 0 && ::fchmod(fd, 0644) != 0) {
      Error error = fileError("open " + target_name, errno);
      ::unlinkat(parent.folder.get(), temp_name.c_str(), 0);
      return error;
    }
    auto [folder, name] = splitLast(target_name);
    std::string temp_path = folder.empty() ? temp_name : std::string(folder) + "/" + temp_name;
    return ReplacementFile(std::move(parent.folder), std::move(parent.name), std::move(temp_name),
                           std::move(target_name), std::move(temp_path), std::move(file));
  }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temp_name_(std::move(other.temp_name_)),
      target_name_(std::move(other.target_name_)),
      temp_path_(std::move(other.temp_path_)),
      file_(std::move(other.file_)) {
  other.temp_name_.clear();
}

ReplacementFile::~ReplacementFile() {
  file_.reset();
  if (!temp_name_.empty()) {
    ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
  }
}

Status ReplacementFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(file_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fileError("write " + target_name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

Status ReplacementFile::commit(Durability durability) {
  if (durability == Durability::synced && ::fsync(file_.get()) != 0) {
    return fileError("sync " + target_name_, errno);
  }
  if (::close(file_.release()) != 0) {
    return fileError("close " + target_name_, errno);
  }
  if (::renameat(folder_.get(), temp_name_.c_str(), folder_.get(), name_.c_str()) != 0) {
    return fileError("rename " + target_name_, errno);
  }
  temp_name_.clear();
  // The rename itself is only durable once the folder is.
  if (durability == Durability::synced && ::fsync(folder_.get()) != 0) {
    return fileError("sync " + target_name_, errno);
  }
  return okStatus();
}

}  // namespace zandel
