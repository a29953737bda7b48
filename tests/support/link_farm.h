// A storage folder with links of every kind planted in one user's folder, pointing at another
// user's folder, at the top of the file system and around in chains, for the property test and
// the fuzz target of path resolution.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/containment.h"

namespace zandel::testing {

class LinkFarm {
 public:
  // Builds `dir`/storage with the users "alice" (the links) and "bob" (a secret file).
  explicit LinkFarm(const std::filesystem::path& dir);

  // Runs the percent-encoded `raw_sub_dir` and `raw_name` as a request's query values would go:
  // percent-decoding, optionally cleanRel, then every form of the resolution helper for alice's
  // own storage and for two grants; opens whatever the helper admits, for reading and as a
  // path. Returns a description of the first descriptor that lies outside its allowed base
  // (found through /proc/self/fd), or "" when none did.
  [[nodiscard]] std::string escape(std::string_view raw_sub_dir, std::string_view raw_name,
                                   bool clean_first) const;

  // How many admitted paths were opened so far: a test that opens nothing proves nothing.
  [[nodiscard]] size_t opened() const { return opened_; }

 private:
  [[nodiscard]] std::string check(const StorageTarget& target, std::string_view sub_dir,
                                  std::string_view name) const;

  std::filesystem::path storage_;
  std::vector<StorageTarget> targets_;
  mutable size_t opened_ = 0;
};

}  // namespace zandel::testing
