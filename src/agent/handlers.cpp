/*
 * Serves the HTTP and WebSocket routes of remote devices, using the agents table for who owns
 * which token and agentRegistry() for which tokens have a live link. The WebSocket handler checks
 * a token and sets up callbacks that add the session to the registry on open and remove it on
 * close. The file routes turn an agent id and the calling user into a token, the token into a
 * session, and then exchange AgentMessage values over it. Listing, creating, deleting and bundling
 * work mainly on the table and the kit. Checks come before the first body byte or protocol switch,
 * since a status code can no longer be chosen after that.
 */
#include "agent/handlers.h"

#include <openssl/evp.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "agent/kit.h"
#include "agent/link.h"
#include "agent/provision.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/worker_pool.h"
#include "http/json_io.h"
#include "http/mime_types.h"
#include "http/security_headers.h"
#include "http/upgrade.h"
#include "platform/path_clean.h"
#include "server/audit_log.h"
#include "server/state.h"

namespace zandel {

namespace {

using std::chrono::seconds;

// File actions carry their data inside the JSON body, so this route passes its own limit of 8 MiB
// to readJsonBody.
constexpr size_t kAgentFSBodyLimit = size_t{8} << 20;
constexpr size_t kUploadChunkBytes = size_t{512} << 10;
// 8 GiB is 8589934592, which does not fit 32 bits, hence uint64_t here and in the running count of
// the upload.
constexpr uint64_t kUploadBodyLimit = uint64_t{8} << 30;
// This limit and the next count bytes, not characters; cutToBytes applies them without splitting a
// character.
constexpr size_t kAgentNameMaxBytes = 80;
constexpr size_t kAgentDescriptionMaxBytes = 200;

AgentMessage agentMessage(std::string action, std::string path) {
  AgentMessage message;
  message.action = std::move(action);
  message.path = std::move(path);
  return message;
}

// Log lines show just these first 8 characters, so a full token does not end up in the log. A
// shorter token comes back whole, because substr clamps the length.
std::string tokenPrefix(std::string_view token) { return std::string(token.substr(0, 8)); }

// A double-quoted form with escapes, for names in log lines.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The loop variable is unsigned because with a signed char the bytes from 0x80 up would be
  // negative, fall under the 0x20 test and be escaped; this way UTF-8 names pass through
  // unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // The escape takes four characters and a NUL, so 8 bytes are enough; a newline becomes \x0a
      // and cannot start a new log line.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Returns a reference either into the request's context or to a static empty string, so it must
// not be kept longer than the request. An empty result means that no user name was set.
const std::string& currentUser(const Request& request) {
  static const std::string none;
  const std::string* user = request.context(contextKey::username);
  return user == nullptr ? none : *user;
}

// Runs the update on the background pool so that the link's callbacks do not wait for the
// database. The token is captured by value because the job can run after the caller's string is
// gone, and a failed update is ignored.
void touchLastSeen(const std::string& token) {
  backgroundPool().submit([token] {
    (void)appDatabase().exec("UPDATE agents SET last_seen = CURRENT_TIMESTAMP WHERE token = ?",
                             {token});
  });
}

// Standard base64 with padding as a JSON string literal (its alphabet needs no escapes).
void base64JsonInto(std::string_view bytes, std::string& out) {
  // Base64 needs 4 characters for each started group of 3 bytes. The 2 extra bytes hold the
  // opening quote and the NUL that EVP_EncodeBlock appends: 1 input byte gives 4 + 2 = 6, and a
  // full chunk of 524288 bytes gives 699052 + 2.
  out.resize(4 * ((bytes.size() + 2) / 3) + 2);
  out.front() = '"';
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + 1),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this keeps the opening quote and the text and drops
  // the NUL, whose place the closing quote takes.
  out.resize(static_cast<size_t>(n) + 1);
  out.push_back('"');
}

// The first `max` bytes of `text`, not cutting a UTF-8 sequence in two.
std::string cutToBytes(std::string_view text, size_t max) {
  if (text.size() <= max) {
    return std::string(text);
  }
  size_t end = max;
  // Reading text[end] is in range because end starts at max, which is below the size here. The
  // loop steps back while the first byte to be dropped is a continuation byte: with max 80 and a
  // three-byte character at 78 to 80, end goes from 80 to 78 and the whole character is left out.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(text.substr(0, end));
}

// Accepts digits only and returns 0 for anything else, including a sign, a space or an empty
// string, so callers cannot tell a bad number from a real 0.
int64_t parseDecimal(std::string_view text) {
  int64_t value = 0;
  // Any 18 digits stay below 10^18 and so fit an int64_t, which lets the loop multiply without an
  // overflow check.
  if (text.empty() || text.size() > 18) {
    return 0;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return 0;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// The answer of a link error: the device is gone, silent, or could not be written to.
void answerLinkError(Response& response, const Error& error) {
  response.error(504, error.message());
}

// Writes the frames of a stream into the HTTP response as they come.
class ResponseByteSink final : public ByteSink {
 public:
  // Keeps a reference, so the response must outlive the sink; handleAgentStream has both in scope
  // for the whole stream call.
  explicit ResponseByteSink(Response& response) : response_(response) {}
  Status write(std::string_view data) override { return response_.write(data); }

 private:
  Response& response_;
};

struct AgentCreateRequest {
  std::string name;
  std::string description;
};
void describeJson(JsonFields& f, AgentCreateRequest& r) {
  f("name", r.name);
  f("description", r.description);
}

struct AgentDeleteRequest {
  int64_t agent_id = 0;
};
void describeJson(JsonFields& f, AgentDeleteRequest& r) { f("agent_id", r.agent_id); }

// The data member stays an unparsed JSON value because its form depends on the action;
// handleAgentFS hands it on to the device as it came.
struct AgentFSRequest {
  int64_t agent_id = 0;
  std::string action;
  std::string path;
  boost::json::value data;
};
void describeJson(JsonFields& f, AgentFSRequest& r) {
  f("agent_id", r.agent_id);
  f("action", r.action);
  f("path", r.path);
  f("data", r.data);
}

// One row of the agents table plus is_online, which is not stored but looked up in the registry
// for each listing.
struct AgentInfo {
  int64_t id = 0;
  std::string token;
  std::string name;
  std::string description;
  std::string last_seen;
  std::string created_at;
  bool is_online = false;
};
void writeJson(JsonWriter& w, const AgentInfo& a) {
  w.beginObject();
  w.field("id", a.id);
  w.field("token", a.token);
  w.field("name", a.name);
  w.field("description", a.description);
  w.field("last_seen", a.last_seen);
  w.field("created_at", a.created_at);
  w.field("is_online", a.is_online);
  w.endObject();
}

struct AgentListResponse {
  std::vector<AgentInfo> agents;
  std::string server_url;
};
void writeJson(JsonWriter& w, const AgentListResponse& r) {
  w.beginObject();
  w.field("agents", r.agents);
  w.field("server_url", r.server_url);
  w.endObject();
}

struct AgentCreateResponse {
  int64_t id = 0;
  std::string token;
  std::string name;
  std::string description;
  std::string server_url;
};
void writeJson(JsonWriter& w, const AgentCreateResponse& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("token", r.token);
  w.field("name", r.name);
  w.field("description", r.description);
  w.field("server_url", r.server_url);
  w.endObject();
}

struct AgentUploadResponse {
  std::string path;
  int64_t size = 0;
};
void writeJson(JsonWriter& w, const AgentUploadResponse& r) {
  w.beginObject();
  w.field("path", r.path);
  w.field("size", r.size);
  w.endObject();
}

// The actions a client may name on the fs route. "stream" is absent because it has a route of its
// own, and the upload route sends its "mkdir" and "write" messages without coming through here.
bool isAllowedAction(std::string_view action) {
  for (std::string_view allowed :
       {"browse", "stat", "info", "mkdir", "write", "delete", "rename", "move", "copy"}) {
    if (action == allowed) {
      return true;
    }
  }
  return false;
}

// A NULL column becomes an empty string, so the JSON field is present in either case.
std::string storedTime(const Row& row, int column) {
  return row.isNull(column) ? std::string() : sqlTimeToRfc3339(row.text(column));
}

void listAgents(Request& request, Response& response, const std::string& username) {
  // Provisioning runs before the query so that a device it adds is already part of this answer.
  provisionAgentForUser(username, request);
  AgentListResponse list;
  Status listed = appDatabase().query(
      "SELECT id, token, name, COALESCE(description,''), last_seen, created_at FROM agents "
      "WHERE username = ? ORDER BY id",
      {username}, [&](const Row& row) {
        AgentInfo info;
        info.id = row.int64(0);
        info.token = row.text(1);
        info.name = row.text(2);
        info.description = row.text(3);
        info.last_seen = storedTime(row, 4);
        info.created_at = storedTime(row, 5);
        info.is_online = agentRegistry().find(info.token) != nullptr;
        list.agents.push_back(std::move(info));
      });
  if (!listed.ok()) {
    return response.error(500, listed.error().message());
  }
  list.server_url = agentWSURL(&request);
  writeJSON(response, list);
}

void createAgent(Request& request, Response& response, const std::string& username) {
  auto body = readJsonBody<AgentCreateRequest>(request);
  if (!body.ok()) {
    return response.error(400, "bad json");
  }
  std::string name(trimUnicodeSpace(body->name));
  // The default replaces a name that is empty after trimming, so a name of spaces alone gets it
  // too. The byte limit is applied last and thus covers both cases.
  if (name.empty()) {
    name = kDefaultAgentName;
  }
  name = cutToBytes(name, kAgentNameMaxBytes);
  std::string description = cutToBytes(body->description, kAgentDescriptionMaxBytes);
  auto token = generateSecureToken();
  if (!token.ok()) {
    return response.error(500, "internal error");
  }
  // The row goes in before the kit is written, so a failed insert leaves no kit with a token that
  // handleAgentWS would turn down.
  auto inserted = appDatabase().exec(
      "INSERT INTO agents (username, token, name, description) VALUES (?, ?, ?, ?)",
      {username, *token, name, description});
  if (!inserted.ok()) {
    return response.error(500, inserted.error().message());
  }
  std::string server_url = agentWSURL(&request);
  writeAgentKit(username, *token, server_url);
  logAction(username, "AGENT_CREATE", name);
  AgentCreateResponse created;
  created.id = inserted->last_insert_id;
  created.token = *token;
  created.name = name;
  created.description = description;
  created.server_url = server_url;
  writeJSON(response, created);
}

void deleteAgent(Request& request, Response& response, const std::string& username) {
  auto body = readJsonBody<AgentDeleteRequest>(request);
  if (!body.ok()) {
    return response.error(400, "bad json");
  }
  std::string token;
  // The token has to be read while the row still exists, as it is needed below to close the link.
  // Matching the user name as well makes another user's device look the same as a missing one.
  auto found = appDatabase().queryRow("SELECT token FROM agents WHERE id = ? AND username = ?",
                                      {body->agent_id, username},
                                      [&](const Row& row) { token = row.text(0); });
  if (!found.ok() || !*found) {
    return response.error(404, "not found");
  }
  (void)appDatabase().exec("DELETE FROM agents WHERE id = ? AND username = ?",
                           {body->agent_id, username});
  // A token is compared with the table only when a socket opens, so deleting the row alone would
  // not end a link that is already up.
  agentRegistry().closeToken(token);
  logAction(username, "AGENT_DELETE", "id=" + std::to_string(body->agent_id));
  response.send("");
}

}  // namespace

// A divisor of 1 or less leaves the limit as it is, which also rules out a division by zero. With
// a divisor of 10, 30 seconds become 3000 ms.
std::chrono::milliseconds agentTimeLimit(std::chrono::milliseconds limit) {
  int64_t divisor = appConfig().AgentTimeDivisor;
  return divisor > 1 ? limit / divisor : limit;
}

std::string urlEncodeFilename(std::string_view name) {
  std::string out = percentEncode(name, "-._");
  // The name is empty when the requested path ends in a slash, and the header still needs some
  // file name.
  return out.empty() ? "file" : out;
}

// Starts from the whole file and narrows it only for a "bytes=" header with a dash. For 1000
// bytes, "bytes=-200" gives 800 to 999 with length 200, and "bytes=900-2000" is cut to 900 to 999
// with length 100.
AgentByteRange parseAgentRange(std::string_view header, int64_t size) {
  AgentByteRange range{.start = 0, .end = size - 1, .length = 0, .partial = false};
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) == kPrefix) {
    std::string_view spec = header.substr(kPrefix.size());
    // Drops the second and later ranges; without a comma find returns npos and the whole text
    // stays.
    spec = spec.substr(0, spec.find(','));
    size_t dash = spec.find('-');
    if (dash != std::string_view::npos) {
      std::string_view first = spec.substr(0, dash);
      std::string_view last = spec.substr(dash + 1);
      if (first.empty() && !last.empty()) {
        // The suffix form: the last N bytes.
        range.start = std::max<int64_t>(0, size - parseDecimal(last));
        range.end = size - 1;
      } else {
        // An empty start that gets here comes from a lone "-", which parses as 0 and so asks for
        // the whole file.
        range.start = parseDecimal(first);
        range.end = last.empty() ? size - 1 : parseDecimal(last);
      }
      if (range.end < 0 || range.end >= size) {
        range.end = size - 1;
      }
      range.partial = range.start >= 0 && range.end >= range.start;
      // For 1000 bytes, "bytes=1000-" starts at 1000 and ends at 999, so it is not partial but
      // unsatisfiable. An empty file is exempt and gets a plain empty answer.
      range.unsatisfiable = size > 0 && range.start >= size;
    }
  }
  // For an empty file end is -1 and start 0, which gives length 0.
  range.length = std::max<int64_t>(0, range.end - range.start + 1);
  return range;
}

