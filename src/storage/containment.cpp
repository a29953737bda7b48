#include "storage/containment.h"

#include <optional>

#include "storage/paths.h"

namespace zandel {

const Error errOutsideBase = Error::sentinel("forbidden");
const Error errInvalidName = Error::sentinel("invalid filename");

namespace {

// `path` relative to `base` (both clean), when it is `base` or lies inside it.
std::optional<std::string> relativeInside(const std::string& path, const std::string& base) {
  if (path == base) {
    return std::string();
  }
  if (base == "/" && path.starts_with('/')) {
    return path.substr(1);
  }
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    return path.substr(base.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> relativeToBase(const StorageTarget& target,
                                   std::initializer_list<std::string_view> elements) {
  std::string path = joinPath({target.owner_root, joinPath(elements)});
  if (!safePath(path, target.allowed_base)) {
    return errOutsideBase;
  }
  std::optional<std::string> rel = relativeInside(path, cleanPath(target.allowed_base));
  if (!rel) {
    return errOutsideBase;
  }
  return std::move(*rel);
}

Result<RootDir> openAllowedBase(const StorageTarget& target, MissingBase missing) {
  // The owner's root is the storage root joined with the owner's name (a checked user name).
  std::string owner_root = cleanPath(target.owner_root);
  size_t slash = owner_root.rfind('/');
  std::optional<std::string> grant_rel = relativeInside(cleanPath(target.allowed_base), owner_root);
  if (slash == std::string::npos || slash == 0 || owner_root.substr(slash + 1) != target.owner ||
      !validateFilename(target.owner) || !grant_rel) {
    return errOutsideBase;
  }
  // Errors name paths as the request does, from the owner's root: the storage root is unnamed,
  // so its own errors name the owner's folder by the owner's name alone.
  auto opened = RootDir::open(owner_root.substr(0, slash));
  if (!opened.ok()) {
    return fileError("open " + target.owner, opened.error().code().value());
  }
  RootDir storage = std::move(opened).value().withName("");
  if (missing == MissingBase::create) {
    RETURN_IF_ERROR(storage.makeFolders(target.owner));
  }
  ASSIGN_OR_RETURN(RootDir owner_named, storage.openSub(target.owner));
  RootDir owner = std::move(owner_named).withName("");
  if (grant_rel->empty()) {
    return owner;
  }
  if (missing == MissingBase::create) {
    RETURN_IF_ERROR(owner.makeFolders(*grant_rel));
  }
  return owner.openSub(*grant_rel);
}

Result<StoragePath> pathInStorage(const StorageTarget& target, std::string_view sub_dir,
                                  std::string_view rel, MissingBase missing) {
  ASSIGN_OR_RETURN(std::string inside, relativeToBase(target, {sub_dir, rel}));
  ASSIGN_OR_RETURN(RootDir base, openAllowedBase(target, missing));
  return StoragePath{std::move(base), std::move(inside)};
}

Result<StoragePath> folderInStorage(const StorageTarget& target, std::string_view sub_dir,
                                    MissingBase missing) {
  return pathInStorage(target, sub_dir, "", missing);
}

Result<StoragePath> entryInStorage(const StorageTarget& target, std::string_view sub_dir,
                                   std::string_view name, MissingBase missing) {
  if (!validateFilename(name)) {
    return errInvalidName;
  }
  return pathInStorage(target, sub_dir, name, missing);
}

}  // namespace zandel
