// The shared folder on Windows. Windows has no "open beneath" call, so confinement is checked
// on the handle itself: every file or folder is opened first (which follows symbolic links and
// junctions) and the handle's final path (GetFinalPathNameByHandleW) must lie inside the root's
// final path, or the handle is closed and the request refused. Reads and writes then go through
// that same handle, so a link swapped in after the check cannot redirect them. Changes to a
// name (create, remove, rename) check the parent folder the same way; tree walks never enter a
// reparse point.
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "sandbox.h"
#include "win_text.h"

namespace zda {

namespace {

using zandel::Error;
using zandel::Result;
using zandel::Status;

// Owns one Win32 handle. A handle has one owner at a time: copying is deleted, and a moved-from
// object holds INVALID_HANDLE_VALUE, so CloseHandle runs once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  // Swapping hands the old handle to the other object, whose destructor closes it. Self-assignment
  // changes nothing.
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) {
      CloseHandle(handle_);
    }
  }
  // Both values mean "no handle" because Win32 is not uniform: CreateFileW fails with
  // INVALID_HANDLE_VALUE, other calls with null.
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Turns a Win32 error code into text for a message. The system allocates the buffer, so it is
// released with LocalFree; if the code has no text, the pointer stays null and the number is shown
// instead, as in "error 1234".
std::string lastErrorText(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text != nullptr ? narrow(text) : "error " + std::to_string(code);
  LocalFree(text);
  // System messages end in a full stop and a line break, which would break up the longer message
  // this text is put into.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

// Only ERROR_NOT_SAME_DEVICE gets an error code, cross_device_link, so that a caller can tell a
// move between volumes from other failures without reading the text.
Error winError(const SandboxPath& path, DWORD code) {
  Error error(joinSandboxPath(path) + ": " + lastErrorText(code));
  if (code == ERROR_NOT_SAME_DEVICE) {
    return std::move(error).withCode(std::make_error_code(std::errc::cross_device_link));
  }
  return error;
}

Error outside(const SandboxPath& path) {
  return Error(joinSandboxPath(path) + ": path leads outside the shared folder");
}

std::wstring lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return text;
}

// The handle's path after every link and junction, lower-cased for comparison.
std::wstring finalPathOf(HANDLE handle) {
  // On success the call returns the length without the terminator, which is below the buffer size.
  // A larger or equal value means the buffer was too small: a path of 600 characters fails with
  // 512, the buffer grows past 600, and the second call succeeds.
  std::wstring buffer(512, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // An empty result stands for failure. insideRoot refuses it, because the root's own final path
    // is never empty, so a handle whose path can't be read is treated as outside.
    if (n == 0) {
      return {};
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return lower(buffer);
    }
    buffer.resize(n + 1);
  }
}

// FILETIME counts steps of 100 nanoseconds from 1601. Dividing by 10,000,000 gives whole seconds,
// and subtracting the 11,644,473,600 seconds between 1601 and 1970 gives Unix time:
// 116444736000000000 becomes 0. The subtraction is done signed, so earlier dates come out
// negative.
int64_t unixSeconds(FILETIME time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<int64_t>(value.QuadPart / 10000000ULL) - 11644473600LL;
}

class WinFile : public ReadableFile {
 public:
  explicit WinFile(Handle handle) : handle_(std::move(handle)) {}
  Result<size_t> read(char* buffer, size_t capacity) override {
    DWORD n = 0;
    // ReadFile takes a 32-bit count. Without the cap, a capacity of exactly 4 GiB would be cast to
    // 0 and the read would look like the end of the file. A short read is normal for callers; 0
    // for a nonzero capacity means the end.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(capacity, 1u << 30));
    if (!ReadFile(handle_.get(), buffer, want, &n, nullptr)) {
      return Error("read: " + lastErrorText(GetLastError()));
    }
    return static_cast<size_t>(n);
  }

 private:
  Handle handle_;
};

