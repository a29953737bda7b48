/*
 * Turns a decoded address into a DavResource, either an opened storage folder with a path beneath
 * it or a virtual folder with a list of names. resolveDavPath splits and checks the address, then
 * takes the caller's own root or hands over to resolveShared, which goes by the grants. The owner
 * and owner_rel must be set before openStorage runs, as it derives the path beneath the base from
 * them. Rights are tested only for shares and virtual folders; the caller's own storage needs no
 * grant.
 */
#include "dav/resource.h"

#include <algorithm>

#include "base/strings.h"
#include "db/database.h"
#include "server/state.h"
#include "storage/paths.h"
#include "storage/resolve.h"

namespace zandel {

const Error errDavRightMissing = Error::sentinel("the grant lacks the right");

namespace {

// The readable grant paths (cleanRel form) of `owner` that admit `caller`.
std::vector<std::string> grantPaths(const std::string& caller, const std::string& owner) {
  // A failed query is not reported: the list just stays short, so a folder above a share may then
  // be answered as not found.
  std::vector<std::string> paths;
  (void)appDatabase().query(
      "SELECT path FROM grants WHERE grantee IN (?, ?) AND owner = ? AND can_read = 1",
      {caller, "*", owner}, [&](const Row& row) { paths.push_back(cleanRel(row.text(0))); });
  return paths;
}

// The owners who share something with `caller`, sorted.
std::vector<std::string> sharingOwners(const std::string& caller) {
  std::vector<std::string> owners;
  (void)appDatabase().query(
      "SELECT DISTINCT owner FROM grants WHERE grantee IN (?, ?) AND can_read = 1 AND owner != ? "
      "ORDER BY owner",
      {caller, "*", caller}, [&](const Row& row) { owners.push_back(row.text(0)); });
  return owners;
}

// Needs target and owner_rel filled in. With a grant on "docs" and the owner_rel "docs/a.txt", the
// base is the folder "docs" and rel becomes "a.txt".
Status openStorage(DavResource& resource, MissingBase missing) {
  ASSIGN_OR_RETURN(resource.rel, relativeToBase(resource.target, {resource.owner_rel}));
  ASSIGN_OR_RETURN(RootDir base, openAllowedBase(resource.target, missing));
  resource.base.emplace(std::move(base));
  return okStatus();
}

Result<DavResource> resolveShared(const std::string& caller, DavResource resource, DavRight right) {
  const std::string& owner = resource.owner;
  // The name is checked before a root path is built from it. Callers do not reach their own
  // storage through the shared folder, and get the same error as for an unknown owner.
  if (!usernamePattern.matches(owner) || owner == caller) {
    return wrapError("no such owner", errNotFound);
  }
  NeedWrite need_write = right == DavRight::write ? NeedWrite::yes : NeedWrite::no;
  NeedDownload need_download = right == DavRight::download ? NeedDownload::yes : NeedDownload::no;
  // The order of the answers matters: first a grant with the needed right, then one that lacks it,
  // then a folder above some grant, and only then not found.
  if (auto grant = matchGrant(caller, owner, resource.owner_rel, need_write, need_download)) {
    std::string root = userRoot(owner);
    resource.target = StorageTarget{owner, root, grant->empty() ? root : root + "/" + *grant};
    // Unlike the caller's own root, a missing shared folder is not created.
    RETURN_IF_ERROR(openStorage(resource, MissingBase::fail));
    return resource;
  }
  // Asks again without the extra right, to tell a grant that is too weak from no grant at all.
  if (matchGrant(caller, owner, resource.owner_rel, NeedWrite::no, NeedDownload::no)) {
    return errDavRightMissing;
  }
  const std::string& rel = resource.owner_rel;
  for (const std::string& path : grantPaths(caller, owner)) {
    std::string_view below;
    // Finds the part of the grant's path below this folder. At "docs", a grant on "docs/2024/x"
    // leaves "2024/x" and so shows the child "2024"; one on "docs2/x" is passed over, because the
    // byte after "docs" is not a slash.
    if (rel.empty() && !path.empty()) {
      below = path;
    } else if (path.size() > rel.size() && path.starts_with(rel) && path[rel.size()] == '/') {
      below = std::string_view(path).substr(rel.size() + 1);
    } else {
      continue;
    }
    std::string next(below.substr(0, below.find('/')));
    // Several grants can lie under one child: "docs/a/x" and "docs/a/y" both give "a", which is
    // listed once.
    if (std::find(resource.children.begin(), resource.children.end(), next) ==
        resource.children.end()) {
      resource.children.push_back(std::move(next));
    }
  }
  if (resource.children.empty()) {
    return wrapError("no such share", errNotFound);
  }
  // Tested after the empty case, so that a write to an address without any share gets not found
  // instead of a missing right.
  if (right == DavRight::write) {
    return errDavRightMissing;
  }
  std::sort(resource.children.begin(), resource.children.end());
  resource.kind = DavResource::Kind::virtualFolder;
  return resource;
}

}  // namespace

// "a/b/c" gives "a/b"; an entry directly in the base gives "", the base itself.
std::string DavResource::parentRel() const {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string DavResource::name() const {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

Result<DavResource> resolveDavPath(const std::string& caller, std::string_view path,
                                   DavRight right) {
  if (!path.starts_with(kDavPrefix)) {
    return wrapError("outside the protocol prefix", errNotFound);
  }
  std::vector<std::string> elements;
  std::string_view rest = path.substr(kDavPrefix.size());
  for (size_t start = 0; start < rest.size();) {
    size_t slash = rest.find('/', start);
    size_t end = slash == std::string_view::npos ? rest.size() : slash;
    std::string_view element = rest.substr(start, end - start);
    start = end + 1;
    // Empty elements are skipped, so "/dav//a/" and "/dav/a" lead to the same entry and get the
    // same href.
    if (element.empty()) {
      continue;
    }
    if (!validateFilename(element)) {
      return errInvalidName;
    }
    elements.emplace_back(element);
  }
  DavResource resource;
  resource.href = std::string(kDavPrefix);
  for (const std::string& element : elements) {
    resource.href += "/" + element;
  }
  // Comes before the own storage, so a real entry of this name in the caller's root cannot be
  // reached by this address.
  if (!elements.empty() && elements[0] == kSharedFolderName) {
    if (elements.size() == 1) {
      if (right == DavRight::write) {
        return errDavRightMissing;
      }
      resource.kind = DavResource::Kind::virtualFolder;
      resource.children = sharingOwners(caller);
      return resource;
    }
    resource.owner = elements[1];
    std::string rel;
    for (size_t i = 2; i < elements.size(); ++i) {
      rel += (rel.empty() ? "" : "/") + elements[i];
    }
    resource.owner_rel = std::move(rel);
    return resolveShared(caller, std::move(resource), right);
  }
  resource.owner = caller;
  for (const std::string& element : elements) {
    resource.owner_rel += (resource.owner_rel.empty() ? "" : "/") + element;
  }
  std::string root = userRoot(caller);
  resource.target = StorageTarget{caller, root, root};
  // The own root is made on first use, as a first upload would.
  RETURN_IF_ERROR(openStorage(resource, MissingBase::create));
  return resource;
}

// The parent must come without a trailing slash, as DavResource::href does.
std::string childHref(std::string_view parent_href, std::string_view name) {
  std::string href(parent_href);
  href += '/';
  href += name;
  return href;
}

// Takes a decoded path; encoding twice would escape the percent signs of the first pass.
std::string encodeHref(std::string_view path) { return percentEncode(path, "-._~/"); }

}  // namespace zandel
