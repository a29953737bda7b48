// Random request values through decoding, cleaning, the containment check and the opening of
// paths beneath the allowed base never open anything outside that base, whatever links lie in
// the storage. Seeded, so a failure repeats; the fuzz target fuzz/path_fuzz.cpp searches the
// same property without a bound.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/link_farm.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

// Pieces that matter to paths, links and decoding, and raw bytes in between.
std::string randomValue(std::mt19937& random) {
  static const std::vector<std::string> kPieces = {
      "..",     ".",          "/",        "\\",     "%00",     std::string(1, '\0'),
      "%2e%2e", "%2F",        "%5c",      "%ff",    "\xc3(",   "\xff",
      "%",      "%2",         "+",        " ",      "//",      "docs",
      "sub",    "a.txt",      "file.txt", "to-bob", "abs-bob", "root",
      "up",     "chain",      "inner",    "parent", "proc",    "outside.txt",
      "bob",    "secret.txt", "etc",      "passwd", "storage", "alice",
      "%2e",    "..%00",      "%252e"};
  std::uniform_int_distribution<size_t> count(0, 10);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 5);
  std::string value;
  for (size_t i = count(random); i > 0; --i) {
    if (kind(random) == 0) {
      value += static_cast<char>(byte(random));
    } else {
      value += kPieces[piece(random)];
    }
  }
  return value;
}

TEST(PathPropertyTest, NothingOutsideTheAllowedBaseIsEverOpened) {
  testing::TempDir dir;
  testing::LinkFarm farm(dir.path());
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    for (int round = 0; round < 1500; ++round) {
      std::string sub_dir = randomValue(random);
      std::string name = randomValue(random);
      for (bool clean_first : {false, true}) {
        std::string found = farm.escape(sub_dir, name, clean_first);
        ASSERT_EQ(found, "") << "seed " << seed << " round " << round;
      }
    }
  }
  // The values that the probe used, and paths through every link by name.
  for (const char* sub_dir : {"..%00", "../bob", "to-bob", "abs-bob", "root/etc", "up", "chain",
                              "docs/up", "docs/chain", "docs/inner", "docs/parent", "proc"}) {
    for (const char* name : {"", "secret.txt", "x", "%00", "../secret.txt"}) {
      EXPECT_EQ(farm.escape(sub_dir, name, false), "") << sub_dir << " " << name;
    }
  }
  EXPECT_GT(farm.opened(), 10000u) << "the random values should reach real entries";
}

}  // namespace
}  // namespace zandel
