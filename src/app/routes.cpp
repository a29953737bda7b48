#include "app/routes.h"

#include "archive/create.h"
#include "archive/extract.h"
#include "archive/listing.h"
#include "auth/accounts.h"
#include "auth/user_admin.h"
#include "auth/user_delete.h"
#include "dav/app_passwords.h"
#include "dav/handlers.h"
#include "files/download.h"
#include "files/edit.h"
#include "files/listing.h"
#include "files/paste.h"
#include "files/upload.h"
#include "files/view.h"
#include "help/help.h"
#include "http/static_files.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/public_handlers.h"
#include "storage/handlers.h"

namespace zandel {
namespace {

// Routes whose handlers arrive with later subsystems.
void notImplemented(Request& /*request*/, Response& response) {
  response.error(501, "Not implemented");
}

Handler admin(Handler handler) { return authMiddleware(adminOnly(std::move(handler))); }

}  // namespace

Router buildRouter(const Config& config) {
  Router router;
  const Handler pending = notImplemented;
  // Routes that answer after the session check alone: from memory while the session is cached.
  const RoutePolicy after_session = {.dispatch = Dispatch::inlineFirst};

  router.handle("/static/", serveStaticFiles, {.dispatch = Dispatch::inlineNonBlocking});
  router.handle("/", handleIndex, {.dispatch = Dispatch::inlineNonBlocking});

  // Accounts.
  router.handle("/api/auth/register", handleRegister);
  router.handle("/api/auth/login", handleLogin);
  router.handle("/api/auth/logout", handleLogout);
  router.handle("/api/auth/status", handleMe, {.dispatch = Dispatch::inlineFirst});
  router.handle("/api/config", handleConfig, {.dispatch = Dispatch::inlineNonBlocking});
  router.handle("/api/version", handleVersion, {.dispatch = Dispatch::inlineNonBlocking});
  router.handle("/help", optionalAuth(handleHelp));
  router.handle("/api/auth/change-password", authMiddleware(handleChangePassword));

  // Notes.
  for (const char* path :
       {"/api/notes", "/api/notes/create", "/api/notes/update", "/api/notes/delete",
        "/api/notes/move", "/api/notes/topics", "/api/notes/topics/create",
        "/api/notes/topics/rename", "/api/notes/topics/delete", "/api/notes/topics/encrypt",
        "/api/notes/vault/status", "/api/notes/vault/setup", "/api/notes/vault/unlock",
        "/api/notes/vault/change-password", "/api/notes/vault/lock", "/api/notes/image-proxy"}) {
    router.handle(path, authMiddleware(pending), after_session);
  }

  // Files and archives. A body cap is the most its handler reads (the connection receives the
  // body, up to one byte more, before a worker is taken); uploads, downloads and views stream.
  router.handle("/api/files", authMiddleware(handleListFiles));
  router.handle("/api/files/usage", authMiddleware(handleUsage));
  router.handle("/api/files/view", authMiddleware(handleViewFile),
                {.dispatch = Dispatch::streamingAnswer});
  router.handle("/api/files/download", authMiddleware(handleDownloadFile),
                {.dispatch = Dispatch::streamingAnswer});
  router.handle("/api/files/paste", authMiddleware(handlePasteFiles),
                {.body_cap = size_t{16} << 20});
  router.handle("/api/files/upload", authMiddleware(handleUploadFile),
                {.dispatch = Dispatch::streamingBody});
  router.handle("/api/files/upload-check", authMiddleware(handleUploadCheck),
                {.body_cap = size_t{8} << 20});
  router.handle("/api/files/save", authMiddleware(handleSaveFile), {.body_cap = size_t{10} << 20});
  router.handle("/api/files/delete", authMiddleware(handleDeleteFile));
  router.handle("/api/files/mkdir", authMiddleware(handleMkdir));
  router.handle("/api/files/create-text", authMiddleware(handleCreateTextFile));
  router.handle("/api/files/rename", authMiddleware(handleRenameFile));
  router.handle("/api/archive/list", authMiddleware(handleArchiveList));
  router.handle("/api/archive/extract", authMiddleware(handleArchiveExtract));
  router.handle("/api/archive/create", authMiddleware(handleArchiveCreate));

  // Administration.
  router.handle("/api/admin/users", admin(handleAdminListUsers));
  router.handle("/api/admin/logs", admin(handleAdminListLogs));
  router.handle("/api/admin/set-role", admin(handleAdminSetRole));
  router.handle("/api/admin/delete-user", admin(handleAdminDeleteUser));
  router.handle("/api/admin/create-user", admin(handleAdminCreateUser));
  router.handle("/api/admin/set-password", admin(handleAdminSetPassword));
  router.handle("/api/admin/update-user", admin(handleAdminUpdateUser));
  // Grant handlers decide themselves what a non-administrator may do.
  router.handle("/api/admin/grants", authMiddleware(pending), after_session);
  router.handle("/api/admin/revoke-grant", authMiddleware(pending), after_session);
  router.handle("/api/admin/set-quota", admin(handleAdminSetQuota));
  router.handle("/api/admin/disks", admin(handleAdminDisks));
  router.handle("/api/admin/disk-quota", admin(handleAdminSetDiskQuota));

  // Sharing.
  router.handle("/api/users/list", authMiddleware(pending), after_session);
  router.handle("/api/shared", authMiddleware(pending), after_session);

  // Remote agents: registered whatever the configuration says; the handlers answer the
  // disabled state themselves. The link proves itself with its token, not a session.
  router.handle("/ws/agent", pending);
  for (const char* path : {"/api/agents", "/api/agents/fs", "/api/agents/stream",
                           "/api/agents/upload", "/api/agents/bundle"}) {
    router.handle(path, authMiddleware(pending), after_session);
  }

  // The file-access protocol for file managers and sync programs, entered with app passwords
  // (its own Basic authentication inside the handler). Its methods differ in kind: PUT streams
  // like an upload, GET like a download.
  router.handle("/dav/", handleDav, kDavRoutePolicy);
  router.handle("/dav", handleDav, kDavRoutePolicy);
  router.handle("/api/app-passwords", authMiddleware(handleAppPasswords));
  router.handle("/api/app-passwords/revoke", authMiddleware(handleAppPasswordRevoke));

  // Office catalogs, bound once according to the configuration.
  if (config.OfficeIntegrationEnabled) {
    router.handle("/api/office/dirs", authMiddleware(pending), after_session);
    router.handle("/api/office/docs", authMiddleware(pending), after_session);
  } else {
    router.handle("/api/office/dirs", authMiddleware(handleOfficeDirsDisabled));
    router.handle("/api/office/docs", authMiddleware(handleOfficeDocsDisabled));
  }
  return router;
}

}  // namespace zandel
