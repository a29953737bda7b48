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
#include "http/route_policy.h"

namespace zandel {

class Router {
 public:
  // `pattern` is an exact path, or a prefix when it ends in "/" ("/static/"); "/" alone is the
  // fallback for paths no other entry matches. Each pattern is registered once, with how the
  // connection treats its requests (by default: a short handler with a 1 MiB body cap).
  void handle(std::string pattern, Handler handler, RoutePolicy policy = {});

  // The router itself as one handler.
  [[nodiscard]] Handler handler() const;
  // The policy of the route a path reaches. Paths answered by the router itself (redirects to
  // the clean form, 404) run inline and have no body read for them.
  [[nodiscard]] RoutePolicy policy(std::string_view path) const;

  // The handler for a path (after the clean-path check), or nullptr when nothing matches.
  [[nodiscard]] const Handler* match(std::string_view path) const;

 private:
  struct Entry {
    Handler handler;
    RoutePolicy policy;
  };
  [[nodiscard]] const Entry* find(std::string_view path) const;

  std::unordered_map<std::string, Entry> exact_;
  std::vector<std::pair<std::string, Entry>> prefixes_;  // longest first
};

// The canonical form of a URL path: a leading "/", no "." or ".." segments, no repeated "/",
// and a trailing "/" kept when the input had one.
std::string cleanUrlPath(std::string_view path);
// The Location of the redirect to a path's clean form: the clean raw path with backslashes
// written as %5C, since browsers read "/\host" like "//host" (another site).
std::string cleanPathLocation(std::string_view raw_path);

}  // namespace zandel
