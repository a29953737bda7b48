// Office names and the catalog walk on a real folder tree.
#include "sharing/office.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace zandel {
namespace {

// Checks which file names count as office documents, and which documents collectOfficeDocs finds
// in a real folder tree. The walk tests build the tree with put, pass a newly opened descriptor of
// its top folder to the walk, and compare the results as text made by places. The walk adds to the
// caller's list, so a list used twice carries its earlier entries along.
TEST(OfficeNameTest, Table) {
  struct Case {
    const char* name;
    bool office;
  };
  // Only the text after the last dot counts, in either letter case: "archive.docx.zip" is refused.
  // Nothing is trimmed, so "x.docx " fails too, and so does a name holding a separator.
  for (const Case& c :
       {Case{"Report.DOCX", true}, Case{"a.txt", true}, Case{"b.CSV", true},
        Case{"deck.pptx", true}, Case{"flat.fodp", true}, Case{".draft.docx", true},
        Case{".txt", true}, Case{"notes.md", false}, Case{"m.xlsm", false}, Case{"scan.pdf", false},
        Case{"archive.docx.zip", false}, Case{"docx", false}, Case{"", false}, Case{"name.", false},
        Case{"a.docx/b", false}, Case{"a.docx\\b", false}, Case{"a.do\\cx", false},
        Case{"x.docx ", false}}) {
    EXPECT_EQ(isOfficeName(c.name), c.office) << c.name;
  }
}

class OfficeWalkTest : public ::testing::Test {
 protected:
  void put(const std::string& rel) {
    std::filesystem::path file = dir_.path() / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  Fd open() { return Fd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
  // Flattens a document to owner:dir|name, such as "olga:cat/sub/x|b.docx", so that one comparison
  // covers all three fields and the order.
  static std::vector<std::string> places(const std::vector<OfficeDoc>& docs) {
    std::vector<std::string> out;
    for (const OfficeDoc& doc : docs) {
      out.push_back(doc.owner + ":" + doc.dir + "|" + doc.name);
    }
    return out;
  }
  testing::TempDir dir_;
};

TEST_F(OfficeWalkTest, DepthHiddenFoldersAndFolderNames) {
  // The default limits reach three folder levels: the top, x and x/y, but not x/y/z. Folders
  // beginning with a dot or an underscore are skipped, yet the hidden file .h.docx is listed.
  for (const char* rel : {"a.docx", "x/b.docx", "x/y/c.docx", "x/y/z/d.docx", ".git/e.docx",
                          "x/_notes/f.docx", "x/.cache/g.docx", "x/.h.docx", "x/y/plain.md"}) {
    put(rel);
  }
  // Neither link appears in the expected list: the walk does not enter a linked folder or list a
  // linked file.
  std::filesystem::create_symlink("x", dir_.path() / "link");
  std::filesystem::create_symlink("a.docx", dir_.path() / "l.docx");
  std::vector<OfficeDoc> docs;
  collectOfficeDocs(open(), "olga", "cat/sub", OfficeWalkLimits{}, docs);
  EXPECT_EQ(places(docs),
            (std::vector<std::string>{"olga:cat/sub|a.docx", "olga:cat/sub/x|.h.docx",
                                      "olga:cat/sub/x|b.docx", "olga:cat/sub/x/y|c.docx"}));

  // Without this the entries of the first walk would still be in the list.
  docs.clear();
  collectOfficeDocs(open(), "olga", "", OfficeWalkLimits{.depth = 1}, docs);
  EXPECT_EQ(places(docs), (std::vector<std::string>{"olga:|a.docx"}));
}

TEST_F(OfficeWalkTest, AFullListEndsEveryLaterWalk) {
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) {
    put(rel);
  }
  std::vector<OfficeDoc> docs;
  collectOfficeDocs(open(), "u", "", OfficeWalkLimits{.depth = 3, .count = 2}, docs);
  EXPECT_EQ(places(docs), (std::vector<std::string>{"u:|a.txt", "u:|b.txt"}));
  // The list already holds two entries, so the count limits the whole list and not each walk.
  collectOfficeDocs(open(), "u", "", OfficeWalkLimits{.depth = 3, .count = 2}, docs);
  EXPECT_EQ(docs.size(), 2U);
}

}  // namespace
}  // namespace zandel
