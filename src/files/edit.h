// Changing single entries: save a text file, create an empty one, make a folder, rename, delete.
#pragma once

#include "http/handler.h"

namespace zandel {

void handleSaveFile(Request& request, Response& response);
void handleCreateTextFile(Request& request, Response& response);
void handleMkdir(Request& request, Response& response);
void handleRenameFile(Request& request, Response& response);
void handleDeleteFile(Request& request, Response& response);

}  // namespace zandel
