#include "server/middleware.h"

#include <array>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/crypto.h"
#include "base/log.h"
#include "db/database.h"
#include "server/state.h"

namespace zandel {

std::string sessionTokenDigest(std::string_view token) { return sha256Hex(token); }

namespace {

// Sessions by token digest, dropped whole whenever the database changed. A fill that read
// the database before a drop could store what the drop was meant to remove, so each fill
// carries the generation it started in and is discarded when a drop came between.
//
// Each look asks one of several watchers, chosen by thread, so that the I/O threads do not
// queue behind one connection. That stays exact: a watcher's first look counts as a change, and
// a commit is seen by the next look of every watcher, so an entry read before the commit is
// dropped before any look after it can return it.
class SessionCache {
 public:
  explicit SessionCache(const std::string& database_path) {
    for (auto& watcher : watchers_) {
      watcher = std::make_unique<ChangeWatcher>(database_path);
    }
  }

  std::optional<SessionUser> find(const std::string& digest) {
    dropIfChanged();
    std::shared_lock lock(mutex_);
    auto found = entries_.find(digest);
    if (found == entries_.end() || std::time(nullptr) >= found->second.expires_at) {
      return std::nullopt;  // an expired entry is replaced by the next fill or drop
    }
    return found->second.user;
  }

  uint64_t generation() {
    dropIfChanged();
    std::shared_lock lock(mutex_);
    return generation_;
  }

  void store(const std::string& digest, const SessionUser& user, int64_t expires_at,
             uint64_t generation) {
    std::unique_lock lock(mutex_);
    if (generation != generation_) {
      return;
    }
    if (entries_.size() >= kMaxEntries) {
      entries_.clear();  // a burst of distinct sessions: start again rather than track age
    }
    entries_[digest] = Entry{user, expires_at};
  }

 private:
  static constexpr size_t kMaxEntries = 100000;
  static constexpr size_t kWatchers = 16;
  struct Entry {
    SessionUser user;
    int64_t expires_at = 0;  // seconds since the epoch
  };

  void dropIfChanged() {
    size_t slot = std::hash<std::thread::id>()(std::this_thread::get_id()) % kWatchers;
    if (watchers_[slot]->changed()) {
      std::unique_lock lock(mutex_);
      entries_.clear();
      ++generation_;
    }
  }

  std::array<std::unique_ptr<ChangeWatcher>, kWatchers> watchers_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t generation_ = 0;
};

SessionCache& sessionCache() {
  static SessionCache cache(appDatabase().path());
  return cache;
}

}  // namespace

std::optional<SessionUser> cachedSession(const std::string& token) {
  return sessionCache().find(sessionTokenDigest(token));
}

Result<std::optional<SessionUser>> lookupSession(const std::string& token) {
  std::string digest = sessionTokenDigest(token);
  SessionCache& cache = sessionCache();
  if (std::optional<SessionUser> cached = cache.find(digest)) {
    return cached;
  }
  uint64_t generation = cache.generation();
  std::string days = std::to_string(appConfig().SessionTTLDays) + " days";
  std::optional<SessionUser> user;
  int64_t expires_at = 0;
  auto found = appDatabase().queryRow(
      "SELECT s.username, u.role, CAST(strftime('%s', s.created_at, ?) AS INTEGER), u.email, "
      "u.fullname, u.bio, u.quota_bytes FROM sessions s JOIN users u ON u.username = s.username "
      "WHERE s.token = ? AND s.created_at > datetime('now', ?)",
      {"+" + days, digest, "-" + days}, [&](const Row& row) {
        if (!row.isNull(1)) {
          user = SessionUser{row.text(0), row.text(1), row.text(3),
                             row.text(4), row.text(5), row.int64(6)};
          expires_at = row.int64(2);
        }
      });
  if (!found.ok()) {
    logLine("session lookup failed: %s", found.error().message().c_str());
    return std::move(found).error();
  }
  if (user) {
    cache.store(digest, *user, expires_at, generation);
  }
  return user;
}

Result<std::optional<SessionUser>> requestSession(const Request& request, Response& response,
                                                  bool& retry) {
  retry = false;
  std::optional<std::string> token = request.cookie(kSessionCookie);
  if (!token) {
    return std::optional<SessionUser>();
  }
  if (std::optional<SessionUser> user = cachedSession(*token)) {
    return user;
  }
  if (response.retryOnWorker()) {
    retry = true;
    return std::optional<SessionUser>();
  }
  return lookupSession(*token);
}

Handler authMiddleware(Handler next) {
  return [next = std::move(next)](Request& request, Response& response) {
    bool retry = false;
    Result<std::optional<SessionUser>> looked = requestSession(request, response, retry);
    if (retry) {
      return;
    }
    if (!looked.ok()) {
      return response.error(500, "Internal Server Error");
    }
    std::optional<SessionUser> user = std::move(looked).value();
    if (!user) {
      return response.error(401, "Unauthorized");
    }
    request.setContext(contextKey::username, std::move(user->username));
    request.setContext(contextKey::role, std::move(user->role));
    request.setContext(contextKey::session, *request.cookie(kSessionCookie));
    next(request, response);
  };
}

Handler adminOnly(Handler next) {
  return [next = std::move(next)](Request& request, Response& response) {
    const std::string* role = request.context(contextKey::role);
    if (role == nullptr || *role != "admin") {
      return response.error(403, "Forbidden");
    }
    next(request, response);
  };
}

Handler optionalAuth(Handler next) {
  return [next = std::move(next)](Request& request, Response& response) {
    if (std::optional<std::string> token = request.cookie(kSessionCookie)) {
      Result<std::optional<SessionUser>> looked = lookupSession(*token);
      if (!looked.ok()) {
        return response.error(500, "Internal Server Error");
      }
      if (std::optional<SessionUser>& user = looked.value()) {
        request.setContext(contextKey::username, std::move(user->username));
        request.setContext(contextKey::role, std::move(user->role));
      }
    }
    next(request, response);
  };
}

std::string currentUsername(const Request& request) {
  const std::string* name = request.context(contextKey::username);
  return name == nullptr ? std::string() : *name;
}

std::string sessionTokenFrom(const Request& request) {
  const std::string* token = request.context(contextKey::session);
  return token == nullptr ? std::string() : *token;
}

}  // namespace zandel
