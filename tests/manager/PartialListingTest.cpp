// A folder that could be read only in part (ListResult::damage) and one that
// could not be read at all, over a tree held in memory: --list's text gives
// the entries that were read and says what was lost, or names the reader's
// reason; the window shows the entries and tells the damage in one box.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "manager/TextMode.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "platform/Platform.h"
#include "tests/copy/TreeReader.h"

namespace {

using copytest::TreeFile;
using copytest::TreeFolder;
using copytest::TreeReader;

// Drive T: of disk 0, read by a TreeReader: a folder read in part, one that
// does not read, and a sound one.
class PartialListingTest : public testing::Test {
 protected:
  void SetUp() override {
    part_ = new PartInfo;
    part_->Letter = 'T';
    auto reader = std::make_unique<TreeReader>();
    TreeReader& tree = *reader;
    part_->Reader = std::move(reader);
    tree.Add("\\", TreeFolder("loop"));
    tree.Add("\\loop\\", TreeFolder("."));
    tree.Add("\\loop\\", TreeFolder(".."));
    tree.Add("\\loop\\", TreeFile("A.TXT"), "a");
    tree.Add("\\loop\\", TreeFile("B.TXT"), "bb");
    tree.At("\\loop\\").damage = "the cluster chain runs into a loop after 2 clusters";
    tree.Add("\\", TreeFolder("gone"));
    tree.At("\\gone\\").error = "Directory block checksum does not match directory block";
    tree.Add("\\", TreeFolder("nothing"));
    tree.At("\\nothing\\").damage = "its first cluster cannot be read: Input/output error";
    tree.Add("\\", TreeFile("ROOT.TXT"), "r");
    disk_.Partitions = part_;
    DiskTable[0] = &disk_;
    platform::SetMessageSink([this](const std::string&, const std::string& text) { boxes_.push_back(text); });
  }
  void TearDown() override {
    platform::SetMessageSink(nullptr);
    ResetPanels();
    DiskTable[0] = nullptr;
    delete part_;
  }

  // DirectoryText's lines, or its error after "error: ".
  std::string List(const std::string& folder, std::string* damage) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    std::string error;
    const bool ok = DirectoryText(folder, out, &error, false, damage);
    std::fclose(out);
    std::string lines(text, size);
    std::free(text);
    return ok ? lines : "error: " + error;
  }

  DiskInfo disk_;
  PartInfo* part_ = nullptr;
  std::vector<std::string> boxes_;
};

TEST_F(PartialListingTest, TheListingGivesWhatWasReadAndSaysWhatWasLost) {
  const struct {
    const char* name;
    const char* folder;
    std::vector<std::string> entries;  // names among the lines; empty for none
    std::string damage;
    std::string error;
  } rows[] = {
      {"a folder read in part", "T:\\loop\\", {"A.TXT", "B.TXT"},
       "T:\\loop\\: the cluster chain runs into a loop after 2 clusters", ""},
      {"a folder of which nothing was read", "T:\\nothing\\", {},
       "T:\\nothing\\: its first cluster cannot be read: Input/output error", ""},
      {"a folder that does not read", "T:\\gone\\", {}, "",
       "error: cannot list T:\\gone\\: Directory block checksum does not match directory block"},
      {"a sound folder", "T:\\", {"loop", "gone", "ROOT.TXT"}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string damage;
    const std::string text = List(row.folder, &damage);
    EXPECT_EQ(damage, row.damage);
    if (!row.error.empty()) {
      EXPECT_EQ(text, row.error);
      continue;
    }
    EXPECT_EQ(text.rfind("error: ", 0), std::string::npos) << text;
    for (const std::string& name : row.entries) EXPECT_NE(text.find(name), std::string::npos) << text;
    if (row.entries.empty()) EXPECT_EQ(text, "");
  }
  EXPECT_TRUE(boxes_.empty()) << testing::PrintToString(boxes_);
}

TEST_F(PartialListingTest, TheWindowShowsTheEntriesAndTellsTheDamageOnce) {
  TextView view;
  view.countFree = false;
  view.Of(1).entries = {"T:"};
  view.Of(1).selectorText = "T:";
  DriveChange(view, Panel1);
  ASSERT_EQ(Panel1.Partition, part_);
  EXPECT_TRUE(boxes_.empty());
  // Into "loop": its entries, and one box.
  view.Of(1).currentLine = 0;
  ListDoubleClick(view, Panel1);
  EXPECT_EQ(Panel1.Path, "\\loop\\");
  std::string shown;
  for (const std::string& line : view.Of(1).lines) shown += line + "\n";
  EXPECT_NE(shown.find("A.TXT"), std::string::npos) << shown;
  EXPECT_NE(shown.find("B.TXT"), std::string::npos) << shown;
  EXPECT_EQ(boxes_, std::vector<std::string>{"T:\\loop\\: the cluster chain runs into a loop after 2 clusters"});
}

}  // namespace
