/*
 * Answers a GET with a page built afresh: the version, the caller and the configuration go into
 * one map of named values, the embedded template is parsed against the map's names, then rendered
 * with the same map. Because both steps share the map, a name the parser accepted has a value at
 * rendering. A missing page, a parse failure or a render failure ends in a 500.
 */
#include "help/help.h"

#include <filesystem>

#include "base/embedded.h"
#include "base/log.h"
#include "server/middleware.h"
#include "server/state.h"
#include "server/version.h"

namespace zandel {
namespace {

// The error_code overload keeps a failed lookup from throwing; the result is then empty.
std::string workingDirectory() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::current_path(error);
  return error ? std::string() : dir.string();
}

// A failed query counts as 0, so the page still renders.
int64_t countRows(std::string_view sql) {
  int64_t count = 0;
  Result<bool> found =
      appDatabase().queryRow(sql, {}, [&](const Row& row) { count = row.int64(0); });
  return found.ok() ? count : 0;
}

}  // namespace

TemplateValues helpPageData(const Request& request) {
  const Config& config = appConfig();
  const std::string* role = request.context(contextKey::role);
  const std::string work_dir = workingDirectory();
  std::string db_path = config.DatabasePath;
  // A relative path is resolved against the working directory: "data/app.db" under "/srv" becomes
  // "/srv/data/app.db". With an empty work_dir it stays relative.
  if (!std::filesystem::path(db_path).is_absolute()) {
    db_path = (std::filesystem::path(work_dir) / db_path).string();
  }
  // A name used anywhere in the template must be a key here, even inside a block that is not
  // rendered, or parsing refuses the page.
  return {
      {"Version", std::string(Version)},
      {"BuildTime", std::string(BuildTime)},
      {"Username", currentUsername(request)},
      {"IsAdmin", role != nullptr && *role == "admin"},
      {"Embed", request.queryValue("embed") == "1"},
      {"WorkDir", work_dir},
      {"DBPath", db_path},
      {"StorageDir", storageRoot()},
      {"Listen", config.ListenAddress + ":" + config.ListenPort},
      {"UseHTTPS", config.UseHTTPS},
      {"Agents", config.AgentsEnabled},
      {"Office", config.OfficeIntegrationEnabled},
      {"SessionTTL", config.SessionTTLDays},
      {"UserQuotaMB", config.UserQuotaMB},
      {"DefaultQuota", config.DefaultUserQuotaMB},
      {"CookieDomain", config.CookieDomain},
      {"AgentURL", config.AgentServerURL},
      {"UserCount", countRows("SELECT COUNT(*) FROM users")},
      {"AgentCount", countRows("SELECT COUNT(*) FROM agents")},
  };
}

void handleHelp(Request& request, Response& response) {
  if (request.method() != "GET") {
    return response.error(405, "Method not allowed");
  }
  const EmbeddedFile* page = findEmbeddedFile("templates/help.html");
  if (page == nullptr) {
    return response.error(500, "Help not found");
  }
  TemplateValues data = helpPageData(request);
  Result<HtmlTemplate> parsed = HtmlTemplate::parse(page->data, data);
  if (!parsed.ok()) {
    logLine("[HELP] parse: %s", parsed.error().message().c_str());
    return response.error(500, "Help template error");
  }
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Cache-Control", "no-store, no-cache, must-revalidate");
  response.setHeader("Pragma", "no-cache");
  response.setHeader("Expires", "0");
  // The page is built whole before anything is sent, so an execution error leaves no partial
  // page; the answer is then a plain 500.
  Result<std::string> html = parsed->render(data);
  if (!html.ok()) {
    logLine("[HELP] execute: %s", html.error().message().c_str());
    return response.error(500, "Help template error");
  }
  response.send(std::move(html).value());
}

}  // namespace zandel