std::optional<std::string> cleanAgentUploadName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string slashed(name);
  // Backslashes are converted before cleaning, so that "a\..\..\b" is resolved as a path and its
  // way out of the folder is seen.
  for (char& c : slashed) {
    if (c == '\\') {
      c = '/';
    }
  }
  std::string_view rest = slashed;
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  }
  std::string clean = lexicallyClean(rest);
  // The check has to follow the cleaning, since "a/../../b" shows its leading "../" only once
  // resolved. A second leading slash leaves the path rooted, and that is refused too. Subfolders
  // such as "photos/a.jpg" are allowed.
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/")) {
    return std::nullopt;
  }
  return clean;
}

// The lookup goes through the table first, so a session is reached only by the user who owns the
// row. The shared pointer keeps the session object alive for the caller even if the registry drops
// it meanwhile.
Result<std::shared_ptr<AgentSession>> agentSessionForUser(const std::string& username,
                                                          int64_t agent_id) {
  std::string token;
  ASSIGN_OR_RETURN(
      bool found,
      appDatabase().queryRow("SELECT token FROM agents WHERE id = ? AND username = ?",
                             {agent_id, username}, [&](const Row& row) { token = row.text(0); }));
  if (!found) {
    return Error("agent not found");
  }
  std::shared_ptr<AgentSession> session = agentRegistry().find(token);
  if (!session) {
    return Error("agent offline");
  }
  return session;
}

