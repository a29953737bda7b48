/*
 * Turns the server's text frames into work on the shared folder and sends the answers back over
 * the link. onText parses a frame and puts it in one of two queues; the request workers pass
 * theirs through handle and send its reply, while a single thread runs the streams, whose bytes go
 * out as binary frames before a closing text frame. The queues and the stop flag share one mutex
 * and one condition variable, and the lock is released before the file work starts. stop drops
 * what is still queued and joins the threads, and the destructor calls it too.
 */
#include "session.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <ctime>

#include "base64.h"
#include "log.h"

namespace zda {

namespace {

using zandel::Error;
using zandel::Result;
using zandel::Status;

// "YYYY-MM-DD HH:MM" in the machine's local time, the form the web client shows.
std::string formatModTime(int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
#ifdef _WIN32
  // The two platform calls take their arguments in opposite order, so the branches cannot be
  // merged by renaming the function.
  localtime_s(&local, &time);
#else
  localtime_r(&time, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

boost::json::object statJson(const std::string& name, const FileStat& stat) {
  boost::json::object object;
  object["name"] = name;
  object["is_dir"] = stat.is_dir;
  object["size"] = stat.size;
  object["mod_time"] = formatModTime(stat.mod_time);
  return object;
}

// A text argument of "data" ("new_path", "dest_path"); an empty one only where `allow_empty`
// (an empty "dest_path" is the shared folder itself, its root).
Result<std::string> dataString(const AgentMessage& request, std::string_view key,
                               bool allow_empty) {
  // Data that is not an object, a missing key and a value that is not a string all end in the same
  // "is required" error.
  if (request.data.is_object()) {
    if (const auto* value = request.data.as_object().if_contains(key)) {
      if (value->is_string() && (allow_empty || !value->as_string().empty())) {
        return std::string(value->as_string());
      }
    }
  }
  return Error("\"" + std::string(key) + "\" is required");
}

// Compares whole path components, so "ab" is not inside "a" while "a/b" is; equal paths count as
// inside. The size test must come first, because std::equal would otherwise read past the end of a
// shorter inner path.
bool isInside(const SandboxPath& inner, const SandboxPath& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace

// The sandbox and the link are kept by reference and must outlive the session. The threads start
// in the constructor body, when the mutex, the queues and the flag they use already exist.
Session::Session(Sandbox& sandbox, Link& link, AgentFacts facts, SessionOptions options)
    : sandbox_(sandbox), link_(link), facts_(std::move(facts)), options_(options) {
  // A worker count of 0 still gives one thread, so queued requests are always picked up.
  for (size_t i = 0; i < std::max<size_t>(1, options_.workers); ++i) {
    threads_.emplace_back([this] { workerLoop(requests_); });
  }
  threads_.emplace_back([this] { workerLoop(streams_); });
}

Session::~Session() { stop(); }

// Can be called again, as the destructor does after an explicit stop: the second call finds no
// threads left. It must not run on one of the session's own threads, since a thread cannot join
// itself.
void Session::stop() {
  {
    const std::lock_guard lock(mu_);
    // Set under the lock so that a worker between testing its condition and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
    requests_.clear();
    streams_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  threads_.clear();
}

void Session::onText(std::string_view frame) {
  auto message = parseAgentMessage(frame);
  if (!message.ok()) {
    logLine("dropped a frame from the server: " + message.error().message());
    return;
  }
  if (message->id.empty()) {
    return;  // nothing to answer to
  }
  {
    const std::lock_guard lock(mu_);
    // Tested under the lock that guards the queues, so nothing is added after stop has cleared
    // them.
    if (stopping_) {
      return;
    }
    (message->action == "stream" ? streams_ : requests_).push_back(std::move(*message));
  }
  // Both kinds of thread wait on the same condition variable; waking just one could pick a thread
  // whose own queue is empty and leave the message lying.
  wake_.notify_all();
}

void Session::workerLoop(std::deque<AgentMessage>& queue) {
  for (;;) {
    AgentMessage request;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue.empty(); });
      // Stopping wins over queued work: the thread leaves even if its queue is not empty.
      if (stopping_) {
        return;
      }
      request = std::move(queue.front());
      queue.pop_front();
    }
    if (request.action == "stream") {
      runStream(request);
    } else {
      send(handle(request));
    }
  }
}

void Session::send(const AgentMessage& reply) {
  // A failed send means the connection is gone; the read loop notices and ends the session.
  (void)link_.sendText(serializeAgentMessage(reply));
}

// The reply repeats the request's id and action, which lets the server match replies that arrive
// out of order. The path is split before the action is looked at, so a bad path fails even for
// "info".
AgentMessage Session::handle(const AgentMessage& request) {
  AgentMessage reply;
  reply.id = request.id;
  reply.action = request.action;
  // Clears any data, so a failed reply carries the error text alone.
  auto fail = [&](const Error& error) {
    reply.error = error.message();
    reply.data = nullptr;
    return reply;
  };
  auto path = splitSandboxPath(request.path);
  if (!path.ok()) {
    return fail(path.error());
  }
  const std::string& action = request.action;

  if (action == "browse") {
    auto entries = sandbox_.list(*path);
    if (!entries.ok()) {
      return fail(entries.error());
    }
    boost::json::array array;
    array.reserve(entries->size());
    for (const auto& entry : *entries) {
      array.push_back(statJson(entry.name, entry.stat));
    }
    reply.data = std::move(array);
    return reply;
  }
  if (action == "stat") {
    auto stat = sandbox_.stat(*path);
    if (!stat.ok()) {
      return fail(stat.error());
    }
    // The shared folder has no last component, so its own stat is reported under an empty name.
    reply.data = statJson(path->empty() ? std::string() : path->back(), *stat);
    return reply;
  }
  if (action == "info") {
    boost::json::object info;
    info["name"] = facts_.name;
    info["system"] = facts_.system;
    info["release"] = facts_.release;
    info["version"] = facts_.version;
    info["root"] = sandbox_.rootPath();
    // When the space query fails, the two byte counts are left out and the rest of the reply still
    // goes out.
    if (auto space = sandbox_.space(); space.ok()) {
      info["free_bytes"] = space->free_bytes;
      info["total_bytes"] = space->total_bytes;
    }
    info["chunk_size_kb"] = options_.chunk_bytes / 1024;
    reply.data = std::move(info);
    return reply;
  }
  if (action == "mkdir") {
    if (auto status = sandbox_.makeDirs(*path); !status.ok()) {
      return fail(status.error());
    }
    return reply;
  }
  if (action == "write") {
    if (request.offset < 0) {
      return fail(Error("negative offset"));
    }
    // Null data leaves this empty and still reaches writeAt, which is how a request without data
    // creates an empty file.
    std::string bytes;
    if (request.data.is_string()) {
      auto decoded = base64Decode(request.data.as_string());
      if (!decoded) {
        return fail(Error("data is not base64"));
      }
      bytes = std::move(*decoded);
    } else if (!request.data.is_null()) {
      return fail(Error("data is not base64"));
    }
    if (auto status = sandbox_.writeAt(*path, request.offset, bytes); !status.ok()) {
      return fail(status.error());
    }
    return reply;
  }
  if (action == "delete") {
    if (path->empty()) {
      return fail(Error("the shared folder itself cannot be deleted"));
    }
    if (auto status = sandbox_.remove(*path); !status.ok()) {
      return fail(status.error());
    }
    return reply;
  }
  if (action == "rename" || action == "move" || action == "copy") {
    if (path->empty()) {
      return fail(Error("the shared folder itself cannot be " +
                        std::string(action == "copy" ? "copied" : "renamed or moved")));
    }
    const bool is_rename = action == "rename";
    auto target_text = dataString(request, is_rename ? "new_path" : "dest_path", !is_rename);
    if (!target_text.ok()) {
      return fail(target_text.error());
    }
    auto target = splitSandboxPath(*target_text);
    if (!target.ok()) {
      return fail(target.error());
    }
    SandboxPath to = std::move(*target);
    // For "a/b/f" and the new name "g", the last component is replaced and the target becomes
    // "a/b/g". The name must split into exactly one component, or it is refused.
    if (action == "rename" && target_text->find_first_of("/\\") == std::string::npos) {
      // A bare name renames within the same folder.
      to = SandboxPath(path->begin(), path->end() - 1);
      to.push_back(*target_text);
      if (auto check = splitSandboxPath(*target_text); !check.ok() || check->size() != 1) {
        return fail(Error("bad new name"));
      }
    } else if (action != "rename") {
      // Pasting into a folder keeps the name; otherwise dest_path is the new path itself.
      if (auto dest = sandbox_.stat(to); dest.ok() && dest->is_dir) {
        to.push_back(path->back());
      }
    }
    // Compared only after the folder rule has been applied, so pasting an item into the folder it
    // already lies in is caught too. Renaming to the same name succeeds without touching the disk.
    if (to == *path) {
      return action == "rename" ? reply : fail(Error("source and destination are the same"));
    }
    if (isInside(to, *path)) {
      return fail(Error("a folder cannot be put inside itself"));
    }
    Status status;
    if (action == "copy") {
      status = sandbox_.copy(*path, to);
    } else {
      status = sandbox_.rename(*path, to);
      if (!status.ok() && status.error().is(std::errc::cross_device_link) &&
          sandbox_.stat(*path).ok()) {
        // Another volume mounted inside the shared folder: copy, then remove the original.
        status = sandbox_.copy(*path, to);
        // The original is removed only after the copy has succeeded, so a failed copy leaves the
        // source in place.
        if (status.ok()) {
          status = sandbox_.remove(*path);
        }
      }
    }
    if (!status.ok()) {
      return fail(status.error());
    }
    return reply;
  }
  return fail(Error("unknown action: " + action));
}

// Errors found before or during reading go out in the closing frame. When the session is stopping
// or a binary send fails, no closing frame is sent.
void Session::runStream(const AgentMessage& request) {
  AgentMessage done;
  done.id = request.id;
  done.action = request.action;
  auto path = splitSandboxPath(request.path);
  if (!path.ok()) {
    done.error = path.error().message();
    send(done);
    return;
  }
  if (request.offset < 0 || request.size < 0) {
    done.error = "negative offset or size";
    send(done);
    return;
  }
  auto file = sandbox_.openRead(*path, request.offset);
  if (!file.ok()) {
    done.error = file.error().message();
    send(done);
    return;
  }
  std::string buffer(options_.chunk_bytes, '\0');
  int64_t remaining = request.size;
  // A size of 0 skips the loop and sends just the closing frame.
  while (remaining > 0) {
    {
      const std::lock_guard lock(mu_);
      if (stopping_) {
        return;
      }
    }
    // The minimum is taken in 64 bits before narrowing, so a remaining count too large for size_t
    // is not cut off.
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buffer.size())));
    auto n = (*file)->read(buffer.data(), want);
    if (!n.ok()) {
      done.error = n.error().message();
      break;
    }
    if (*n == 0) {
      done.error = "EOF";  // the file is shorter than asked: what there was has been sent
      break;
    }
    if (!link_.sendBinary(std::string_view(buffer.data(), *n)).ok()) {
      return;  // connection gone: nobody to tell
    }
    // Counts the bytes actually read, so a short read just leads to another round.
    remaining -= static_cast<int64_t>(*n);
  }
  send(done);
}

}  // namespace zda
