// Facts about the machine and the running program, and the start-at-logon registration; one
// implementation per system.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace zda {

std::string hostName();
// "linux" or "windows".
std::string systemName();
// The kernel or Windows release, as the system reports it.
std::string systemRelease();
// The agent's own executable; the configuration lives beside it.
zandel::Result<std::filesystem::path> executablePath();

// Registers `executable` to start when the user logs on (a systemd user unit on Linux, the
// per-user Run key on Windows); a message says what was done.
zandel::Result<std::string> installAutostart(const std::filesystem::path& executable);
zandel::Result<std::string> uninstallAutostart();

}  // namespace zda
