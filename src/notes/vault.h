// The notes vault: a second password per user from which the key of the vault notes is derived
// (PBKDF2-HMAC-SHA-256), kept unlocked per login session in memory (key_store.h). The database
// holds only the salt, the iteration count and SHA-256 of the key.
#pragma once

#include <cstddef>

#include "http/handler.h"

namespace zandel {

// Body cap of setup, unlock and change password.
inline constexpr size_t kVaultBodyCap = size_t{64} << 10;

void handleNoteVaultStatus(Request& request, Response& response);
void handleNoteVaultSetup(Request& request, Response& response);
void handleNoteVaultUnlock(Request& request, Response& response);
void handleNoteVaultLock(Request& request, Response& response);
void handleNoteVaultChangePassword(Request& request, Response& response);

}  // namespace zandel
