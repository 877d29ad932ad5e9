// Drive changes, double clicks and the gauge over a text view: the cases
// that the window's tests do not click through.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panels/Refresh.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "tests/panels/FiguresReader.h"
#include "tests/panels/PanelDisk.h"

namespace {

using paneltest::Entry;
using paneltest::Machine;
using paneltest::Names;

struct GaugeCase {
  const char* name;
  std::uint32_t sizeMb;
  std::uint32_t freeMb;
  std::int32_t used;
  // The file system's own size its reader tells; no reader when unset.
  std::optional<std::uint64_t> totalMb = std::nullopt;
};
void PrintTo(const GaugeCase& c, std::ostream* os) { *os << c.name; }

class UsedPercentTest : public testing::TestWithParam<GaugeCase> {};

TEST_P(UsedPercentTest, Share) {
  const GaugeCase& c = GetParam();
  PartInfo p;
  p.SizeMb = c.sizeMb;
  p.FreeMb = c.freeMb;
  if (c.totalMb) p.Reader = std::make_unique<paneltest::FiguresReader>(c.freeMb, *c.totalMb);
  EXPECT_EQ(UsedPercent(p), c.used);
}

INSTANTIATE_TEST_SUITE_P(
    Gauge, UsedPercentTest,
    testing::Values(GaugeCase{"quarter_free", 10000, 2500, 75}, GaugeCase{"all_free", 10000, 10000, 0},
                    GaugeCase{"none_free", 10000, 0, 100}, GaugeCase{"nearly_all_free_150", 150, 149, 1},
                    GaugeCase{"half_of_199", 199, 100, 50}, GaugeCase{"below_100_mb", 50, 25, 50},
                    GaugeCase{"one_mb", 1, 0, 100}, GaugeCase{"size_0", 0, 0, 0}, GaugeCase{"size_0_free_5", 0, 5, 0},
                    GaugeCase{"more_free_than_size", 100, 250, 0},
                    GaugeCase{"largest_values", 4294967295u, 4294967295u, 0},
                    GaugeCase{"largest_size_none_free", 4294967295u, 0, 100},
                    // A file system smaller than its partition: the share is of its own size.
                    GaugeCase{"file_system_smaller_than_its_partition", 1024, 94, 6, 100},
                    GaugeCase{"file_system_larger_than_its_entry_says", 100, 500, 50, 1000},
                    GaugeCase{"file_system_size_unknown", 1024, 94, 91, 0},
                    // 20 PiB: a size in MB past 32 bits, divided in 64.
                    GaugeCase{"file_system_of_more_than_32_bits_of_mb", 4294967295u, 4294967295u, 81, 21474836480u}),
    [](const testing::TestParamInfo<GaugeCase>& info) { return info.param.name; });

// The selectors and panels as the refresh leaves them, into a text view.
class Selectors final : public DriveSelectors {
 public:
  // Keeps only a reference to the view, which must outlive it; SetUp needs it just for the
  // refresh.
  explicit Selectors(TextView& v) : view(v) {}
  void ClearEntries(int s) override { view.Of(s).entries.clear(); }
  void AppendEntry(int s, const std::string& text) override { view.Of(s).entries.push_back(text); }
  void SetPanelPartition(int panel, PartInfo* p) override { (panel == 1 ? Panel1 : Panel2).Partition = p; }
  TextView& view;
};

class NavigationTest : public testing::Test {
 protected:
  void SetUp() override {
    // The machine is a member and so already built: the table is empty and the fake disk installed
    // when the refresh scans. If the entries are not C: and D:, the fatal check keeps the test
    // body from running.
    Selectors selectors(view);
    RefreshDriveTable(selectors);
    ASSERT_EQ(view.Of(1).entries, (std::vector<std::string>{"C:", "D:"}));
  }
  // Makes line of the panel's list box current, as a click does.
  void Click(int panel, const std::string& name) {
    // Uses the item's position as its line number. That holds only for lists without a volume
    // label, which has no line of its own.
    const std::vector<std::string> names = Names((panel == 1 ? Panel1 : Panel2).Items);
    auto it = std::find(names.begin(), names.end(), name);
    ASSERT_NE(it, names.end()) << name;
    view.Of(panel).currentLine = static_cast<int>(it - names.begin());
  }
  // Setting the text alone triggers nothing in a text view, so the drive change is called by hand,
  // after the text it reads.
  void Pick(int panel, const std::string& text) {
    view.Of(panel).selectorText = text;
    DriveChange(view, panel == 1 ? Panel1 : Panel2);
  }

