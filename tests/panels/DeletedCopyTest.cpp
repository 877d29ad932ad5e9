// What the copy says of a deleted file that comes back as a guess or
// overwritten: the state's words, and where the reader noted more of it
// (FileItem::StateNote), the note after them. Over a tree held in memory
// whose deleted entries carry the states and notes a reader would give.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "panels/Copy.h"
#include "tests/copy/TreeReader.h"

namespace {

namespace fs = std::filesystem;
using copytest::TreeFile;
using copytest::TreeReader;

// Keeps the reports in the order they arrive, so a row can compare the whole list: a missing,
// extra or reworded message fails it. The other answers let the copy run without a user: it is
// never cancelled, and a name already taken would be skipped.
class Recorder final : public CopyView {
 public:
  void Progress(const CopyProgress&) override {}
  Answer AskOverwrite(const std::string&) override { return Answer::kSkip; }
  void Report(const std::string& message) override { reports.push_back(message); }
  bool Cancelled() override { return false; }
  std::vector<std::string> reports;
};

// A part whose reader is the tree in memory. Reader owns the tree; the member tree only points at
// the same object, so that a test can add entries after construction, and it must not be used once
// Reader is replaced.
struct TreePart : PartInfo {
  TreePart() {
    // The letter is what the expected reports begin with, as in "T:\A.TXT".
    Letter = 'T';
    auto reader = std::make_unique<TreeReader>();
    // Taken before the move below, which leaves the local pointer null.
    tree = reader.get();
    Reader = std::move(reader);
  }
  TreeReader* tree;
};

FileItem Deleted(const std::string& name, Recovery state, const std::string& note) {
  FileItem item = TreeFile(name);
  item.State = state;
  item.StateNote = note;
  return item;
}

TEST(DeletedCopyTest, TheReportOfAGuessOrAnOverwrittenFileCarriesItsNote) {
  const std::string shared = "clusters 120 to 127 are claimed by the deleted entry \\OLD\\B.TXT too";
  const struct {
    const char* name;
    Recovery state;
    std::string note;
    std::vector<std::string> reports;
    // Counted besides copied, not instead of it: the overwritten row expects copied 1 and failed
    // 1, since its file is still written out.
    std::uint32_t failed;
  } rows[] = {
      {"an exact file is not reported", Recovery::kExact, "", {}, 0},
      {"a guess without a note keeps the state's words", Recovery::kGuess, "",
       {"T:\\A.TXT: deleted; its clusters were taken back by a guess (the free ones from its first on), so its "
        "bytes may be wrong"},
       0},
      {"a guess with a note says it", Recovery::kGuess, shared,
       {"T:\\A.TXT: deleted; its bytes are a guess and may be wrong: " + shared}, 0},
      {"an overwritten file with a note says it and fails", Recovery::kOverwritten,
       "ext4 cleared its extents at deletion: its bytes cannot be found",
       {"T:\\A.TXT: deleted, and its bytes are (partly) another file's or gone (overwritten): ext4 cleared its "
        "extents at deletion: its bytes cannot be found"},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // mkdtemp puts the real name in place of the X's in this same string, which from then on is
    // the destination. A new folder for each row keeps the A.TXT of one row from being an existing
    // name in the next.
    std::string pattern = (fs::temp_directory_path() / "qm-deletedcopy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    TreePart part;
    part.tree->Add("\\", Deleted("A.TXT", row.state, row.note), "recovered bytes");
    FileItem item;
    std::string directory, error;
    ListOptions listing;
    listing.deleted = true;
    ASSERT_TRUE(part.tree->Find("\\A.TXT", &directory, &item, &error, listing)) << error;
    Recorder view;
    CopyOptions options;
    options.listing = listing;
    const CopyResult result = CopyToHost(&part, {{directory, item}}, pattern, view, options);
    EXPECT_EQ(view.reports, row.reports);
    EXPECT_EQ(result.copied, 1u);
    EXPECT_EQ(result.failed, row.failed);
    EXPECT_TRUE(fs::exists(fs::path(pattern) / "A.TXT"));
    fs::remove_all(pattern);
  }
}

}  // namespace
