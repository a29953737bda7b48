// libFuzzer target: lists the input as a RAR archive. Inputs whose length is 1 modulo 16 and that
// need a password (encrypted headers or file data) are listed again with one, so the
// decrypted-header and password-check paths run too without the key derivation slowing every
// input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/formats/errors.h"
#include "archive/formats/io.h"
#include "archive/formats/rar_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data,  // NOLINT(readability-identifier-naming)
                                      size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zandel::MemoryReadAt input(bytes);
  auto archive = zandel::RarArchive::open(input, "");
  if (!archive.ok() && archive.error().is(zandel::errArchiveNeedsPassword) && size % 16 == 1) {
    (void)zandel::RarArchive::open(input, "password").ok();
  }
  return 0;
}
