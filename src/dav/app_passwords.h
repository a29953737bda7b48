// App passwords: random tokens a user makes for programs that mount or sync the storage, so the
// login password never has to be typed into them and each program can be cut off alone.
//
// Only the SHA-256 of a token is stored. The tokens are 256 random bits, so a fast digest is as
// good as a slow password hash here (nobody can guess through 2^256 inputs) and a check costs
// microseconds instead of bcrypt's tens of milliseconds on every request of a sync run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/handler.h"

namespace zandel {

// The user an app password belongs to, with that user's current role.
struct AppPasswordUser {
  std::string username;
  std::string role;
  int64_t id = 0;
};

// The owner of `token` when it is an unrevoked app password of `username`; nullopt otherwise.
// Answers from memory while the database has not changed; notes the time of use (at most once a
// minute per password, so a busy client does not write on every request). An error only when
// the database could not be asked.
Result<std::optional<AppPasswordUser>> checkAppPassword(const std::string& username,
                                                        const std::string& token);

// "/api/app-passwords": GET lists the caller's app passwords (never the tokens), POST makes one
// and answers its token, the only time it is shown.
void handleAppPasswords(Request& request, Response& response);
// "/api/app-passwords/revoke": POST {"id": n} removes one of the caller's app passwords.
void handleAppPasswordRevoke(Request& request, Response& response);

}  // namespace zandel