// Lets others read, write, rename or delete a file while a handle here is open. Without
// FILE_SHARE_DELETE, a download in progress would block removing or renaming its file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WinSandbox : public Sandbox {
 public:
  WinSandbox(std::wstring root, std::wstring root_final, std::string root_text)
      : root_(std::move(root)),
        root_final_(std::move(root_final)),
        root_text_(std::move(root_text)) {}

  [[nodiscard]] std::string rootPath() const override { return root_text_; }

  Result<FileStat> stat(const SandboxPath& path) override {
    // openChecked follows links, so the attributes, size and time are those of the target. list
    // relies on this for its link entries.
    ASSIGN_OR_RETURN(Handle handle, openChecked(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) {
      return winError(path, GetLastError());
    }
    FileStat out;
    out.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The size arrives in two 32-bit halves: high 1 and low 5 make 4294967301. Widening before the
    // shift keeps the high half from being lost.
    out.size = out.is_dir ? 0
                          : static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                                 info.nFileSizeLow);
    out.mod_time = unixSeconds(info.ftLastWriteTime);
    return out;
  }

  Result<std::vector<DirEntry>> list(const SandboxPath& path) override {
    // stat does the confinement check for the folder before its names are searched, and also gives
    // a clear error when the path is a file.
    ASSIGN_OR_RETURN(FileStat folder, stat(path));
    if (!folder.is_dir) {
      return Error(joinSandboxPath(path) + ": not a folder");
    }
    std::vector<DirEntry> entries;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW((fullPath(path) + L"\\*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      return winError(path, GetLastError());
    }
    // One path with a spare last name is reused for every entry; only that last name changes in
    // the loop.
    SandboxPath child = path;
    child.emplace_back();
    do {
      const std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") {
        // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on to
        // the next entry.
        continue;
      }
      child.back() = narrow(name);
      // The search data describes the link itself, not what it points to. stat opens the target
      // and checks it; links that lead outside or nowhere are left out of the listing instead of
      // failing it.
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        auto target = stat(child);
        if (target.ok()) {
          entries.push_back({child.back(), *target});
        }
        continue;
      }
      FileStat st;
      st.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      st.size = st.is_dir ? 0
                          : static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                                 data.nFileSizeLow);
      st.mod_time = unixSeconds(data.ftLastWriteTime);
      entries.push_back({child.back(), st});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Status makeDirs(const SandboxPath& path) override {
    // Creates one level at a time, so a/b/c is handled as a, a/b and a/b/c, each checked before
    // the next is made beneath it. An empty path makes no pass and succeeds, since the root
    // already exists.
    for (size_t depth = 1; depth <= path.size(); ++depth) {
      const SandboxPath prefix(path.begin(), path.begin() + static_cast<ptrdiff_t>(depth));
      RETURN_IF_ERROR(checkParent(prefix));
      if (!CreateDirectoryW(fullPath(prefix).c_str(), nullptr) &&
          GetLastError() != ERROR_ALREADY_EXISTS) {
        return winError(prefix, GetLastError());
      }
      // ERROR_ALREADY_EXISTS is also given when a file has that name, so what is there must be
      // shown to be a folder inside the root.
      ASSIGN_OR_RETURN(FileStat st, stat(prefix));
      if (!st.is_dir) {
        return Error(joinSandboxPath(prefix) + ": not a folder");
      }
    }
    return zandel::okStatus();
  }

  Status writeAt(const SandboxPath& path, int64_t offset, std::string_view bytes) override {
    if (path.empty()) {
      return Error("the shared folder itself is not a file");
    }
    RETURN_IF_ERROR(checkParent(path));
    // OPEN_ALWAYS rather than CREATE_ALWAYS: the file is cut only after the handle was checked.
    ASSIGN_OR_RETURN(Handle handle, openChecked(path, GENERIC_WRITE, OPEN_ALWAYS));
    LARGE_INTEGER position;
    position.QuadPart = offset;
    // SetEndOfFile cuts at the current position, so the pointer must be moved first. A write at
    // offset 0 starts the file afresh, even with no bytes; a write at 4096, say, keeps what is
    // there, so a file sent in pieces must begin with the piece at 0.
    if (!SetFilePointerEx(handle.get(), position, nullptr, FILE_BEGIN) ||
        (offset == 0 && !SetEndOfFile(handle.get()))) {
      return winError(path, GetLastError());
    }
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD n = 0;
      // Capped for the same reason as in WinFile::read. WriteFile moves the file pointer itself,
      // so the next piece continues where this one ended.
      const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
      if (!WriteFile(handle.get(), bytes.data() + done, want, &n, nullptr)) {
        return winError(path, GetLastError());
      }
      done += n;
    }
    return zandel::okStatus();
  }

  Status remove(const SandboxPath& path) override {
    if (path.empty()) {
      return Error("the shared folder itself cannot be removed");
    }
    RETURN_IF_ERROR(checkParent(path));
    return removeTree(fullPath(path), path);
  }

  Status rename(const SandboxPath& from, const SandboxPath& to) override {
    if (from.empty() || to.empty()) {
      return Error("the shared folder itself cannot be renamed");
    }
    // Only the parents are checked, because the rename changes names in those two folders and does
    // not open what the name refers to.
    RETURN_IF_ERROR(checkParent(from));
    RETURN_IF_ERROR(checkParent(to));
    // Without MOVEFILE_REPLACE_EXISTING an existing target is refused; without
    // MOVEFILE_COPY_ALLOWED another volume gives ERROR_NOT_SAME_DEVICE.
    if (!MoveFileExW(fullPath(from).c_str(), fullPath(to).c_str(), 0)) {
      const DWORD code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        return Error(joinSandboxPath(to) + ": already exists");
      }
      return winError(from, code);
    }
    return zandel::okStatus();
  }

  Status copy(const SandboxPath& from, const SandboxPath& to) override {
    if (to.empty()) {
      return Error("the shared folder itself cannot be replaced");
    }
    // stat follows links, so a source that resolves outside the root is refused here, before
    // anything is created.
    ASSIGN_OR_RETURN(FileStat source, stat(from));
    RETURN_IF_ERROR(checkParent(to));
    if (!source.is_dir) {
      // TRUE makes the copy fail if the target exists, so nothing is overwritten.
      if (!CopyFileW(fullPath(from).c_str(), fullPath(to).c_str(), TRUE)) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_EXISTS ? Error(joinSandboxPath(to) + ": already exists")
                                         : winError(to, code);
      }
      return zandel::okStatus();
    }
    return copyTree(fullPath(from), fullPath(to), to);
  }

  Result<std::unique_ptr<ReadableFile>> openRead(const SandboxPath& path, int64_t offset) override {
    ASSIGN_OR_RETURN(Handle handle, openChecked(path, GENERIC_READ, OPEN_EXISTING));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) {
      return winError(path, GetLastError());
    }
    // openChecked can open folders as well as files, so a folder has to be refused here.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Error(joinSandboxPath(path) + ": not a file");
    }
    LARGE_INTEGER position;
    position.QuadPart = offset;
    // A position past the end is accepted, and the first read then returns 0. A negative one makes
    // the call fail.
    if (!SetFilePointerEx(handle.get(), position, nullptr, FILE_BEGIN)) {
      return winError(path, GetLastError());
    }
    return std::unique_ptr<ReadableFile>(std::make_unique<WinFile>(std::move(handle)));
  }

  Result<SpaceInfo> space() override {
    ULARGE_INTEGER free_bytes{}, total_bytes{};
    // The first figure is what the calling user may still use, which a quota can make smaller than
    // the free space of the volume.
    if (!GetDiskFreeSpaceExW(root_.c_str(), &free_bytes, &total_bytes, nullptr)) {
      return Error("free space: " + lastErrorText(GetLastError()));
    }
    return SpaceInfo{free_bytes.QuadPart, total_bytes.QuadPart};
  }

 private:
  // Builds the path to open from the root as configured, not from its final path. An empty path
  // gives the root itself.
  [[nodiscard]] std::wstring fullPath(const SandboxPath& path) const {
    std::wstring out = root_;
    for (const auto& name : path) {
      out += L'\\';
      out += widen(name);
    }
    return out;
  }

  // Compares two lower-cased final paths. A matching prefix is not enough: with the root
  // "\\?\c:\share", the path "\\?\c:\shared\x" also starts with it, but the character at index 12
  // is "d" and not a separator, so it is refused.
  [[nodiscard]] bool insideRoot(const std::wstring& final_path) const {
    if (final_path == root_final_) {
      return true;
    }
    // A drive's root ("\\?\c:\") already ends in the separator.
    const bool separator_in_root = root_final_.ends_with(L'\\');
    return final_path.size() > root_final_.size() && final_path.starts_with(root_final_) &&
           (separator_in_root || final_path[root_final_.size()] == L'\\');
  }

  // Opens the path (following links) and keeps the handle only if it lies inside the root.
  Result<Handle> openChecked(const SandboxPath& path, DWORD access, DWORD disposition) {
    // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a folder.
    // FILE_FLAG_OPEN_REPARSE_POINT is left out so that links are followed and the check sees the
    // real target.
    Handle handle(CreateFileW(fullPath(path).c_str(), access, kShareAll, nullptr, disposition,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
      return winError(path, GetLastError());
    }
    if (!insideRoot(finalPathOf(handle.get()))) {
      return outside(path);
    }
    return handle;
  }

  // The path must not be empty, since its last name is cut off; callers refuse an empty path first
  // or, in makeDirs, start at one name. For a single name the parent is the root.
  Status checkParent(const SandboxPath& path) {
    const SandboxPath parent(path.begin(), path.end() - 1);
    ASSIGN_OR_RETURN(Handle handle, openChecked(parent, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    return zandel::okStatus();
  }

  // Removes a tree without entering reparse points: a link or junction is removed itself.
  Status removeTree(const std::wstring& full, const SandboxPath& shown) {
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return winError(shown, GetLastError());
    }
    const bool is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_dir && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      // A folder that resolves outside without being marked as a reparse point (a link kind
      // this code does not know) is not entered.
      Handle folder(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (!folder.valid() || !insideRoot(finalPathOf(folder.get()))) {
        return outside(shown);
      }
      WIN32_FIND_DATAW data{};
      HANDLE find = FindFirstFileExW((full + L"\\*").c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0);
      if (find != INVALID_HANDLE_VALUE) {
        Status status;
        do {
          const std::wstring_view name = data.cFileName;
          if (name == L"." || name == L"..") {
            continue;
          }
          SandboxPath child = shown;
          child.push_back(narrow(name));
          // Contents go first, because RemoveDirectoryW accepts only an empty folder. The first
          // failure stops the loop, and what was removed by then stays removed.
          status = removeTree(full + L"\\" + std::wstring(name), child);
        } while (status.ok() && FindNextFileW(find, &data));
        // The search must be closed before the folder is removed, because an open search handle
        // keeps the folder from disappearing.
        FindClose(find);
        RETURN_IF_ERROR(status);
      }
    }
    // Windows refuses to delete a file marked read-only, so the mark is cleared first.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(full.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // A link or junction to a folder carries the directory attribute too and needs
    // RemoveDirectoryW, which removes the link and leaves its target alone.
    const BOOL removed = is_dir ? RemoveDirectoryW(full.c_str()) : DeleteFileW(full.c_str());
    if (!removed) {
      return winError(shown, GetLastError());
    }
    return zandel::okStatus();
  }

  // Copies a folder tree; reparse points inside it are skipped.
  Status copyTree(const std::wstring& from, const std::wstring& to, const SandboxPath& shown) {
    // The target folder must be new, so a copy never merges into an existing folder. If a later
    // entry fails, what was copied before it remains.
    if (!CreateDirectoryW(to.c_str(), nullptr)) {
      const DWORD code = GetLastError();
      return code == ERROR_ALREADY_EXISTS ? Error(joinSandboxPath(shown) + ": already exists")
                                          : winError(shown, code);
    }
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW((from + L"\\*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      return zandel::okStatus();
    }
    Status status;
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L".." ||
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        continue;
      }
      SandboxPath child = shown;
      child.push_back(narrow(name));
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (lower(from + L"\\" + name) == lower(to)) {
          continue;  // the copy itself, when it was made inside its source
        }
        status = copyTree(from + L"\\" + name, to + L"\\" + name, child);
      } else if (!CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), TRUE)) {
        status = winError(child, GetLastError());
      }
    } while (status.ok() && FindNextFileW(find, &data));
    FindClose(find);
    return status;
  }

  // Backslashes only, and used to open things; root_final_ is lower-cased and serves only for
  // comparison, and root_text_ is the caller's spelling, returned by rootPath.
  std::wstring root_;
  std::wstring root_final_;
  std::string root_text_;
};

}  // namespace