void handleAgentWS(Request& request, Response& response) {
  if (!appConfig().AgentsEnabled) {
    return response.error(403, "agents disabled");
  }
  std::string token = request.queryValue("token");
  if (token.empty()) {
    return response.error(401, "token required");
  }
  std::string username;
  std::string name;
  auto found = appDatabase().queryRow("SELECT username, name FROM agents WHERE token = ?", {token},
                                      [&](const Row& row) {
                                        username = row.text(0);
                                        name = row.text(1);
                                      });
  // A database error is answered like an unknown token, so the connection is refused in both
  // cases.
  if (!found.ok() || !*found) {
    logLine("[AGENT] unknown token: %s", tokenPrefix(token).c_str());
    return response.error(401, "invalid token");
  }
  AgentLinkOptions options;
  options.idle_timeout = seconds(60);
  // The callbacks capture copies, so they do not depend on this function's local variables when
  // the link calls them.
  options.on_open = [username, name](const std::shared_ptr<AgentSession>& session) {
    agentRegistry().add(session);
    touchLastSeen(session->token());
    logLine("[AGENT] connected: %s (user=%s)", quoted(name).c_str(), username.c_str());
  };
  options.on_close = [](const std::shared_ptr<AgentSession>& session) {
    // Names the session by its pointer and not by its token, since a device that reconnects brings
    // a new session with the same token.
    agentRegistry().remove(session.get());
    touchLastSeen(session->token());
    logLine("[AGENT] disconnected: %s", tokenPrefix(session->token()).c_str());
  };
  response.switchProtocols([token, options](std::unique_ptr<UpgradedConnection> connection) {
    runAgentLink(std::move(connection), token, options);
  });
}

