// libFuzzer target: the input is a request's sub_dir and name, percent-encoded and separated by
// the first "&" (a byte no single query value holds); the first byte's low bit asks for
// cleanRel first. Both go through decoding, the containment check and the opening of paths
// beneath the allowed base of a storage planted with links that lead out; anything opened
// outside its base aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/link_farm.h"

namespace {

const zandel::testing::LinkFarm& farm() {
  static const zandel::testing::LinkFarm* built = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "zandel-path-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      std::abort();
    }
    return new zandel::testing::LinkFarm(dir);
  }();
  return *built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  bool clean_first = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = rest.find('&');
  std::string_view sub_dir = rest.substr(0, split);
  std::string_view name = split == std::string_view::npos ? "" : rest.substr(split + 1);
  std::string found = farm().escape(sub_dir, name, clean_first);
  if (!found.empty()) {
    std::fprintf(stderr, "escaped: %s\n", found.c_str());
    std::abort();
  }
  return 0;
}