Result<std::unique_ptr<Sandbox>> Sandbox::open(const std::string& root) {
  std::wstring wide = widen(root);
  // Three characters are kept for a drive's root: cutting "C:\" to "C:" would mean the current
  // folder on that drive. "C:\share\" becomes "C:\share".
  while (wide.size() > 3 && (wide.back() == L'\\' || wide.back() == L'/')) {
    wide.pop_back();
  }
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  Handle handle(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    return Error("shared folder " + root + ": " + lastErrorText(GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The open above succeeds for a plain file too, so the folder attribute is tested separately.
  if (!GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error("shared folder " + root + ": not a folder");
  }
  std::wstring final_path = finalPathOf(handle.get());
  // An empty root path must not get through: every final path starts with the empty string and has
  // a backslash at index 0, so insideRoot would accept them all.
  if (final_path.empty()) {
    return Error("shared folder " + root + ": " + lastErrorText(GetLastError()));
  }
  // "\\?\c:\" is exactly 7 characters long and so keeps its separator, the case insideRoot handles
  // apart.
  while (final_path.size() > 7 && final_path.back() == L'\\') {
    final_path.pop_back();  // a drive's root ends in "\"
  }
  return std::unique_ptr<Sandbox>(
      std::make_unique<WinSandbox>(std::move(wide), std::move(final_path), root));
}

}  // namespace zda