void handleAgents(Request& request, Response& response) {
  if (!appConfig().AgentsEnabled) {
    return response.error(403, "agents disabled");
  }
  const std::string& username = currentUser(request);
  if (username.empty()) {
    return response.error(401, "unauthorized");
  }
  const std::string& method = request.method();
  if (method == "GET") {
    return listAgents(request, response, username);
  }
  if (method == "POST") {
    return createAgent(request, response, username);
  }
  if (method == "DELETE") {
    return deleteAgent(request, response, username);
  }
  response.error(405, "method not allowed");
}

void handleAgentBundle(Request& request, Response& response) {
  int64_t agent_id = parseDecimal(request.queryValue("agent_id"));
  std::string token;
  std::string name;
  auto found =
      appDatabase().queryRow("SELECT token, name FROM agents WHERE id = ? AND username = ?",
                             {agent_id, currentUser(request)}, [&](const Row& row) {
                               token = row.text(0);
                               name = row.text(1);
                             });
  if (!found.ok() || !*found) {
    return response.error(404, "agent not found");
  }
  // Checked before building, because the kit is meant to carry the Windows and the Linux program.
  if (agentWindowsExecutable().empty() || agentLinuxExecutable().empty()) {
    return response.error(500, "agent binaries are not embedded");
  }
  auto bundle = buildAgentBundle(name, token, agentWSURL(&request));
  if (!bundle.ok()) {
    return response.error(500, bundle.error().message());
  }
  response.setHeader("Content-Type", "application/zip");
  response.setHeader("Content-Disposition", "attachment; filename=\"Zandel-ZDA.zip\"");
  response.send(std::move(*bundle));
}

