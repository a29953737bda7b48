// The topic tree walk and the text rules of notes and topics.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/schema.h"
#include "notes/common.h"
#include "notes/topics.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

// Checks which topic ids collectTopicSubtree returns from a real database, and how the text
// functions clean titles and topic names, lower-case text and read decimals. SetUp opens a
// database file in the fixture's own TempDir and creates the schema before each tree test;
// addTopics then fills the table and subtree runs the walk. The text tests are plain TESTs and use
// no database.
class TopicTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir_.file("notes.db"));
    ASSERT_TRUE(opened.ok());
    db_ = std::move(opened).value();
    ASSERT_TRUE(initSchema(*db_).ok());
  }
  // Inserts topics given as {id, parent} for `user`.
  void addTopics(const std::string& user, std::initializer_list<std::pair<int64_t, int64_t>> rows) {
    for (auto [id, parent] : rows) {
      // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
      // with fewer rows.
      ASSERT_TRUE(db_->exec("INSERT INTO note_topics (id, username, parent_id, name) VALUES (?, ?, "
                            "?, 't')",
                            {id, user, parent})
                      .ok());
    }
  }
  std::vector<int64_t> subtree(const std::string& user, int64_t id) {
    auto ids = collectTopicSubtree(*db_, user, id);
    EXPECT_TRUE(ids.ok());
    return ids.ok() ? *ids : std::vector<int64_t>{};
  }

  // Declared before db_ so that it is destroyed after it: the database goes away before the folder
  // that holds its file.
  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(TopicTreeTest, SubtreeHoldsTheTopicFirstThenAllDescendantsOfTheSameUser) {
  // Parent 0 marks a top topic. Under 1 lie 2 and 4, and 3 lies under 2, so root 1 gives {1, 2, 3,
  // 4} and root 2 gives {2, 3}.
  addTopics("alice", {{1, 0}, {2, 1}, {3, 2}, {4, 1}, {5, 0}});
  addTopics("bob", {{6, 2}});  // another user's topic under alice's: not part of her tree
  struct Case {
    int64_t root;
    std::vector<int64_t> expected;
  };
  for (const Case& c : {Case{1, {1, 2, 3, 4}}, Case{2, {2, 3}}, Case{3, {3}}, Case{5, {5}}}) {
    std::vector<int64_t> ids = subtree("alice", c.root);
    // front() on an empty vector is undefined, so this must stop the test first.
    ASSERT_FALSE(ids.empty());
    // Has to come before the sort, which destroys the order being checked.
    EXPECT_EQ(ids.front(), c.root);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.expected) << c.root;
  }
}

TEST_F(TopicTreeTest, CyclicParentLinksEndTheWalk) {
  // No route makes a cycle; a damaged table must still not make the walk run forever.
  addTopics("alice", {{1, 3}, {2, 1}, {3, 2}, {4, 4}});
  // The parents run 1 to 3 to 2 and back to 1, while topic 4 is its own parent.
  std::vector<int64_t> ids = subtree("alice", 1);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(subtree("alice", 4), (std::vector<int64_t>{4}));
}

TEST(NoteTextTest, TitlesAndTopicNames) {
  struct Case {
    std::string input;
    std::string title;
    std::optional<std::string> topic;
  };
  // Each letter takes two bytes in UTF-8, so the limits count letters, not bytes: 200 letters are
  // 400 bytes and 64 letters are 128.
  const std::string cyrillic_250 = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) {
      s += "ж";
    }
    return s;
  }();
  // Blank input gives a title its placeholder but gives a topic name no value at all.
  const Case cases[] = {
      {"  Hello  ", "Hello", "Hello"},
      {"   ", "Без названия", std::nullopt},
      {"", "Без названия", std::nullopt},
      {"\u00a0\u3000x\u2003", "x", "x"},
      {std::string(250, 'a'), std::string(200, 'a'), std::string(64, 'a')},
      {cyrillic_250, cyrillic_250.substr(0, 400), cyrillic_250.substr(0, 128)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanNoteTitle(c.input), c.title) << c.input;
    EXPECT_EQ(validTopicName(c.input), c.topic) << c.input;
  }
}

TEST(NoteTextTest, LowerCasingAndDecimals) {
  EXPECT_EQ(unicodeLower("ПРИВЕТ World ÄÖÜ"), "привет world äöü");
  EXPECT_EQ(unicodeLower("100%"), "100%");
  EXPECT_EQ(codePointCount("жжж"), 3U);
  EXPECT_EQ(codePointCount(std::string(256, 'a')), 256U);
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // The last text is greater than the largest int64_t, 9223372036854775807, and must give no value
  // instead of a wrapped number.
  for (const Case& c : {Case{"12", 12}, Case{"-3", -3}, Case{"+7", 7}, Case{"", std::nullopt},
                        Case{"abc", std::nullopt}, Case{"1x", std::nullopt},
                        Case{"+-1", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parseDecimal(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace zandel
