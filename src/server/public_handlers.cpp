/*
 * Answers with content built into the executable and two switches from the installed
 * configuration. No handler here reads the session or queries the database, so an answer does not
 * depend on who asks. The page, configuration and version replies forbid caching, so that a client
 * notices a new build or a changed switch; the two office replies set only their content type.
 */
#include "server/public_handlers.h"

#include "base/embedded.h"
#include "http/json_io.h"
#include "server/state.h"
#include "server/version.h"

namespace zandel {
namespace {

constexpr std::string_view kNoStore = "no-store, no-cache, must-revalidate";

struct ConfigResponse {
  bool agents_enabled;
  std::string_view build_time;
  bool office_integration_enabled;
  std::string_view version;
};

void writeJson(JsonWriter& w, const ConfigResponse& r) {
  w.beginObject();
  w.field("agents_enabled", r.agents_enabled);
  w.field("build_time", r.build_time);
  w.field("office_integration_enabled", r.office_integration_enabled);
  w.field("version", r.version);
  w.endObject();
}

struct VersionResponse {
  std::string_view build_time;
  std::string_view version;
};

void writeJson(JsonWriter& w, const VersionResponse& r) {
  w.beginObject();
  w.field("build_time", r.build_time);
  w.field("version", r.version);
  w.endObject();
}

}  // namespace

void handleIndex(Request& request, Response& response) {
  // Any other path routed here gets a 404 instead of the page.
  if (request.path() != "/") {
    return response.error(404, "404 page not found");
  }
  const EmbeddedFile* page = findEmbeddedFile("templates/index.html");
  if (page == nullptr) {
    return response.error(500, "Template not found");
  }
  response.setHeader("Cache-Control", std::string(kNoStore));
  response.setHeader("Pragma", "no-cache");
  response.setHeader("Expires", "0");
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.sendStatic(page->data);
}

void handleConfig(Request& /*request*/, Response& response) {
  response.setHeader("Cache-Control", std::string(kNoStore));
  sendJson(response, ConfigResponse{
                         .agents_enabled = appConfig().AgentsEnabled,
                         .build_time = BuildTime,
                         .office_integration_enabled = appConfig().OfficeIntegrationEnabled,
                         .version = Version,
                     });
}

void handleVersion(Request& /*request*/, Response& response) {
  response.setHeader("Cache-Control", std::string(kNoStore));
  sendJson(response, VersionResponse{.build_time = BuildTime, .version = Version});
}

void handleOfficeDirsDisabled(Request& request, Response& response) {
  // Listing still works and shows no catalogs, while a request to connect or disconnect one is
  // refused.
  if (request.method() != "GET") {
    return response.error(403, "Office integration disabled");
  }
  response.setHeader("Content-Type", "application/json");
  response.sendStatic(R"({"catalogs":[]})");
}

// The method is not examined: each request gets the same two empty lists.
void handleOfficeDocsDisabled(Request& /*request*/, Response& response) {
  response.setHeader("Content-Type", "application/json");
  response.sendStatic(R"({"docs":[],"catalogs":[]})");
}

}  // namespace zandel