void handleAgentFS(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "method not allowed");
  }
  auto body = readJsonBody<AgentFSRequest>(request, kAgentFSBodyLimit);
  if (!body.ok()) {
    return response.error(400, "bad json");
  }
  // The action comes from the client, so it is checked before a session is looked up or anything
  // is sent.
  if (!isAllowedAction(body->action)) {
    return response.error(400, "action not allowed");
  }
  auto session = agentSessionForUser(currentUser(request), body->agent_id);
  if (!session.ok()) {
    // Three statuses tell failures apart: 503 when there is no session to use, 504 when the link
    // fails, and 400 when the device answers with an error of its own.
    return response.error(503, session.error().message());
  }
  AgentMessage message = agentMessage(body->action, body->path);
  message.data = body->data;
  auto reply = (*session)->request(std::move(message), agentTimeLimit(seconds(30)));
  if (!reply.ok()) {
    return answerLinkError(response, reply.error());
  }
  if (!reply->error.empty()) {
    return response.error(400, reply->error);
  }
  writeJSON(response, *reply);
}

void handleAgentStream(Request& request, Response& response) {
  auto session =
      agentSessionForUser(currentUser(request), parseDecimal(request.queryValue("agent_id")));
  if (!session.ok()) {
    return response.error(503, session.error().message());
  }
  std::string path = request.queryValue("path");
  // The size must be known before the headers go out, because the range, Content-Length and
  // Content-Range are all worked out from it.
  auto stat = (*session)->request(agentMessage("stat", path), agentTimeLimit(seconds(15)));
  if (!stat.ok()) {
    return answerLinkError(response, stat.error());
  }
  if (!stat->error.empty()) {
    return response.error(400, stat->error);
  }
  int64_t size = 0;
  bool is_dir = false;
  if (const auto* object = stat->data.if_object()) {
    if (const auto* value = object->if_contains("size")) {
      if (value->is_int64()) {
        size = value->as_int64();
      } else if (value->is_uint64()) {
        // Boost.JSON parses an integer above INT64_MAX as uint64; the cap keeps the cast from
        // making it negative.
        size = static_cast<int64_t>(std::min<uint64_t>(value->as_uint64(), INT64_MAX));
      } else if (value->is_double()) {
        size = static_cast<int64_t>(value->as_double());
      }
    }
    if (const auto* value = object->if_contains("is_dir"); value != nullptr && value->is_bool()) {
      is_dir = value->as_bool();
    }
  }
  if (is_dir) {
    return response.error(400, "is a directory");
  }
  AgentByteRange range = parseAgentRange(request.header("Range"), size);
  std::string_view last_name = path;
  if (size_t slash = last_name.rfind('/'); slash != std::string_view::npos) {
    last_name.remove_prefix(slash + 1);
  }
  std::string type = mimeTypeByExtension(fileExtension(last_name));
  response.setHeader("Content-Type", type.empty() ? "application/octet-stream" : type);
  response.setHeader("Accept-Ranges", "bytes");
  if (range.unsatisfiable) {
    response.setHeader("Content-Range", "bytes */" + std::to_string(size));
    return response.error(416, "range not satisfiable");
  }
  response.setHeader("Content-Length", std::to_string(range.length));
  if (request.queryValue("download") == "1") {
    response.setHeader("Content-Disposition",
                       "attachment; filename*=UTF-8''" + urlEncodeFilename(last_name));
  } else {
    // A page or picture of the device opened directly runs in an opaque origin, never with the
    // viewer's session; pictures, media and fetched bytes are not affected by the directive.
    restrictContentPolicy(response, "sandbox");
  }
  // For the last 200 of 1000 bytes this gives "bytes 800-999/1000" with status 206.
  if (range.partial) {
    response.setHeader("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                            std::to_string(range.end) + "/" + std::to_string(size));
    response.setStatus(206);
  } else {
    response.setStatus(200);
  }
  // With nothing to send, the device is not asked for a stream at all.
  if (range.length <= 0) {
    response.send("");
    return;
  }
  // Sends the status and headers ahead of the body. A later failure of the stream can therefore
  // only be logged, not answered with an error status.
  if (Status committed = response.commit(); !committed.ok()) {
    return;
  }
  ResponseByteSink sink(response);
  AgentMessage message = agentMessage("stream", path);
  message.offset = range.start;
  message.size = range.length;
  Status streamed = (*session)->stream(sink, agentTimeLimit(seconds(60)), std::move(message));
  if (!streamed.ok()) {
    logLine("[AGENT] stream %s: %s", path.c_str(), streamed.error().message().c_str());
  }
}

void handleAgentUpload(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "method not allowed");
  }
  std::string name = request.queryValue("name");
  if (name.empty()) {
    return response.error(400, "name required");
  }
  std::optional<std::string> clean = cleanAgentUploadName(name);
  if (!clean) {
    return response.error(400, "bad name");
  }
  std::string dir = request.queryValue("dir");
  // Joined and cleaned again, so dir "docs/" and name "a.txt" give "docs/a.txt". Without a dir the
  // cleaned name is the target.
  std::string target = dir.empty() ? *clean : lexicallyClean(dir + "/" + *clean);
  auto session =
      agentSessionForUser(currentUser(request), parseDecimal(request.queryValue("agent_id")));
  if (!session.ok()) {
    return response.error(503, session.error().message());
  }
  std::string parent = target;
  size_t slash = parent.rfind('/');
  // "a/b/c.txt" has the parent "a/b", "/c.txt" has "/" and "c.txt" has "."; the last two need no
  // mkdir.
  parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
  if (parent != "." && parent != "/") {
    auto made = (*session)->request(agentMessage("mkdir", parent), agentTimeLimit(seconds(20)));
    if (!made.ok()) {
      return answerLinkError(response, made.error());
    }
    if (!made->error.empty()) {
      return response.error(400, made->error);
    }
  }
  // Each chunk is filled before it is sent (the socket hands out whatever has arrived, and one
  // round trip per few kilobytes would pace the upload far below the link's speed), and the
  // next one is read from the body while the device writes the previous one; the device still
  // sees one chunk at a time, each after the previous was confirmed.
  std::string chunk(kUploadChunkBytes, '\0');
  uint64_t received = 0;
  // Reads until the chunk is full or the body ends. A body that ends exactly at a full chunk
  // leaves ended false, and the next call then reports 0 bytes and the end.
  auto fill = [&](size_t& filled, bool& ended) -> Status {
    filled = 0;
    ended = false;
    while (filled < chunk.size()) {
      ASSIGN_OR_RETURN(size_t got, request.readSome(chunk.data() + filled, chunk.size() - filled));
      if (got == 0) {
        ended = true;
        return okStatus();
      }
      filled += got;
      received += got;
      // Counted over the whole upload, not per chunk, and checked after each read, so a body is
      // stopped soon after it passes the limit.
      if (received > kUploadBodyLimit) {
        return Error("http: request body too large");
      }
    }
    return okStatus();
  };
  int64_t offset = 0;
  std::unique_ptr<AgentSession::PendingReply> pending;
  size_t pending_bytes = 0;
  // A body of 600 KiB takes three rounds: 524288 bytes are sent at offset 0, then the remaining
  // 90112 at offset 524288, and the third round reads nothing, waits for the last reply and stops
  // with offset 614400.
  for (;;) {
    size_t filled = 0;
    bool ended = false;
    Status read = fill(filled, ended);
    // The outstanding write is settled before the result of the read is looked at, so none is left
    // open when the function returns, and a device error takes precedence over a read error.
    if (pending) {
      auto written = pending->wait();
      pending.reset();
      if (!written.ok()) {
        return answerLinkError(response, written.error());
      }
      if (!written->error.empty()) {
        return response.error(400, written->error);
      }
      // Moves forward only after the device has confirmed the write, so the offset is both the
      // place of the next chunk and the count of bytes written.
      offset += static_cast<int64_t>(pending_bytes);
    }
    if (!read.ok()) {
      return response.error(400, read.error().message());
    }
    if (filled > 0) {
      AgentMessage message = agentMessage("write", target);
      // The message gets its own encoded copy, which is why the next fill may overwrite chunk
      // while this write is still under way.
      base64JsonInto(std::string_view(chunk.data(), filled), message.data_json);
      message.offset = offset;
      auto sent = (*session)->send(std::move(message), agentTimeLimit(seconds(90)));
      if (!sent.ok()) {
        return answerLinkError(response, sent.error());
      }
      pending = std::move(*sent);
      // Remembered separately because filled belongs to one round, while the confirmation arrives
      // in the next.
      pending_bytes = filled;
      continue;  // the body's end, if it came now, is seen by the next (empty) read
    }
    if (ended) {
      break;
    }
  }
  AgentUploadResponse uploaded;
  uploaded.path = target;
  // The last reply was awaited before the loop ended, so this is the confirmed size.
  uploaded.size = offset;
  writeJSON(response, uploaded);
}

}  // namespace zandel
