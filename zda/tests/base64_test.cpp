/*
 * Checks base64 both ways against fixed pairs and lists texts the decoder must refuse.
 */
#include "base64.h"

#include <gtest/gtest.h>

namespace zda {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The entry with a zero byte gives its length explicitly, since a plain literal would end there.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    auto decoded = base64Decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64, RefusesWhatIsNotCanonicalBase64) {
  // Missing or misplaced padding, foreign characters, the URL alphabet and spaces.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm=v", "-_8=", "Zm9 v"}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

}  // namespace
}  // namespace zda
