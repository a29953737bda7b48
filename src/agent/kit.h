// The agent kit: the folder "ZD Agent" in a user's storage with the two agent executables, the
// agent's configuration and an instruction text, and the same as a ZIP download per device.
//
// The executables are embedded into the server at build time as "agent/zda.exe" (Windows) and
// "agent/zda" (Linux); see docs/architecture.md.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace zandel {

inline constexpr std::string_view kAgentKitFolder = "ZD Agent";
inline constexpr std::string_view kLegacyAgentKitFolder = "Агент";
inline constexpr std::string_view kDefaultAgentName = "Мой компьютер";
inline constexpr std::string_view kDefaultAgentDescription = "Создан автоматически";

// The embedded executables; empty when the build embedded none.
std::string_view agentWindowsExecutable();
std::string_view agentLinuxExecutable();

// The text of "zda.json": two-space indents, keys in byte order, no line end after it.
std::string buildAgentConfig(std::string_view token, std::string_view server_url);
// The text of "README.txt" for a device.
std::string buildAgentReadme(std::string_view device_name, std::string_view server_url);
// The address agents connect to (configured, or derived from the request; none: localhost).
std::string agentWSURL(const Request* request);

// The token of the user's first device, creating the default device when there is none.
Result<std::string> ensureDefaultAgent(const std::string& username);
// Writes the kit folder of `username` for the device `token`: executables and configuration
// only where missing, the instruction text always. Failures are logged, never returned.
void writeAgentKit(const std::string& username, const std::string& token,
                   const std::string& server_url);
// Renames an older kit folder "Агент" to "ZD Agent" when only the older one exists.
void migrateAgentKitDir(const std::string& username);

// The kit of one device as a ZIP: both executables, its "zda.json" and "README.txt".
Result<std::string> buildAgentBundle(std::string_view device_name, std::string_view token,
                                     std::string_view server_url);

}  // namespace zandel
