// The agent's configuration file "zda.json", which the server's kit writes beside the
// executable, and the server address taken apart for the transports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zda {

struct AgentConfig {
  std::string allowed_root = ".";  // relative paths are taken from the configuration's folder
  int chunk_size_kb = 256;
  int reconnect_delay_seconds = 5;
  std::string server_url;
  std::string token;
};

// Parses and checks the file's text: "server_url" (ws:// or wss://) and "token" are required,
// the other keys have the kit's defaults; values out of range are refused rather than clamped,
// so that a typing error is noticed.
zandel::Result<AgentConfig> parseAgentConfig(std::string_view text);
zandel::Result<AgentConfig> loadAgentConfig(const std::filesystem::path& file);

// The file's text with "allowed_root" set to `root` and every other key kept, written the way
// the kit writes it (two-space indent, keys in alphabetical order, no final newline). An
// unreadable or broken existing file is an error: it is not silently replaced.
zandel::Result<std::string> configWithAllowedRoot(std::string_view text, std::string_view root);
// Formats any JSON value in that style.
std::string formatConfigJson(std::string_view json_text);

// The shared folder as an absolute path: "allowed_root", relative to `config_dir` unless it is
// absolute itself.
std::filesystem::path sharedFolder(const AgentConfig& config,
                                   const std::filesystem::path& config_dir);

// File system paths as UTF-8 text and back (Windows keeps them as UTF-16).
std::string pathToUtf8(const std::filesystem::path& path);
std::filesystem::path pathFromUtf8(std::string_view text);

struct ServerAddress {
  bool secure = false;
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 0;
  std::string target;   // path and query, with the token added
  std::string display;  // the address without the token, for log lines
};

// Splits "server_url" and adds the query parameter "token" (percent-encoded).
zandel::Result<ServerAddress> serverAddress(std::string_view url, std::string_view token);

}  // namespace zda
