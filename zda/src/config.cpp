/*
 * Reads and rewrites the agent's JSON settings, and turns the text in them into file system paths
 * and a server address. Loading takes the file's text through type and range checks into an
 * AgentConfig, which is handed out only if its server address can be split as well. Rewriting
 * works on the whole JSON tree instead of that struct, so keys the agent does not know survive. No
 * state is kept between calls.
 */
#include "config.h"

#ifdef _WIN32
#include "win_text.h"
#endif

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>
#include <vector>

namespace zda {

namespace {

using zandel::Error;

// A missing key is not an error and leaves `out` untouched, which is how the defaults in
// AgentConfig take effect.
zandel::Status readIntKey(const boost::json::object& object, std::string_view key, int min, int max,
                          int& out) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) {
    return zandel::okStatus();
  }
  // A number written as 256.0 is parsed as a double and refused here.
  if (!value->is_int64() && !value->is_uint64()) {
    return Error("\"" + std::string(key) + "\" must be a whole number");
  }
  // The parser uses uint64 only for numbers too large for int64, so that branch needs no test
  // against min, and the test against max refuses them.
  const bool in_range = value->is_int64() ? (value->as_int64() >= min && value->as_int64() <= max)
                                          : value->as_uint64() <= static_cast<uint64_t>(max);
  if (!in_range) {
    return Error("\"" + std::string(key) + "\" must lie between " + std::to_string(min) + " and " +
                 std::to_string(max));
  }
  out = static_cast<int>(value->to_number<int64_t>());
  return zandel::okStatus();
}

// Like readIntKey, keeps the default when the key is missing. An empty text passes here;
// parseAgentConfig refuses it afterwards.
zandel::Status readStringKey(const boost::json::object& object, std::string_view key,
                             std::string& out) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) {
    return zandel::okStatus();
  }
  if (!value->is_string()) {
    return Error("\"" + std::string(key) + "\" must be a text");
  }
  out = std::string(value->as_string());
  return zandel::okStatus();
}

// Appends the value at the current position without indenting its first line, since the caller has
// already written the indent or the key. `depth` is the nesting level: at depth 1 members get four
// spaces and the closing bracket two.
void formatValue(const boost::json::value& value, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string closing_indent(static_cast<size_t>(depth) * 2, ' ');
  if (value.is_object()) {
    const auto& object = value.as_object();
    if (object.empty()) {
      out += "{}";
      return;
    }
    std::vector<std::string_view> keys;
    for (const auto& item : object) {
      keys.push_back(item.key());
    }
    // The parsed object keeps its own order, so the keys are sorted to make the output independent
    // of it. The views point into the object, which is not changed meanwhile.
    std::sort(keys.begin(), keys.end());
    out += "{\n";
    for (size_t i = 0; i < keys.size(); ++i) {
      out += indent;
      // Serialising the key adds the quotes and escapes special characters.
      out += boost::json::serialize(boost::json::string(keys[i]));
      out += ": ";
      formatValue(object.at(keys[i]), depth + 1, out);
      out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += closing_indent + "}";
  } else if (value.is_array()) {
    const auto& array = value.as_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < array.size(); ++i) {
      out += indent;
      formatValue(array[i], depth + 1, out);
      out += i + 1 < array.size() ? ",\n" : "\n";
    }
    out += closing_indent + "]";
  } else {
    out += boost::json::serialize(value);
  }
}

// Leaves only the unreserved URL characters as they are, so a token cannot break the query apart:
// "a+b/c" becomes "a%2Bb%2Fc". Text in UTF-8 is encoded byte by byte.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace

zandel::Result<AgentConfig> parseAgentConfig(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(text, ec);
  if (ec) {
    return Error("not valid JSON (" + ec.message() + ")");
  }
  if (!root.is_object()) {
    return Error("not a JSON object");
  }
  const auto& object = root.as_object();
  AgentConfig config;
  RETURN_IF_ERROR(readStringKey(object, "allowed_root", config.allowed_root));
  RETURN_IF_ERROR(readIntKey(object, "chunk_size_kb", 1, 16384, config.chunk_size_kb));
  RETURN_IF_ERROR(
      readIntKey(object, "reconnect_delay_seconds", 1, 3600, config.reconnect_delay_seconds));
  RETURN_IF_ERROR(readStringKey(object, "server_url", config.server_url));
  RETURN_IF_ERROR(readStringKey(object, "token", config.token));
  // The default is ".", so this is reached only when the file sets the key to an empty text.
  if (config.allowed_root.empty()) {
    return Error("\"allowed_root\" is empty");
  }
  if (config.server_url.empty()) {
    return Error("\"server_url\" is missing");
  }
  if (config.token.empty()) {
    return Error("\"token\" is missing");
  }
  // Only the check matters here and the split address is dropped; a caller that needs the parts
  // calls serverAddress itself.
  RETURN_IF_ERROR(serverAddress(config.server_url, config.token));
  return config;
}