  Machine machine;
  TextView view;
};

TEST_F(NavigationTest, FormShowListsBothRoots) {
  FormShow(view);
  for (int n : {1, 2}) {
    EXPECT_EQ(view.Of(n).selectorText, "C:");
    EXPECT_EQ(view.Of(n).pathText, "C:\\");
    EXPECT_EQ(view.Of(n).lines.size(), 5u);
  }
  EXPECT_EQ(Panel1.Path, "\\");
  EXPECT_EQ(Panel2.Path, "\\");
  EXPECT_EQ(Panel1.Partition->Letter, 'C');
  EXPECT_EQ(view.characteristics[0], "FAT  ");
  EXPECT_EQ(view.gauge, UsedPercent(*Panel1.Partition));
  EXPECT_TRUE(machine.boxes().empty());
}

TEST_F(NavigationTest, EmptySelectorFindsNoPartition) {
  FormShow(view);
  view.Of(1).lines = {"shown"};
  Pick(1, "");
  EXPECT_EQ(Panel1.Partition, nullptr);
  EXPECT_TRUE(view.Of(1).lines.empty());
  EXPECT_EQ(Panel1.Path, "\\");
  EXPECT_NE(Panel1.Items, nullptr);  // the list itself stays
  // Adding '\0' as a character keeps it in the string, so this is the device path that a partition
  // with letter 0 would give. No such device may have been opened.
  for (const std::string& path : machine.fake().opened) EXPECT_NE(path, std::string("\\\\.\\") + '\0' + ':');
}

TEST_F(NavigationTest, TypedLetterIsMatchedExactly) {
  FormShow(view);
  const int gauge = view.gauge;
  // A lower-case letter matches no partition. The lines are emptied, but the gauge keeps the
  // figure of the drive shown before.
  Pick(1, "d");
  EXPECT_EQ(Panel1.Partition, nullptr);
  EXPECT_TRUE(view.Of(1).lines.empty());
  EXPECT_EQ(view.gauge, gauge);
  Pick(1, "D:");
  ASSERT_NE(Panel1.Partition, nullptr);
  EXPECT_EQ(Panel1.Partition->Letter, 'D');
  EXPECT_EQ(view.Of(1).lines.size(), 2u);
  EXPECT_EQ(view.characteristics[0], "NTFS  ");
  EXPECT_EQ(view.gauge, 50);  // 1 MB free of 2 MB
}

// The system tells a drive's own size with its free space: the gauge is the
// share of that, the size shown the partition's.
TEST_F(NavigationTest, TheGaugeOfASystemDriveIsTheShareOfItsOwnSize) {
  constexpr std::uint64_t kMb = 1 << 20;
  machine.fake().drives['D'].freeSpace = platform::FreeSpace{kMb, 8 * kMb, kMb};
  FormShow(view);
  Pick(1, "D:");
  EXPECT_EQ(view.characteristics[1], "2");
  EXPECT_EQ(view.characteristics[3], "1");
  EXPECT_EQ(view.gauge, 88);  // 1 MB free of 8 MB, not of the partition's 2 MB
}

TEST_F(NavigationTest, RightPanelNeverTouchesTheCharacteristics) {
  FormShow(view);
  // Marker values that no drive here would produce: a write to the gauge or the characteristics
  // from the right panel would replace them.
  view.gauge = 33;
  view.characteristics = {"a", "b", "c", "d"};
  Pick(2, "D:");
  EXPECT_EQ(view.gauge, 33);
  EXPECT_EQ(view.characteristics, (std::array<std::string, 4>{"a", "b", "c", "d"}));
  EXPECT_EQ(view.Of(2).pathText, "D:\\");
}

TEST_F(NavigationTest, DriveChangeToADriveThatCannotBeListed) {
  FormShow(view);  // panel 1 on C:
  Pick(1, "D:");  // the system listing of D: ...
  machine.fake().drives['D'].findError = platform::kErrorNotReady;
  machine.fake().drives['D'].freeSpace.reset();
  PartInfo* d = FindPartitionByLetter('D');
  // Makes the free space unknown again, so the next load asks and gets no answer. Otherwise the 1
  // MB already stored would keep the gauge at 50.
  d->FreeMb = 0;
  Pick(1, "D:");  // ... now fails
  EXPECT_TRUE(view.Of(1).lines.empty());
  EXPECT_EQ(Panel1.Path, "\\");
  EXPECT_EQ(view.gauge, 100);  // FreeMb 0
  EXPECT_EQ(view.characteristics[0], "NTFS  ");  // from the earlier success, not changed
}

TEST_F(NavigationTest, FatVolumeThatDoesNotOpenShowsItsBox) {
  // The scan reads the partition's first bytes whole; the reader's own read
  // of its boot sector fails.
  platform::FakeMedium& disk = machine.fake().disks[0];
  disk.refusedAt.insert({std::uint64_t{paneltest::kFatStart} * 512, 512});
  disk.refusedCode = platform::kErrorIoDevice;
  ResetPanels();
  ResetDriveTable();
  Selectors selectors(view);
  RefreshDriveTable(selectors);
  FormShow(view);
  EXPECT_TRUE(view.Of(1).lines.empty());
  EXPECT_EQ(Panel1.Path, "\\");
  EXPECT_EQ(view.gauge, 100);
  EXPECT_EQ(view.characteristics[0], "Label11");
  ASSERT_FALSE(machine.boxes().empty());
  EXPECT_EQ(machine.boxes()[0].text.rfind("# Error at ReadFile:  (1117) ", 0), 0u) << machine.boxes()[0].text;
}

TEST_F(NavigationTest, DoubleClicksThatDoNothing) {
  FormShow(view);
  view.Of(1).pathText = "untouched";
  // -1 stands for no current line. It is still stored as SelectedIndex, but no item is looked up
  // as a directory to enter.
  view.Of(1).currentLine = -1;
  ListDoubleClick(view, Panel1);
  EXPECT_EQ(Panel1.SelectedIndex, -1);
  Click(1, "README.TXT");  // a file line
  ListDoubleClick(view, Panel1);
  view.Of(1).currentLine = 99;  // no item behind the line
  ListDoubleClick(view, Panel1);
  EXPECT_EQ(view.Of(1).pathText, "untouched");
  EXPECT_EQ(Panel1.Path, "\\");

  Click(1, "DOCS");
  ListDoubleClick(view, Panel1);
  ASSERT_EQ(Panel1.Path, "\\DOCS\\");
  view.Of(1).pathText = "untouched";
  view.Of(1).currentLine = 0;  // the "." line below the root
  ListDoubleClick(view, Panel1);
  EXPECT_EQ(view.Of(1).pathText, "untouched");
  EXPECT_EQ(Panel1.Path, "\\DOCS\\");
}

TEST_F(NavigationTest, SystemListingUpToTheRoot) {
  FormShow(view);
  Pick(2, "D:");
  // Drops the patterns of the drive change, so that the list checked below holds only those of the
  // two double clicks.
  machine.fake().patterns.clear();
  Click(2, "DOCS");  // line 0 at the root is entered
  ListDoubleClick(view, Panel2);
  EXPECT_EQ(Panel2.Path, "\\DOCS\\");
  EXPECT_EQ(view.Of(2).pathText, "D:\\DOCS\\");
  EXPECT_EQ(Panel2.DirCount, 1);  // ".", "..", INNER less 2
  EXPECT_EQ(view.Of(2).dirCountText, "1");

  Click(2, "..");
  ListDoubleClick(view, Panel2);
  // Going up from DOCS asks twice: first for the path with ".." appended, then, once the path is
  // cut back to the root, for the root itself.
  EXPECT_EQ(machine.fake().patterns,
            (std::vector<std::string>{"D:\\\\DOCS\\*", "D:\\\\DOCS\\..\\*", "D:\\\\*"}));
  EXPECT_EQ(Panel2.Path, "\\");
  EXPECT_EQ(view.Of(2).pathText, "D:\\");
  EXPECT_EQ(Panel2.DirCount, 1);  // DOCS, not lowered at the root
}

TEST_F(NavigationTest, DotLineOfASystemListing) {
  machine.fake().drives['D'].listings["D:\\\\DOCS\\*"] = {Entry("INNER", 0x10), Entry(".", 0x10), Entry("..", 0x10)};
  FormShow(view);
  Pick(1, "D:");
  Click(1, "DOCS");
  ListDoubleClick(view, Panel1);
  ASSERT_EQ(Panel1.Path, "\\DOCS\\");

  // "." whose listing fails: the path is restored once, not cut again.
  Click(1, ".");
  // The step appends "." and asks for D:\\DOCS\.\*, which is not scripted yet. Undoing it removes
  // one segment; cutting a second time would leave "\".
  ListDoubleClick(view, Panel1);
  EXPECT_EQ(Panel1.Path, "\\DOCS\\");
  EXPECT_EQ(view.Of(1).pathText, "D:\\DOCS\\");

  // "." listed by the system: the "." segment is dropped.
  machine.fake().drives['D'].listings["D:\\\\DOCS\\.\\*"] = machine.fake().drives['D'].listings["D:\\\\DOCS\\*"];
  // The failed step kept the list and the current line, so the same line is double-clicked again
  // without a new Click.
  ListDoubleClick(view, Panel1);
  EXPECT_EQ(Panel1.Path, "\\DOCS\\");
  EXPECT_EQ(view.Of(1).pathText, "D:\\DOCS\\");
  EXPECT_EQ(Panel1.DirCount, 1);
}

TEST_F(NavigationTest, PathBufferLimit) {
  FormShow(view);
  Pick(1, "D:");
  // A list with a directory DOCS on line 1 and a path that leaves room for
  // exactly "DOCS" + "\" + terminator + 1: 65,536 bytes in all.
  ClearPanelItems(Panel1);
  Panel1.Items = new FileItem{".", 0x10, 0, 0, new FileItem{"DOCS", 0x10, 0, 0, nullptr}};
  view.Of(1).currentLine = 1;

  Panel1.Path = "\\" + std::string(65528, 'a') + "\\";  // 65,530 + 4 + 3 = 65,537: refused
  view.Of(1).pathText = "untouched";
  ListDoubleClick(view, Panel1);
  EXPECT_EQ(view.Of(1).pathText, "untouched");
  EXPECT_EQ(Panel1.Path.size(), 65530u);

  Panel1.Path = "\\" + std::string(65527, 'a') + "\\";  // 65,529 + 4 + 3 = 65,536: taken
  ListDoubleClick(view, Panel1);
  // The listing fails (its pattern cannot be built), so the step is undone.
  EXPECT_EQ(Panel1.Path.size(), 65529u);
  // The text is no longer "untouched", which shows that this step was taken and then undone, while
  // the refused one above never wrote it.
  EXPECT_EQ(view.Of(1).pathText, "D:" + Panel1.Path);
}

}  // namespace
