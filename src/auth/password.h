// bcrypt password hashes (libxcrypt), cost 10, written in the "$2a$" form; "$2a$", "$2b$" and
// "$2y$" hashes are accepted for comparison. bcrypt reads at most 72 bytes, so a longer password
// is refused rather than silently shortened.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zandel {

inline constexpr int kBcryptCost = 10;
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

Result<std::string> hashPassword(std::string_view password);
// True only when `hash` is a bcrypt hash of `password`; false for malformed hashes too.
bool passwordMatches(std::string_view password, std::string_view hash);
// How many comparisons passwordMatches has run bcrypt for in this process, so that a test can
// tell that a code path pays for one.
uint64_t passwordComparisonCount();

// Runs `work` on the bounded, low-priority pool bcrypt uses and waits for it: other
// password-derivation work (the notes vault's PBKDF2) queues there too instead of taking
// request threads' CPU time.
void runOnPasswordPool(const std::function<void()>& work);

}  // namespace zandel
