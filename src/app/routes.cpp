#include "app/routes.h"

#include "agent/handlers.h"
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
#include "notes/image_proxy.h"
#include "notes/notes.h"
#include "notes/topics.h"
#include "notes/vault.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/public_handlers.h"
#include "sharing/grants.h"
#include "sharing/office.h"
#include "storage/handlers.h"

namespace zandel {
namespace {

Handler admin(Handler handler) { return authMiddleware(adminOnly(std::move(handler))); }

}  // namespace

Router buildRouter(const Config& config) {
  Router router;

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

  // Notes. Vault routes that derive keys run on workers (the derivation itself on the password
  // pool), never on an I/O thread; their bodies are small.
  const RoutePolicy note_write = {.body_cap = kNoteWriteBodyCap};
  const RoutePolicy vault_body = {.body_cap = kVaultBodyCap};
  router.handle("/api/notes", authMiddleware(handleNotes));
  router.handle("/api/notes/create", authMiddleware(handleNoteCreate), note_write);
  router.handle("/api/notes/update", authMiddleware(handleNoteUpdate), note_write);
  router.handle("/api/notes/delete", authMiddleware(handleNoteDelete));
  router.handle("/api/notes/move", authMiddleware(handleNoteMove));
  router.handle("/api/notes/topics", authMiddleware(handleNoteTopics));
  router.handle("/api/notes/topics/create", authMiddleware(handleNoteTopicCreate));
  router.handle("/api/notes/topics/rename", authMiddleware(handleNoteTopicRename));
  router.handle("/api/notes/topics/delete", authMiddleware(handleNoteTopicDelete));
  router.handle("/api/notes/topics/encrypt", authMiddleware(handleNoteTopicEncrypt));
  router.handle("/api/notes/vault/status", authMiddleware(handleNoteVaultStatus));
  router.handle("/api/notes/vault/setup", authMiddleware(handleNoteVaultSetup), vault_body);
  router.handle("/api/notes/vault/unlock", authMiddleware(handleNoteVaultUnlock), vault_body);
  router.handle("/api/notes/vault/change-password", authMiddleware(handleNoteVaultChangePassword),
                vault_body);
  router.handle("/api/notes/vault/lock", authMiddleware(handleNoteVaultLock));
  router.handle("/api/notes/image-proxy", authMiddleware(handleNoteImageProxy));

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
  router.handle("/api/admin/grants", authMiddleware(handleAdminGrants));
  router.handle("/api/admin/revoke-grant", authMiddleware(handleAdminRevokeGrant));
  router.handle("/api/admin/set-quota", admin(handleAdminSetQuota));
  router.handle("/api/admin/disks", admin(handleAdminDisks));
  router.handle("/api/admin/disk-quota", admin(handleAdminSetDiskQuota));

  // Sharing.
  router.handle("/api/users/list", authMiddleware(handleUsersList));
  router.handle("/api/shared", authMiddleware(handleSharedList));

  // Remote agents: registered whatever the configuration says; the handlers answer the
  // disabled state themselves. The link proves itself with its token, not a session.
  router.handle("/ws/agent", handleAgentWS, {.body_cap = 0, .upgrade = true});
  router.handle("/api/agents", authMiddleware(handleAgents));
  router.handle("/api/agents/bundle", authMiddleware(handleAgentBundle));
  router.handle("/api/agents/fs", authMiddleware(handleAgentFS), {.body_cap = size_t{8} << 20});
  router.handle("/api/agents/stream", authMiddleware(handleAgentStream),
                {.dispatch = Dispatch::streamingAnswer});
  router.handle("/api/agents/upload", authMiddleware(handleAgentUpload),
                {.dispatch = Dispatch::streamingBody});

  // The file-access protocol for file managers and sync programs, entered with app passwords
  // (its own Basic authentication inside the handler). Its methods differ in kind: PUT streams
  // like an upload, GET like a download.
  router.handle("/dav/", handleDav, kDavRoutePolicy);
  router.handle("/dav", handleDav, kDavRoutePolicy);
  router.handle("/api/app-passwords", authMiddleware(handleAppPasswords));
  router.handle("/api/app-passwords/revoke", authMiddleware(handleAppPasswordRevoke));

  // Office catalogs, bound once according to the configuration.
  if (config.OfficeIntegrationEnabled) {
    router.handle("/api/office/dirs", authMiddleware(handleOfficeDirs));
    router.handle("/api/office/docs", authMiddleware(handleOfficeDocs));
  } else {
    router.handle("/api/office/dirs", authMiddleware(handleOfficeDirsDisabled));
    router.handle("/api/office/docs", authMiddleware(handleOfficeDocsDisabled));
  }
  return router;
}

}  // namespace zandel
