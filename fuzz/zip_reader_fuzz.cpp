// libFuzzer target: opens the input as a ZIP archive and reads every entry, with a password
// for the encrypted ones, so the directory parser, the ciphers and the inflate path all run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/formats/io.h"
#include "archive/formats/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zandel::MemoryReadAt input(bytes);
  auto reader = zandel::ZipReader::open(input);
  if (!reader.ok()) {
    return 0;
  }
  char buffer[16384];
  for (size_t i = 0; i < (*reader)->entries().size() && i < 64; ++i) {
    (void)(*reader)->checkPassword(i, "secret1");
    auto stream = (*reader)->openEntry(i, "secret1");
    if (!stream.ok()) {
      continue;
    }
    for (int rounds = 0; rounds < 4096; ++rounds) {
      auto got = (*stream)->read(buffer, sizeof buffer);
      if (!got.ok() || *got == 0) {
        break;
      }
    }
  }
  return 0;
}
