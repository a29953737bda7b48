/*
 * Maps request paths to handlers and keeps each path to one canonical spelling. handler() first
 * compares the path with its cleanUrlPath form and answers a redirect or 404 itself when they
 * differ; otherwise find() picks the entry. policy() runs the same path checks beforehand, so the
 * connection knows how to dispatch the request.
 */
#include "http/router.h"

#include <algorithm>

namespace zandel {

std::string cleanUrlPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  std::vector<std::string_view> segments;
  size_t start = 0;
  // `<=` lets a path ending in "/" yield one last empty segment, which is skipped. "/a/./b/../c/"
  // leaves the segments a and c and becomes "/a/c/".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // A ".." at the root is dropped, so the result never climbs above "/".
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  std::string clean = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) {
      clean += '/';
    }
    clean += segments[i];
  }
  // A final "." or ".." names a directory, so it counts as a trailing slash: "/a/b/.." becomes
  // "/a/".
  bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..") ||
                  path == "." || path == "..";
  if (trailing && clean != "/") {
    clean += '/';
  }
  return clean;
}

std::string cleanPathLocation(std::string_view raw_path) {
  std::string location;
  for (char c : cleanUrlPath(raw_path)) {
    if (c == '\\') {
      location += "%5C";
    } else {
      location += c;
    }
  }
  return location;
}

void Router::handle(std::string pattern, Handler handler, RoutePolicy policy) {
  Entry entry{std::move(handler), policy};
  if (pattern.size() > 1 && pattern.back() == '/') {
    prefixes_.emplace_back(std::move(pattern), std::move(entry));
    // find() takes the first prefix that matches, so longest first makes the most specific one
    // win.
    std::sort(prefixes_.begin(), prefixes_.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else if (pattern == "/") {
    // No sort is needed: "/" is shorter than every other prefix, so the end is its place.
    prefixes_.emplace_back(std::move(pattern), std::move(entry));
  } else {
    // emplace keeps the existing entry if the pattern is already there.
    exact_.emplace(std::move(pattern), std::move(entry));
  }
}

const Router::Entry* Router::find(std::string_view path) const {
  // An exact entry beats any prefix. The prefix "/static/" does not match "/static", which falls
  // through to "/" if that is registered.
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) {
    return &it->second;
  }
  for (const auto& [prefix, entry] : prefixes_) {
    if (path.starts_with(prefix)) {
      return &entry;
    }
  }
  return nullptr;
}

const Handler* Router::match(std::string_view path) const {
  const Entry* entry = find(path);
  return entry == nullptr ? nullptr : &entry->handler;
}

RoutePolicy Router::policy(std::string_view path) const {
  constexpr RoutePolicy kAnsweredHere{.dispatch = Dispatch::inlineNonBlocking};
  if (path != "*" && cleanUrlPath(path) != path) {
    return kAnsweredHere;  // a redirect
  }
  const Entry* entry = find(path);
  return entry == nullptr ? kAnsweredHere : entry->policy;
}

Handler Router::handler() const {
  // The lambda captures `this`, so the router must outlive the returned handler and stay at the
  // same address.
  return [this](Request& request, Response& response) {
    const std::string& path = request.path();
    if (path != "*" && request.method() != "CONNECT") {
      std::string clean = cleanUrlPath(path);
      if (clean != path) {
        // Escaped slashes or dots ("/%2Fx") make the decoded path unclean while the path as sent
        // is clean: a redirect would lead back to itself, and no route has such a path.
        if (cleanUrlPath(request.rawPath()) == request.rawPath()) {
          return response.error(404, "404 page not found");
        }
        std::string location = cleanPathLocation(request.rawPath());
        // Only the path was cleaned, so the query is put back as it was sent.
        if (!request.rawQuery().empty()) {
          location += '?';
          location += request.rawQuery();
        }
        return response.redirect(location, 301);
      }
    }
    const Entry* entry = find(path);
    if (entry == nullptr) {
      return response.error(404, "404 page not found");
    }
    entry->handler(request, response);
  };
}

}  // namespace zandel
