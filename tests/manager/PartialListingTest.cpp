// A folder that could be read only in part (ListResult::damage) and one that
// could not be read at all, over a tree held in memory: --list's text gives
// the entries that were read and says what was lost, or names the reader's
// reason (also over a real ext volume); the window shows the entries and
// tells the damage in one box.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "manager/TextMode.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "platform/Platform.h"
#include "tests/copy/TreeReader.h"
#include "tests/support/Child.h"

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

// The reader's words reach --list as they reach --copy: an ext folder whose
// directory block fails its checksum (mkfs.ext4 -d, one byte of the block
// changed) is listed as it stands, and both name the mismatch.
TEST(ListCommandReason, AFolderThatDoesNotReadIsListedWithTheReadersReason) {
  if (testsupport::FindTool("mkfs.ext4").empty() || testsupport::FindTool("debugfs").empty())
    GTEST_SKIP() << "e2fsprogs is not installed";
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-reason-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path scratch = pattern;
  std::filesystem::create_directories(scratch / "tree" / "1");
  for (const char* name : {"a", "b", "c"}) std::ofstream(scratch / "tree" / "1" / name) << name;
  const std::string image = (scratch / "ext4.img").string();
  testsupport::ChildOptions o;
  o.seconds = 120;
  ASSERT_TRUE(testsupport::RunProgram({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", (scratch / "tree").string(), image,
                                       "16M"},
                                      o)
                  .Ok());
  const testsupport::ChildResult blocks = testsupport::RunProgram({"debugfs", "-R", "blocks /1", image}, o);
  ASSERT_TRUE(blocks.Ok()) << blocks.err;
  const std::uint64_t block = std::stoull(blocks.out);
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(block * 4096 + 40));
    f.put('A');
  }
  const std::string reason = "block 0 of the folder (volume bytes ";
  const testsupport::ChildResult list = testsupport::RunProgram({QM_QUILLMOOR, "--list", image, "C:\\1\\"}, o);
  EXPECT_EQ(list.status, 1) << list.how;
  const std::string listed = "quillmoor: C:\\1\\: ";
  ASSERT_EQ(list.err.substr(0, listed.size() + reason.size()), listed + reason) << list.err;
  EXPECT_NE(list.err.find("does not match its checksum"), std::string::npos) << list.err;
  const std::filesystem::path dest = scratch / "dest";
  std::filesystem::create_directories(dest);
  const testsupport::ChildResult copy =
      testsupport::RunProgram({QM_QUILLMOOR, "--copy", image, "C:\\1", dest.string()}, o);
  EXPECT_EQ(copy.status, 1) << copy.how;
  EXPECT_EQ(copy.err, "quillmoor: C:\\1: " + list.err.substr(listed.size())) << copy.err;
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}

}  // namespace
