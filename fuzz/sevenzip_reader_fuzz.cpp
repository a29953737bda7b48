// libFuzzer target for the 7z reader: opens the input as an archive and reads every entry,
// with and without a password, through a bounded amount of output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/formats/sevenzip_reader.h"

namespace {

constexpr size_t kOutputBudget = 8 << 20;

void readEverything(std::string_view bytes, const std::string& password) {
  zandel::MemoryReadAt input(bytes);
  auto archive = zandel::SevenZipArchive::open(input, password);
  if (!archive.ok()) {
    return;
  }
  size_t budget = kOutputBudget;
  char buffer[65536];
  for (size_t i = 0; i < (*archive)->entries().size() && i < 256 && budget > 0; ++i) {
    auto stream = (*archive)->openEntry(i, password);
    if (!stream.ok()) {
      continue;
    }
    while (budget > 0) {
      auto got = (*stream)->read(buffer, sizeof buffer);
      if (!got.ok() || *got == 0) {
        break;
      }
      budget -= std::min(budget, *got);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  readEverything(bytes, "");
  readEverything(bytes, "password");
  return 0;
}
