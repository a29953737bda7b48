// Notes: the list with search and paging, creating, updating, deleting and moving notes. Every
// statement carries the caller's name; notes in vault topics are stored encrypted and need the
// caller's unlocked vault key to be read, written or moved.
#pragma once

#include <cstddef>

#include "http/handler.h"

namespace zandel {

// Body caps of the routes.
inline constexpr size_t kNoteWriteBodyCap = size_t{2} << 20;
inline constexpr size_t kNoteSmallBodyCap = size_t{1} << 20;
// Plain content above this is refused.
inline constexpr size_t kNoteContentLimit = size_t{1} << 20;

void handleNotes(Request& request, Response& response);
void handleNoteCreate(Request& request, Response& response);
void handleNoteUpdate(Request& request, Response& response);
void handleNoteDelete(Request& request, Response& response);
void handleNoteMove(Request& request, Response& response);

}  // namespace zandel
