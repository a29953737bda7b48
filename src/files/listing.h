// The directory listing: the entries of one storage folder, sorted as the client asks.
#pragma once

#include <cstdint>
#include <string>

#include "http/handler.h"
#include "http/json_writer.h"

namespace zandel {

// One listed entry.
struct FileInfo {
  std::string name;
  bool is_dir = false;
  int64_t size = 0;
  std::string mod_time;  // local RFC 3339, whole seconds
};
void writeJson(JsonWriter& w, const FileInfo& info);

// "/api/files".
void handleListFiles(Request& request, Response& response);

}  // namespace zandel
