// Dead properties: what clients attach to files and folders (PROPPATCH), kept in the database
// by the owner and the entry's path from the owner's root, so the owner and grantees see the
// same ones. They follow their entry through copies and moves and go with it when it is
// removed.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zandel {

// A property's name: namespace URI and local name.
using PropertyName = std::pair<std::string, std::string>;
// Property values (each a whole serialised element) by name.
using PropertyMap = std::map<PropertyName, std::string>;

struct PropertyChange {
  PropertyName name;
  bool remove = false;
  std::string value;  // the serialised element, when set
};

// The properties of one entry.
Result<PropertyMap> entryProperties(const std::string& owner, const std::string& path);
// The properties of the entries directly inside the folder `path`, by entry name.
Result<std::map<std::string, PropertyMap>> childProperties(const std::string& owner,
                                                           const std::string& path);
// Applies the changes in order, all or none.
Status changeProperties(const std::string& owner, const std::string& path,
                        const std::vector<PropertyChange>& changes);
// The entry `path` and everything below it.
Status removeProperties(const std::string& owner, const std::string& path);
// Copies (or moves) the properties of `from` and everything below it to `to`.
Status copyProperties(const std::string& owner, const std::string& from, const std::string& to);
Status moveProperties(const std::string& owner, const std::string& from, const std::string& to);

}  // namespace zandel
