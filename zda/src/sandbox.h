// The shared folder: every file operation of the agent goes through this interface, which keeps
// it inside "allowed_root". Paths from the server are first split by splitSandboxPath (the same
// rules on every system); the implementations then resolve the names beneath the root without
// letting a link lead out of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zda {

// Names below the shared folder, outermost first; empty for the folder itself.
using SandboxPath = std::vector<std::string>;

// Splits a "/"-separated path of the link into names. "\" counts as a separator too, so that a
// Windows-style path is judged the same on every system. Empty and "." names are dropped; a
// leading "/" is the shared folder itself (the link's paths are rooted there). Refused, with a
// reason: NUL bytes, ".." names, UNC paths ("//host", "\\host"), drive letters ("C:"), and on
// Windows names with ":" (alternate data streams) or the reserved device names.
zandel::Result<SandboxPath> splitSandboxPath(std::string_view path);
// The names joined with "/" ("" for the folder itself), for messages.
std::string joinSandboxPath(const SandboxPath& path);

struct FileStat {
  bool is_dir = false;
  int64_t size = 0;
  int64_t mod_time = 0;  // seconds since the epoch
};

struct DirEntry {
  std::string name;
  FileStat stat;
};

struct SpaceInfo {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

// A file opened for reading at a position.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to `capacity` bytes; 0 at the end of the file.
  virtual zandel::Result<size_t> read(char* buffer, size_t capacity) = 0;
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;

  // Opens the shared folder; it must exist and be a folder.
  static zandel::Result<std::unique_ptr<Sandbox>> open(const std::string& root);

  [[nodiscard]] virtual std::string rootPath() const = 0;
  virtual zandel::Result<FileStat> stat(const SandboxPath& path) = 0;
  // The folder's entries sorted by name; links that lead out of the shared folder (or nowhere)
  // are left out, links inside it are shown as what they point to.
  virtual zandel::Result<std::vector<DirEntry>> list(const SandboxPath& path) = 0;
  // Creates the folder and any missing parents; an existing folder is success.
  virtual zandel::Status makeDirs(const SandboxPath& path) = 0;
  // Writes `bytes` at `offset`; offset 0 creates or truncates the file first.
  virtual zandel::Status writeAt(const SandboxPath& path, int64_t offset,
                                 std::string_view bytes) = 0;
  // Removes a file, a link (never what it points to) or a whole folder tree.
  virtual zandel::Status remove(const SandboxPath& path) = 0;
  // Renames without replacing: an existing `to` is an error. Fails with a code of
  // std::errc::cross_device_link when the two lie on different volumes.
  virtual zandel::Status rename(const SandboxPath& from, const SandboxPath& to) = 0;
  // Copies a file or a folder tree to `to`, which must not exist. Links inside a copied tree
  // are skipped, so a copy never brings in data from outside.
  virtual zandel::Status copy(const SandboxPath& from, const SandboxPath& to) = 0;
  virtual zandel::Result<std::unique_ptr<ReadableFile>> openRead(const SandboxPath& path,
                                                                 int64_t offset) = 0;
  virtual zandel::Result<SpaceInfo> space() = 0;
};

}  // namespace zda
