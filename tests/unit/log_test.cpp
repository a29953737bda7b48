// The process logger: whatever the formatted text holds, one call writes exactly one line.
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>

namespace zandel {
namespace {

// The line logLine writes for `text`, without its date and time.
std::string loggedLine(const std::string& text) {
  ::testing::internal::CaptureStderr();
  logLine("[LOGIN] user=%s", text.c_str());
  std::string out = ::testing::internal::GetCapturedStderr();
  // "2026/11/12 08:09:35 " comes first.
  return out.size() > 20 ? out.substr(20) : out;
}

TEST(LogTest, ControlBytesAreEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  for (const Case& c : {
           Case{"plain", "plain"},
           Case{"a\nb", "a\\nb"},
           Case{"x\r\n2026/01/01 00:00:00 [ADMIN] forged",
                "x\\r\\n2026/01/01 00:00:00 [ADMIN] forged"},
           Case{"tab\there", "tab\\there"},
           Case{"\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
           Case{"кириллица \\n", "кириллица \\n"},
       }) {
    EXPECT_EQ(loggedLine(c.text), "[LOGIN] user=" + c.logged + "\n") << c.logged;
  }
}

TEST(LogTest, OneTrailingLineEndIsTheLinesOwn) {
  EXPECT_EQ(loggedLine("name\n"), "[LOGIN] user=name\n");
  EXPECT_EQ(loggedLine("name\n\n"), "[LOGIN] user=name\\n\n");
}

}  // namespace
}  // namespace zandel
