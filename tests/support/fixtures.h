// Support for the archive reader tests. The sample archives written by other programs live
// beside the repository (the shared fixtures folder, see ZANDEL_FIXTURES_DIR in
// tests/CMakeLists.txt) rather than in it. A test that needs them starts with
// SKIP_WITHOUT_FIXTURES(): without the folder it is skipped, or fails when the environment
// variable CI is set, so that a CI run cannot pass by skipping.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zandel::testing {

// The path of one sample archive (or of the archives folder itself for "").
std::filesystem::path fixturePath(std::string_view name);

// The whole file; throws when it cannot be read, so that a missing sample is never mistaken for
// an empty archive.
std::string readFixture(std::string_view name);

// "" when the archives folder is present; otherwise a sentence saying where it was looked for.
std::string missingFixtures();

// Whether missing samples fail the test instead of skipping it (CI set and not empty).
bool fixturesRequired();

// Whether `error` is one of the fixed errors every archive reader reports (damage, limits,
// unsupported features, passwords): what damaged input may give, unlike any other failure.
bool isKnownArchiveError(const Error& error);

}  // namespace zandel::testing

#define SKIP_WITHOUT_FIXTURES()                                                               \
  if (const std::string zandel_missing_fixtures = ::zandel::testing::missingFixtures();       \
      !zandel_missing_fixtures.empty()) {                                                     \
    if (::zandel::testing::fixturesRequired()) {                                              \
      GTEST_FAIL() << zandel_missing_fixtures << " (CI is set, so the samples are required)"; \
    }                                                                                         \
    GTEST_SKIP() << zandel_missing_fixtures;                                                  \
  }
