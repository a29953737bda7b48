/*
 * Locates and reads the sample archives, and tells the skip macro whether they are present and
 * whether their absence counts as a failure.
 */
#include "support/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "archive/formats/errors.h"

namespace zandel::testing {

std::filesystem::path fixturePath(std::string_view name) {
  return std::filesystem::path(ZANDEL_FIXTURES_DIR) / "archives" / name;
}

std::string readFixture(std::string_view name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read sample archive " + fixturePath(name).string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string missingFixtures() {
  // With the error_code overload, a folder that cannot be examined counts as absent instead of
  // throwing.
  std::error_code error;
  if (std::filesystem::is_directory(fixturePath(""), error)) {
    return "";
  }
  return "sample archives not found under " + fixturePath("").string();
}

bool fixturesRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

bool isKnownArchiveError(const Error& error) {
  // The list holds pointers, so each comparison uses the shared error object itself, not a copy.
  for (const Error* known : {&errArchiveCorrupt, &errArchiveTooLarge, &errArchiveUnsupported,
                             &errArchiveNeedsPassword, &errArchiveWrongPassword}) {
    if (error.is(*known)) {
      return true;
    }
  }
  return false;
}

}  // namespace zandel::testing
