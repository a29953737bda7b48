// The command line and the connection loop of the agent: read zda.json beside the executable,
// open the shared folder, connect, serve, and connect again after a pause when the link ends.
#include "agent_main.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "config.h"
#include "link.h"
#include "log.h"
#include "reconnect.h"
#include "session.h"
#include "system_info.h"
#include "version.h"

namespace zda {

namespace {

// Printed alone by --help on stdout, and appended to the "unknown option" message on stderr.
constexpr const char* kUsage =
    "Usage: zda [option]\n"
    "\n"
    "Without an option the agent reads zda.json beside itself, connects to \"server_url\" and\n"
    "serves the folder named by \"allowed_root\" (by default its own folder) until it is\n"
    "stopped. Every operation stays inside that folder.\n"
    "\n"
    "Options:\n"
    "  --sandbox PATH  share the folder PATH instead: writes it into zda.json as "
    "\"allowed_root\";\n"
    "                  restart the agent afterwards\n"
    "  --install       start the agent at logon (Linux: a systemd user unit; Windows: the\n"
    "                  Run key of the current user)\n"
    "  --uninstall     undo --install\n"
    "  --version       print the version\n"
    "  --help          print this text\n";

// Writes by length and adds nothing, so callers bring their own newline; the flush makes the text
// appear at once even when stdout is a pipe or a file.
void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printError(const std::string& text) {
  // Prefix, text and newline are joined first so that they go out in one write.
  const std::string line = "zda: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The session of one connection, made when the upgrade succeeds and stopped when it ends.
class SessionHandler : public LinkHandler {
 public:
  // The sandbox is held by reference and must outlive the handler; serve() declares it first, so
  // it is destroyed last.
  SessionHandler(Sandbox& sandbox, AgentFacts facts, SessionOptions options)
      : sandbox_(sandbox), facts_(std::move(facts)), options_(options) {}

  void opened(Link& link) override {
    logLine("connected");
    // Each connection gets a fresh session, so no session state carries over a reconnect; sandbox,
    // facts and options are reused.
    session_ = std::make_unique<Session>(sandbox_, link, facts_, options_);
  }
  void text(std::string_view frame) override {
    // A frame that arrives while no session exists is dropped.
    if (session_) {
      session_->onText(frame);
    }
  }
  void closed() override {
    if (session_) {
      // The session was given the Link, which is valid only until closed() returns, so it must be
      // both stopped and destroyed within this call.
      session_->stop();
      session_.reset();
    }
  }

 private:
  Sandbox& sandbox_;
  AgentFacts facts_;
  SessionOptions options_;
  std::unique_ptr<Session> session_;
};

int setSandbox(const std::filesystem::path& config_file, const std::string& folder) {
  std::error_code ec;
  // A relative folder is resolved against the current directory here, but a relative
  // "allowed_root" is later taken from the configuration's folder. Storing the absolute path keeps
  // the meaning: "data" given in /home/u is saved as /home/u/data.
  auto absolute = std::filesystem::absolute(pathFromUtf8(folder), ec);
  if (ec || !std::filesystem::is_directory(absolute, ec)) {
    printError("--sandbox: " + folder + " is not a folder");
    return 2;
  }
  std::ifstream in(config_file, std::ios::binary);
  if (!in) {
    printError("cannot read " + pathToUtf8(config_file) +
               ": --sandbox changes the configuration the kit came with");
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Closed before the rename below, since Windows can refuse to replace a file that is still open.
  in.close();
  auto updated = configWithAllowedRoot(text.str(), pathToUtf8(absolute.lexically_normal()));
  if (!updated.ok()) {
    printError(pathToUtf8(config_file) + ": " + updated.error().message());
    return 2;
  }
  // The new text goes to a neighbour file in the same folder and then takes the old name, so
  // zda.json stays as it was until the complete text has been written. The inner block closes the
  // stream before the rename.
  const auto temp = pathToUtf8(config_file) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << *updated;
    if (!out.flush()) {
      printError("cannot write " + temp);
      return 1;
    }
  }
  std::filesystem::rename(temp, config_file, ec);
  if (ec) {
    printError("cannot replace " + pathToUtf8(config_file) + ": " + ec.message());
    return 1;
  }
  printOut("shared folder set to " + pathToUtf8(absolute.lexically_normal()) +
           "; restart the agent to use it\n");
  return 0;
}

// Returns only when the setup fails; once the loop starts, it runs until the process is stopped.
int serve(const std::filesystem::path& config_file) {
  auto config = loadAgentConfig(config_file);
  if (!config.ok()) {
    printError("configuration: " + config.error().message());
    printError(
        "the kit's zda.json must lie beside the agent; download the kit again if it is lost");
    return 2;
  }
  // Loading has already checked this address but keeps only the two strings, so it is split again
  // here to get the parts.
  auto address = serverAddress(config->server_url, config->token);
  if (!address.ok()) {
    printError("configuration: " + address.error().message());
    return 2;
  }
  const auto root = sharedFolder(*config, config_file.parent_path());
  auto sandbox = Sandbox::open(pathToUtf8(root));
  if (!sandbox.ok()) {
    printError("allowed_root: " + sandbox.error().message());
    return 2;
  }
  logLine(std::string("zda ") + kAgentVersion + " sharing " + pathToUtf8(root));
  AgentFacts facts{hostName(), systemName(), systemRelease(), kAgentVersion};
  SessionOptions options;
  // The configuration limits the value to 1..16384, so the product is at most 16 MiB; the default
  // 256 gives 262144 bytes.
  options.chunk_bytes = static_cast<size_t>(config->chunk_size_kb) * 1024;
  SessionHandler handler(**sandbox, facts, options);
  ReconnectDelay delay(std::chrono::seconds(config->reconnect_delay_seconds),
                       std::chrono::seconds(300));
  for (;;) {
    // The display form is logged because the target contains the token.
    logLine("connecting to " + address->display);
    const LinkOutcome outcome = runLink(*address, handler);
    if (outcome.was_open) {
      // Only a connection that was really open resets the delay, and it must happen before next()
      // is asked below; failed attempts in a row leave its state alone.
      delay.reset();
      logLine("disconnected: " + outcome.reason);
    } else {
      logLine("connection failed: " + outcome.reason);
    }
    const auto wait = delay.next();
    char seconds[32];
    // The count is in milliseconds: 7500 is logged as "7.5".
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(wait.count()) / 1000.0);
    logLine(std::string("next attempt in ") + seconds + " s");
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

// The status is 0 for success, 2 for arguments or a configuration that cannot be used, and 1 when
// an operation on the system fails.
int agentMain(const std::vector<std::string>& args) {
  auto executable = executablePath();
  if (!executable.ok()) {
    printError(executable.error().message());
    return 1;
  }
  // Taken from the executable's folder, not the current directory, so a start at logon finds the
  // same file.
  const auto config_file = executable->parent_path() / "zda.json";
  if (args.empty()) {
    return serve(config_file);
  }
  const std::string& option = args[0];
  if (option == "--help" || option == "-h") {
    printOut(kUsage);
    return 0;
  }
  if (option == "--version" || option == "-version" || option == "version") {
    printOut(std::string("zda ") + kAgentVersion + " (" + systemName() + ")\n");
    return 0;
  }
  if (option == "--sandbox") {
    // Exactly one path is accepted: an unquoted folder name with a space arrives as several
    // arguments and is refused rather than cut short.
    if (args.size() != 2 || args[1].empty()) {
      printError("--sandbox needs a folder: zda --sandbox PATH");
      return 2;
    }
    return setSandbox(config_file, args[1]);
  }
  if (option == "--install" || option == "--uninstall") {
    if (args.size() != 1) {
      printError(option + " takes no argument");
      return 2;
    }
    // Only --install checks the configuration; --uninstall still runs when zda.json is broken or
    // lost.
    if (option == "--install") {
      // A broken configuration would only fail again at every logon: say so now.
      if (auto config = loadAgentConfig(config_file); !config.ok()) {
        printError("configuration: " + config.error().message());
        return 2;
      }
    }
    auto result = option == "--install" ? installAutostart(*executable) : uninstallAutostart();
    if (!result.ok()) {
      printError(result.error().message());
      return 1;
    }
    printOut(*result + "\n");
    return 0;
  }
  printError("unknown option " + option + "\n" + kUsage);
  return 2;
}

}  // namespace zda
