/*
 * Stores and looks up the properties clients set on entries, as rows keyed by owner, path,
 * namespace and name. Single entries are matched by their exact path, while removing, copying and
 * moving work on a whole subtree through the shared condition kSubtree. Changes that take several
 * statements run in one transaction, and database errors go back to the caller.
 */
#include "dav/properties.h"

#include "db/database.h"
#include "server/state.h"

namespace zandel {
namespace {

// The rows of `path` and below it: the path itself, or one that starts with it and a slash
// (every path of the owner for the root, ""). substr rather than LIKE: names may hold % and _.
constexpr std::string_view kSubtree =
    "owner = ? AND (path = ? OR ? = '' OR substr(path, 1, ?) = ?)";

std::string below(const std::string& path) { return path + "/"; }

// Keeps only success or the error, so a DELETE that matched no row still counts as success.
Status statusOf(const Result<ExecResult>& result) {
  return result.ok() ? okStatus() : Status(result.error());
}

}  // namespace

Result<PropertyMap> entryProperties(const std::string& owner, const std::string& path) {
  PropertyMap properties;
  // An entry without properties gives an empty map, not an error.
  RETURN_IF_ERROR(appDatabase().query(
      "SELECT namespace, name, value FROM dav_properties WHERE owner = ? AND path = ?",
      {owner, path}, [&](const Row& row) {
        properties[{row.text(0), row.text(1)}] = row.text(2);
      }));
  return properties;
}

Result<std::map<std::string, PropertyMap>> childProperties(const std::string& owner,
                                                           const std::string& path) {
  std::map<std::string, PropertyMap> children;
  // The root's children have no common prefix, so it stays empty here; "/" would match none of the
  // stored paths. The query's last condition then keeps the root's own row out.
  std::string prefix = path.empty() ? std::string() : below(path);
  RETURN_IF_ERROR(appDatabase().query(
      "SELECT path, namespace, name, value FROM dav_properties WHERE owner = ? AND "
      "substr(path, 1, ?) = ? AND path != ?",
      {owner, static_cast<int64_t>(prefix.size()), prefix, path}, [&](const Row& row) {
        std::string rest = row.text(0).substr(prefix.size());
        // The query returns deeper entries too. For the folder "a", the row "a/b" leaves "b" and
        // is kept, while "a/b/c" leaves "b/c" and is dropped.
        if (rest.find('/') == std::string::npos) {
          children[rest][{row.text(1), row.text(2)}] = row.text(3);
        }
      }));
  return children;
}

Status changeProperties(const std::string& owner, const std::string& path,
                        const std::vector<PropertyChange>& changes) {
  // Returning an error from the callback gives up the whole batch. As the changes run in order,
  // the last one wins when a name occurs twice.
  return appDatabase().transaction([&](Database& tx) -> Status {
    for (const PropertyChange& change : changes) {
      if (change.remove) {
        RETURN_IF_ERROR(
            statusOf(tx.exec("DELETE FROM dav_properties WHERE owner = ? AND path = ? "
                             "AND namespace = ? AND name = ?",
                             {owner, path, change.name.first, change.name.second})));
      } else {
        RETURN_IF_ERROR(statusOf(tx.exec(
            "INSERT INTO dav_properties (owner, path, namespace, name, value) VALUES (?, ?, ?, ?, "
            "?) ON CONFLICT(owner, path, namespace, name) DO UPDATE SET value = excluded.value",
            {owner, path, change.name.first, change.name.second, change.value})));
      }
    }
    return okStatus();
  });
}

Status removeProperties(const std::string& owner, const std::string& path) {
  std::string prefix = below(path);
  // The values must follow the placeholders of kSubtree: owner, the path twice, the prefix's
  // length, the prefix.
  return statusOf(
      appDatabase().exec("DELETE FROM dav_properties WHERE " + std::string(kSubtree),
                         {owner, path, path, static_cast<int64_t>(prefix.size()), prefix}));
}

Status copyProperties(const std::string& owner, const std::string& from, const std::string& to) {
  std::string prefix = below(from);
  // Replaces a property of the same name at the target, but leaves other properties already there.
  return statusOf(appDatabase().exec(
      "INSERT OR REPLACE INTO dav_properties (owner, path, namespace, name, value) SELECT owner, "
      "? || substr(path, ?), namespace, name, value FROM dav_properties WHERE " +
          std::string(kSubtree),
      {to, static_cast<int64_t>(from.size()) + 1, owner, from, from,
       static_cast<int64_t>(prefix.size()), prefix}));
}

Status moveProperties(const std::string& owner, const std::string& from, const std::string& to) {
  std::string prefix = below(from);
  return appDatabase().transaction([&](Database& tx) -> Status {
    // Clears the target first, since rows left there could clash with the moved ones on the same
    // key. `from` and `to` must not overlap, or this would delete rows that are still to be moved.
    RETURN_IF_ERROR(
        statusOf(tx.exec("DELETE FROM dav_properties WHERE " + std::string(kSubtree),
                         {owner, to, to, static_cast<int64_t>(to.size()) + 1, below(to)})));
    // Moving "a" to "b" cuts from position 2: "a" becomes "b" and "a/x" becomes "b/x".
    return statusOf(tx.exec(
        "UPDATE dav_properties SET path = ? || substr(path, ?) WHERE " + std::string(kSubtree),
        {to, static_cast<int64_t>(from.size()) + 1, owner, from, from,
         static_cast<int64_t>(prefix.size()), prefix}));
  });
}

}  // namespace zandel
