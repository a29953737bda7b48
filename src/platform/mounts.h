// The system's mount table.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zandel {

// One mounted file system.
struct MountEntry {
  std::string mount_point;  // decoded, not cleaned
  std::string fs_type;
  std::string source;
};

// Every mount of the system, in the order of the mount table; empty when there is none.
std::vector<MountEntry> systemMounts();
// The cleaned mount points of the system; empty where the system has no mount table.
std::set<std::string> mountPoints();
// Decodes the octal escapes ("\040" for a space) of one mount-table field.
std::string unescapeMountField(std::string_view text);

// Testing seam: parses mount-table text in the format of /proc/self/mountinfo. Lines without
// the five leading fields, the "-" separator after the optional fields, or the type and source
// after it are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// Testing seam behind mountPoints(): the decoded, lexically cleaned fifth field of every line of
// mountinfo text that has at least five fields (the rest of the line is not checked).
std::set<std::string> parseMountPoints(std::string_view text);

}  // namespace zandel
