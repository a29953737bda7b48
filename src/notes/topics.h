// The topic tree of a user's notes: listing with note counts, creating, renaming, deleting, and
// turning a whole subtree into vault topics or back (re-encrypting or decrypting its notes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/database.h"
#include "http/handler.h"

namespace zandel {

void handleNoteTopics(Request& request, Response& response);
void handleNoteTopicCreate(Request& request, Response& response);
void handleNoteTopicRename(Request& request, Response& response);
void handleNoteTopicDelete(Request& request, Response& response);
void handleNoteTopicEncrypt(Request& request, Response& response);

// The ids of the topic and all its descendants, the topic first. Each id appears once, so the
// walk ends even on a table whose parent links form a cycle.
Result<std::vector<int64_t>> collectTopicSubtree(Database& db, const std::string& username,
                                                 int64_t topic_id);

}  // namespace zandel