zandel::Result<AgentConfig> loadAgentConfig(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Error("cannot read " + file.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto config = parseAgentConfig(text.str());
  if (!config.ok()) {
    return Error(file.string() + ": " + config.error().message());
  }
  return config;
}

zandel::Result<std::string> configWithAllowedRoot(std::string_view text, std::string_view root) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) {
    return Error("the configuration is not a JSON object");
  }
  // Adds the key if it is absent. The other values are not checked, only carried over.
  value.as_object()["allowed_root"] = root;
  std::string out;
  formatValue(value, 0, out);
  return out;
}

// Uses the throwing form of parse, so invalid JSON raises an exception here, unlike in the
// functions that return a Result.
std::string formatConfigJson(std::string_view json_text) {
  std::string out;
  formatValue(boost::json::parse(json_text), 0, out);
  return out;
}

std::string pathToUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return narrow(path.wstring());
#else
  return path.string();
#endif
}

std::filesystem::path pathFromUtf8(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(widen(text));
#else
  return std::filesystem::path(std::string(text));
#endif
}

std::filesystem::path sharedFolder(const AgentConfig& config,
                                   const std::filesystem::path& config_dir) {
  std::filesystem::path root = pathFromUtf8(config.allowed_root);
  if (root.is_relative()) {
    root = config_dir / root;
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  // If no absolute path can be formed, the joined path is used as it is.
  auto normal = (ec ? root : absolute).lexically_normal();
  // "dir/." normalises to "dir/"; the folder is named without the separator.
  if (!normal.has_filename() && normal.has_relative_path()) {
    // A bare root such as "/" has no relative part, so it does not come here and keeps its
    // separator.
    normal = normal.parent_path();
  }
  return normal;
}

zandel::Result<ServerAddress> serverAddress(std::string_view url, std::string_view token) {
  ServerAddress address;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    address.secure = true;
    rest = url.substr(6);
  } else {
    return Error("\"server_url\" must begin with ws:// or wss://");
  }
  // The host part ends at the first "/" or "?"; without either, npos makes the substr below take
  // all of the rest.
  const size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  std::string target =
      path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (target.front() == '?') {
    target.insert(0, "/");
  }
  // Cut before the token is appended, which would otherwise land inside the fragment.
  if (const size_t fragment = target.find('#'); fragment != std::string::npos) {
    target.resize(fragment);
  }
  if (authority.find('@') != std::string_view::npos) {
    return Error("\"server_url\" must not carry a user name");
  }
  std::string_view port_text;
  // An IPv6 literal contains colons itself, so the port is sought only after the bracket:
  // "[::1]:8080" gives host "::1" and port text "8080".
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Error("\"server_url\" has an unclosed IPv6 address");
    }
    address.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Error("\"server_url\" has text after the IPv6 address");
      }
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
    }
  }
  if (address.host.empty()) {
    return Error("\"server_url\" has no host");
  }
  // The scheme's default port, kept when port_text is empty.
  address.port = address.secure ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    for (const char c : port_text) {
      // Testing the value before the next digit is added keeps it from overflowing: it never
      // exceeds 655359, however long the text. The last digit's result is tested after the loop.
      if (c < '0' || c > '9' || value > 65535) {
        return Error("\"server_url\" has a bad port");
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
      return Error("\"server_url\" has a bad port");
    }
    address.port = static_cast<uint16_t>(value);
  }
  address.display = std::string(url);
  // The token joins an existing query with "&" or starts one: "/a?v=1" becomes "/a?v=1&token=...",
  // while "/a" becomes "/a?token=...".
  target += target.find('?') == std::string::npos ? "?token=" : "&token=";
  target += percentEncode(token);
  address.target = std::move(target);
  return address;
}

}  // namespace zda
