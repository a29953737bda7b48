// The route table: exact paths, path prefixes (a pattern ending in "/" matches everything below
// it) and a fallback for every other path. Paths that are not in clean form ("//", "/./",
// "/../") are redirected to their clean form first, as standard request routers do.
// Built once at start-up; read-only afterwards, so lookups take no lock.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/handler.h"

namespace zandel {

// Where a handler runs: on the worker pool (may block), or on the I/O thread (answers from
// memory without blocking).
enum class Dispatch { worker, inlineNonBlocking };

class Router {
 public:
  // `pattern` is an exact path, or a prefix when it ends in "/" ("/static/"); "/" alone is the
  // fallback for paths no other entry matches. Each pattern is registered once.
  void handle(std::string pattern, Handler handler, Dispatch dispatch = Dispatch::worker);

  // The router itself as one handler.
  [[nodiscard]] Handler handler() const;
  [[nodiscard]] bool runsInline(std::string_view path) const;

  // The handler for a path (after the clean-path check), or nullptr when nothing matches.
  [[nodiscard]] const Handler* match(std::string_view path) const;

 private:
  struct Entry {
    Handler handler;
    Dispatch dispatch;
  };
  [[nodiscard]] const Entry* find(std::string_view path) const;

  std::unordered_map<std::string, Entry> exact_;
  std::vector<std::pair<std::string, Entry>> prefixes_;  // longest first
};

// The canonical form of a URL path: a leading "/", no "." or ".." segments, no repeated "/",
// and a trailing "/" kept when the input had one.
std::string cleanUrlPath(std::string_view path);

}  // namespace zandel
