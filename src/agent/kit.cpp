/*
 * Gives a user what they need to run an agent: a device token, the address to connect to, and the
 * kit itself, as a folder in the user's storage or as a ZIP held in memory. Both forms take their
 * contents from the same builders, so a change to the configuration or instruction text reaches
 * both. Writing the folder logs a file's failure and goes on to the next file, while building the
 * ZIP stops at the first error and returns it. Folder work goes through RootDir handles, and the
 * rename of an older kit folder has to come before the new one is created.
 */
#include "agent/kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/formats/zip_writer.h"
#include "base/crypto.h"
#include "base/embedded.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/json_writer.h"
#include "platform/beneath.h"
#include "server/state.h"

namespace zandel {

namespace {

// None of these equals a current kit name (zda.exe, zda, zda.json, README.txt), so the removal
// cannot hit a file writeAgentKit has just written.
constexpr std::string_view kLegacyFiles[] = {"zd-agent.exe", "zd-agent-linux", "zd-agent.json"};

// A path that was not embedded gives an empty view, not an error.
std::string_view embedded(std::string_view path) {
  const EmbeddedFile* file = findEmbeddedFile(path);
  return file == nullptr ? std::string_view() : file->data;
}

// A JSON string literal the way the JSON writer spells it.
std::string jsonString(std::string_view text) {
  // The writer adds the quotes and escapes, so a quote or backslash in the text cannot break the
  // configuration around it.
  std::string literal = toJson(text);
  literal.pop_back();  // the line end
  return literal;
}

// Replaces the whole content of an existing file. With O_NOFOLLOW a symbolic link under `name`
// makes the open fail instead of being written through, and `mode` matters only when the file is
// created.
Status writeWhole(const RootDir& folder, std::string_view name, std::string_view bytes,
                  mode_t mode) {
  ASSIGN_OR_RETURN(Fd fd, folder.open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  size_t done = 0;
  // write() may take only part of the bytes: with 100 to write and 60 taken, `done` is 60 and the
  // next call offers the other 40. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    // Interrupted by a signal before anything was written, so the same range is offered again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero counts as a failure too, since retrying without progress could loop without end.
    if (n <= 0) {
      return writeError("write " + folder.pathOf(name), errno);
    }
    done += static_cast<size_t>(n);
  }
  return okStatus();
}

// Writes the file unless something is there already (a link counts as itself).
Status writeFileIfMissing(const RootDir& folder, std::string_view name, std::string_view bytes,
                          mode_t mode) {
  // Any lstat failure counts as missing; if something else is wrong, the error of writeWhole
  // reaches the caller.
  if (folder.lstat(name).ok()) {
    return okStatus();
  }
  return writeWhole(folder, name, bytes, mode);
}

// Best effort: a file that cannot be removed is logged and the next name is still tried.
void removeLegacyAgentFiles(const RootDir& kit) {
  for (std::string_view name : kLegacyFiles) {
    if (!kit.existsNoFollow(name)) {
      continue;
    }
    if (Status removed = kit.remove(name); !removed.ok()) {
      logLine("[AGENT] remove legacy %s: %s", kit.pathOf(name).c_str(),
              removed.error().message().c_str());
    }
  }
}

Result<RootDir> openUserRoot(const std::string& username) {
  ASSIGN_OR_RETURN(RootDir storage, RootDir::open(storageRoot()));
  return storage.openSub(username);
}

}  // namespace

std::string_view agentWindowsExecutable() { return embedded("agent/zda.exe"); }
std::string_view agentLinuxExecutable() { return embedded("agent/zda"); }

// The fixed parts are JSON already and only the two values need jsonString. A new key has to go in
// at its sorted place, with the commas kept right by hand.
std::string buildAgentConfig(std::string_view token, std::string_view server_url) {
  return "{\n"
         "  \"allowed_root\": \".\",\n"
         "  \"chunk_size_kb\": 256,\n"
         "  \"reconnect_delay_seconds\": 5,\n"
         "  \"server_url\": " +
         jsonString(server_url) + ",\n  \"token\": " + jsonString(token) + "\n}";
}

std::string buildAgentReadme(std::string_view device_name, std::string_view server_url) {
  std::string text;
  text += "Zandel Agent (ZDA)\n";
  text += std::string(24, '=') + "\n\n";
  text += "Устройство: " + std::string(device_name) + "\n";
  text += "Сервер:     " + std::string(server_url) + "\n\n";
  text +=
      "Windows:\n"
      "  1. Распакуйте архив в отдельную папку.\n"
      "  2. Запустите zda.exe — агент подключится к серверу.\n"
      "  3. Чтобы открыть доступ к другой папке, выполните в консоли\n"
      "     zda.exe --sandbox \"C:\\путь\\к\\папке\" и перезапустите агент.\n"
      "  4. Для автозапуска при входе в систему выполните zda.exe --install.\n\n"
      "Linux:\n"
      "  chmod +x zda\n"
      "  ./zda --sandbox /путь/к/папке\n"
      "  ./zda --install   (автозапуск при входе в систему)\n\n"
      "Агент обслуживает только папку, указанную в allowed_root (по умолчанию —\n"
      "папку, в которой лежит сам агент). Все операции выполняются только внутри\n"
      "этой песочницы.\n";
  return text;
}

// With no configured address, no request and ListenPort 8080, the host becomes localhost:8080 and
// the scheme follows UseHTTPS alone.
std::string agentWSURL(const Request* request) {
  const Config& config = appConfig();
  std::string configured(trimUnicodeSpace(config.AgentServerURL));
  // A configured address is returned as it stands, so it must already carry its scheme and path;
  // nothing is appended.
  if (!configured.empty()) {
    return configured;
  }
  // Requests reach this server over plain HTTP (TLS ends at the proxy in front).
  bool secure =
      config.UseHTTPS || (request != nullptr &&
                          equalsIgnoringAsciiCase(request->header("X-Forwarded-Proto"), "https"));
  std::string host;
  if (request != nullptr) {
    // The forwarded host comes first because behind a proxy the Host header may name the inner
    // server, which agents outside cannot reach.
    host = std::string(request->header("X-Forwarded-Host"));
    if (host.empty()) {
      host = std::string(request->header("Host"));
    }
  }
  if (host.empty()) {
    host = "localhost:" + config.ListenPort;
  }
  return std::string(secure ? "wss" : "ws") + "://" + host + "/ws/agent";
}

// The lowest id decides which device is the first, so repeated calls give the same token while
// that row exists.
Result<std::string> ensureDefaultAgent(const std::string& username) {
  std::string token;
  ASSIGN_OR_RETURN(
      bool found,
      appDatabase().queryRow("SELECT token FROM agents WHERE username = ? ORDER BY id LIMIT 1",
                             {username}, [&](const Row& row) { token = row.text(0); }));
  if (found) {
    return token;
  }
  // The new token is returned only after its row is stored; a failed insert gives the error, so no
  // caller writes a kit for an unknown token.
  ASSIGN_OR_RETURN(token, generateSecureToken());
  auto inserted = appDatabase().exec(
      "INSERT INTO agents (username, token, name, description) VALUES (?, ?, ?, ?)",
      {username, token, kDefaultAgentName, kDefaultAgentDescription});
  if (!inserted.ok()) {
    return inserted.error();
  }
  return token;
}

// Does nothing when the user's folder cannot be opened, there is no old kit, or a new one already
// exists; two kits are never merged.
void migrateAgentKitDir(const std::string& username) {
  auto root = openUserRoot(username);
  if (!root.ok()) {
    return;
  }
  if (!root->existsNoFollow(kLegacyAgentKitFolder) || root->existsNoFollow(kAgentKitFolder)) {
    return;
  }
  std::string from = root->pathOf(kLegacyAgentKitFolder);
  std::string to = root->pathOf(kAgentKitFolder);
  // Replace::no covers a target that appears between the check above and the rename.
  if (Status renamed = root->rename(kLegacyAgentKitFolder, *root, kAgentKitFolder, Replace::no);
      !renamed.ok()) {
    logLine("[AGENT] kit rename %s -> %s: %s", from.c_str(), to.c_str(),
            renamed.error().message().c_str());
    return;
  }
  logLine("[AGENT] kit renamed: %s -> %s", from.c_str(), to.c_str());
}

void writeAgentKit(const std::string& username, const std::string& token,
                   const std::string& server_url) {
  if (!appConfig().AgentsEnabled) {
    return;
  }
  // Must precede the mkdir below: once the new folder exists, migrateAgentKitDir leaves the old
  // one where it is.
  migrateAgentKitDir(username);
  // Used only in messages; the folder itself is reached through the handles below.
  std::string folder_path = storageRoot() + "/" + username + "/" + std::string(kAgentKitFolder);
  // A lambda with its own Result lets the early-return macros work inside a void function, and
  // gives all setup failures one place to be logged.
  auto kit = [&]() -> Result<RootDir> {
    ASSIGN_OR_RETURN(RootDir storage, RootDir::open(storageRoot()));
    RETURN_IF_ERROR(storage.makeFolders(username));
    ASSIGN_OR_RETURN(RootDir root, storage.openSub(username));
    // 0777 less the umask, unlike other folders: the agent may run as another local user.
    if (::mkdirat(root.fd(), std::string(kAgentKitFolder).c_str(), 0777) != 0 && errno != EEXIST) {
      return fileError("mkdir " + folder_path, errno);
    }
    return root.openSub(kAgentKitFolder);
  }();
  if (!kit.ok()) {
    logLine("[AGENT] kit mkdir %s: %s", folder_path.c_str(), kit.error().message().c_str());
    return;
  }
  if (Status s = writeFileIfMissing(*kit, "zda.exe", agentWindowsExecutable(), 0755); !s.ok()) {
    logLine("[AGENT] kit exe: %s", s.error().message().c_str());
  }
  if (Status s = writeFileIfMissing(*kit, "zda", agentLinuxExecutable(), 0755); !s.ok()) {
    logLine("[AGENT] kit linux: %s", s.error().message().c_str());
  }
  // An existing configuration is kept, so an allowed_root the user has changed survives; a
  // different token or address passed later does not reach that file.
  if (Status s = writeFileIfMissing(*kit, "zda.json", buildAgentConfig(token, server_url), 0644);
      !s.ok()) {
    logLine("[AGENT] kit config: %s", s.error().message().c_str());
  }
  if (Status s =
          writeWhole(*kit, "README.txt", buildAgentReadme(kDefaultAgentName, server_url), 0644);
      !s.ok()) {
    logLine("[AGENT] kit readme: %s", s.error().message().c_str());
  }
  removeLegacyAgentFiles(*kit);
}

namespace {

// Appends to a string it only refers to, so the string must outlive the sink.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status write(std::string_view data) override {
    out_.append(data);
    return okStatus();
  }

