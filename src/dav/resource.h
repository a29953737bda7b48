// Where an address under "/dav/" leads: the caller's own storage, the virtual folder of what
// others share with the caller (kSharedFolderName), a virtual folder on the way to a shared
// folder, or an entry inside a share with exactly the rights its grant gives.
//
// Every element of the address must be a valid entry name (validateFilename), so "..", NUL
// bytes and the colon of temporary names never get this far; the entry is then opened through
// the containment check and the allowed base (containment.h) like every API path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/beneath.h"
#include "storage/containment.h"

namespace zandel {

// The prefix of every address of this protocol.
inline constexpr std::string_view kDavPrefix = "/dav";
// The virtual folder at the top of the caller's own storage that holds the shares.
inline constexpr std::string_view kSharedFolderName = "Общие";

// The right an operation needs on top of reading.
enum class DavRight { read, download, write };

// The grant admits the caller, but without the right the operation needs.
extern const Error errDavRightMissing;

struct DavResource {
  enum class Kind {
    storage,        // an entry (or the allowed base itself) of a real storage folder
    virtualFolder,  // the shared folder, an owner in it, or a folder above a grant's path
  };
  Kind kind = Kind::storage;
  // The address path as decoded, without a trailing slash ("/dav" for the root).
  std::string href;
  // The owner of the storage and the path from the owner's root (cleanRel form): the key of
  // locks and properties, the same for every address that reaches the entry.
  std::string owner;
  std::string owner_rel;
  // For Kind::storage.
  StorageTarget target;
  std::optional<RootDir> base;
  std::string rel;  // beneath `base`
  // For Kind::virtualFolder: the names of the folders inside it.
  std::vector<std::string> children;

  [[nodiscard]] bool isStorage() const { return kind == Kind::storage; }
  // rel's folder and last name (rel must not be empty).
  [[nodiscard]] std::string parentRel() const;
  [[nodiscard]] std::string name() const;
};

// Resolves a decoded request path below kDavPrefix for `caller`. Errors: errInvalidName (an
// element no entry may have), errNotFound (no such share, owner or base), errDavRightMissing,
// errOutsideBase.
Result<DavResource> resolveDavPath(const std::string& caller, std::string_view path,
                                   DavRight right);

// The address of a child `name` of `parent_href`.
std::string childHref(std::string_view parent_href, std::string_view name);
// A decoded path written for a href: every byte but unreserved ones and "/" percent-escaped.
std::string encodeHref(std::string_view path);

}  // namespace zandel
