/*
 * Names the Linux machine and program, and registers the program as a systemd user unit.
 * Installing writes the unit file and then has systemctl reload and enable it; uninstalling
 * disables the unit first and then deletes the file. Both find the file through the same folder
 * lookup and unit name, so they must run with the same environment to meet at the same path.
 */
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "system_info.h"

extern char** environ;

namespace zda {

namespace {

// The folder of user units: $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user.
zandel::Result<std::filesystem::path> userUnitDir() {
  // Read once on the main thread before anything else runs.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {  // NOLINT
    return std::filesystem::path(config) / "systemd" / "user";
  }
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  // An empty HOME counts as unset; otherwise the unit path would become relative to the current
  // folder.
  if (home == nullptr || *home == '\0') {
    return zandel::Error("HOME is not set");
  }
  return std::filesystem::path(home) / ".config" / "systemd" / "user";
}

// Runs systemctl --user with fixed arguments (never through a shell); its exit status.
int systemctl(std::initializer_list<const char*> args) {
  // posix_spawnp wants an array of non-const pointers that ends in a null pointer, hence the casts
  // and the last push_back.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("systemctl"));
  argv.push_back(const_cast<char*>("--user"));
  for (const char* arg : args) {
    argv.push_back(const_cast<char*>(arg));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno. A failed start gives -1, which
  // callers see as just another non-zero result.
  if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait; only that case is retried, so that the child is still
    // reaped.
    if (errno != EINTR) {
      return -1;
    }
  }
  // A child killed by a signal has no exit status and is reported as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* kUnitName = "zda.service";

// systemd unit files take paths with spaces and most characters only quoted and escaped.
std::string quoteForUnit(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    // systemd expands % specifiers in these values, so a literal one is doubled: /opt/50% a
    // becomes "/opt/50%% a".
    if (c == '%') {
      out += '%';
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string hostName() {
  // The array starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even if it was cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    return "unknown";
  }
  return name;
}

std::string systemName() { return "linux"; }

std::string systemRelease() {
  struct utsname info {};
  if (uname(&info) != 0) {
    return "";
  }
  return std::string(info.sysname) + " " + info.release + " " + info.machine;
}

zandel::Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  // /proc/self/exe is a link to the running program's file, so the result does not depend on
  // argv[0] or the current folder.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return zandel::Error("cannot find the agent's own file: " + ec.message());
  }
  return path;
}

zandel::Result<std::string> installAutostart(const std::filesystem::path& executable) {
  ASSIGN_OR_RETURN(auto dir, userUnitDir());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return zandel::Error("cannot create " + dir.string() + ": " + ec.message());
  }
  const auto unit = dir / kUnitName;
  {
    // The block closes the file before systemctl reads it.
    std::ofstream out(unit, std::ios::binary | std::ios::trunc);
    out << "[Unit]\n"
           "Description=Zandel agent (zda)\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "ExecStart="
        << quoteForUnit(executable.string())
        << "\n"
           "WorkingDirectory="
        << quoteForUnit(executable.parent_path().string())
        << "\n"
           "Restart=always\n"
           "RestartSec=10\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
    // Also catches a failed open, because the stream is then already in a failed state.
    if (!out.flush()) {
      return zandel::Error("cannot write " + unit.string());
    }
  }
  // The reload comes first so that the user manager knows the new file; if it fails, enable is not
  // tried.
  if (systemctl({"daemon-reload"}) != 0 || systemctl({"enable", "--now", kUnitName}) != 0) {
    return zandel::Error("wrote " + unit.string() +
                         ", but could not enable it; run: systemctl --user enable --now " +
                         kUnitName);
  }
  return "installed " + unit.string() + ": the agent now starts at logon";
}

zandel::Result<std::string> uninstallAutostart() {
  ASSIGN_OR_RETURN(auto dir, userUnitDir());
  const auto unit = dir / kUnitName;
  std::error_code ec;
  if (!std::filesystem::exists(unit, ec)) {
    return "nothing to remove: " + unit.string() + " does not exist";
  }
  // Stopping may fail when no user manager runs; the unit file goes anyway.
  const bool disabled = systemctl({"disable", "--now", kUnitName}) == 0;
  // Deleted only after the disable call, which needs the unit file to know what to undo.
  std::filesystem::remove(unit, ec);
  if (ec) {
    return zandel::Error("cannot remove " + unit.string() + ": " + ec.message());
  }
  (void)systemctl({"daemon-reload"});
  return "removed " + unit.string() + (disabled ? "" : " (systemctl could not stop it)");
}

}  // namespace zda