 private:
  std::string& out_;
};

}  // namespace

Result<std::string> buildAgentBundle(std::string_view device_name, std::string_view token,
                                     std::string_view server_url) {
  // Declared before the sink and the writer, which both work on it and are destroyed first.
  std::string zip;
  StringSink sink(zip);
  ZipWriter writer(sink);
  ZipFileOptions deflate;
  // Writes one complete entry; the ZIP writer gets each file begun, filled and finished before the
  // next one starts.
  auto add = [&](std::string_view name, std::string_view bytes) -> Status {
    // No time and no permissions: the same kit gives the same bytes.
    ASSIGN_OR_RETURN(ByteSink * entry, writer.beginFile(name, 0, 0, deflate));
    RETURN_IF_ERROR(entry->write(bytes));
    return writer.finishFile();
  };
  RETURN_IF_ERROR(add("zda.exe", agentWindowsExecutable()));
  RETURN_IF_ERROR(add("zda", agentLinuxExecutable()));
  RETURN_IF_ERROR(add("zda.json", buildAgentConfig(token, server_url)));
  RETURN_IF_ERROR(add("README.txt", buildAgentReadme(device_name, server_url)));
  // A ZIP ends with its central directory, without which readers cannot list the entries, so the
  // string is complete only after this.
  RETURN_IF_ERROR(writer.finish());
  return zip;
}

}  // namespace zandel
