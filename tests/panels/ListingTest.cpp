// LoadPanel, ListBySystem and FreeMbBySystem over scripted system listings
// and over the FAT16 volume of the panel test disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat/FatVolumeReader.h"
#include "fat/FatReader.h"
#include "panels/Listing.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "tests/panels/PanelDisk.h"

#include "tests/support/DriveRange.h"

namespace {

using paneltest::Entry;
using paneltest::Machine;
using paneltest::Names;

constexpr std::uint64_t kMb = 1048576;

// A partition record of the test's own; the reader a listing makes is freed
// with it.
struct Part : PartInfo {
  Part(char letter, std::uint32_t type) {
    Letter = letter;
    Type = type;
    // The fake's drive of that letter: its bytes, and for the types the
    // system lists, its mount.
    Range = testsupport::DriveRange(letter);
    // These two types are listed through the system's mount. The types 6, 11 and 0x83 used below
    // get no mount and are tried as FAT volumes.
    if (type == 7 || type == 23) MountRoot = {letter, ':'};
  }
};

// Names a drive in each panel's selector and lends the tests the scripted machine. Panel1 and
// Panel2 are not members, so what a test leaves in them outlives its local partition records.
class ListingTest : public testing::Test {
 protected:
  void SetUp() override {
    view.Of(1).selectorText = "C:";
    view.Of(2).selectorText = "D:";
  }
  // Hands out the fake's own drive record, so a change made between two listings is seen by the
  // second.
  platform::FakeDrive& Drive(char letter) { return machine.fake().drives[letter]; }

  Machine machine;
  TextView view;
};

// The pattern serves twice: as the key under which the fake keeps the listing, and as the query
// expected in its log. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores.
struct PatternCase {
  const char* name;
  char letter;
  std::string path;
  std::string pattern;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the raw bytes of the case.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class PatternTest : public ListingTest, public testing::WithParamInterface<PatternCase> {};

TEST_P(PatternTest, BuildsTheSearchPattern) {
  const PatternCase& c = GetParam();
  Part part(c.letter, 7);
  // The listing exists under this one pattern, so a search spelled differently finds nothing and
  // the call does not return 1.
  Drive(c.letter).listings[c.pattern] = {Entry("X", 0x20, 1)};
  EXPECT_EQ(ListBySystem(view, Panel1, &part, c.path), 1);
  EXPECT_EQ(machine.fake().patterns, std::vector<std::string>{c.pattern});
}

// A path that brings its own leading backslash yields two after the colon. The longest case has a
// path of 1,019 characters; with "D:\" before it and "*" after it the pattern is 1,023 characters
// long.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternTest,
    testing::Values(PatternCase{"root_without_path", 'D', "", "D:\\*"},
                    PatternCase{"subdirectory_two_backslashes", 'C', "\\DOCS\\", "C:\\\\DOCS\\*"},
                    PatternCase{"root_given_as_backslash", 'D', "\\", "D:\\\\*"},
                    PatternCase{"longest_path_that_fits", 'D', "\\" + std::string(1017, 'a') + "\\",
                                "D:\\\\" + std::string(1017, 'a') + "\\*"}),
    [](const testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

TEST_F(ListingTest, PathPastThePatternBufferFailsWithoutAsking) {
  Part part('D', 7);
  // A known entry placed beforehand shows whether the refused listing touched the panel.
  Panel1.Items = new FileItem{"KEPT", 0x20, 0, 1, nullptr};
  const std::string path = "\\" + std::string(1018, 'a') + "\\";  // 1,020 characters
  // The pattern would be 3 + 1,020 + 1 = 1,024 characters, one more than the longest that is
  // accepted, so the call fails before the system is asked.
  EXPECT_EQ(ListBySystem(view, Panel1, &part, path), 0);
  EXPECT_TRUE(machine.fake().patterns.empty());
  EXPECT_EQ(Names(Panel1.Items), std::vector<std::string>{"KEPT"});
}

TEST_F(ListingTest, SystemListingKeepsEveryEntryInOrder) {
  Part part('D', 7);
  // The fourth argument of Entry is the high half of the size, so big.iso has 1 * 4294967296 + 5
  // bytes. A listing that dropped the high half would show 5.
  Drive('D').listings["D:\\\\DOCS\\*"] = {Entry(".", 0x10), Entry("..", 0x10), Entry("hidden", 0x22, 3),
                                         Entry("big.iso", 0x20, 5, 1)};
  ASSERT_EQ(ListBySystem(view, Panel2, &part, "\\DOCS\\"), 1);
  EXPECT_EQ(Names(Panel2.Items), (std::vector<std::string>{".", "..", "hidden", "big.iso"}));
  // 4 GiB + 5 bytes, whole.
  EXPECT_EQ(PanelItemAt(Panel2, 3)->Size, 4294967301u);
  EXPECT_EQ(view.Of(2).lines[3], "big.iso               4294967301      20");
  EXPECT_EQ(PanelItemAt(Panel2, 2)->Attributes, 0x22u);
  // "." and ".." count as directories, and the hidden file counts like the other one.
  EXPECT_EQ(Panel2.DirCount, 2);
  EXPECT_EQ(Panel2.FileCount, 2);
  EXPECT_EQ(view.Of(2).lines.size(), 4u);
}

TEST_F(ListingTest, EnumerationThatCannotStartLeavesThePanel) {
  Part part('D', 7);
  Panel1.Items = new FileItem{"KEPT", 0x20, 0, 1, nullptr};
  view.Of(1).lines = {"KEPT line"};
  // No listing is scripted under this path, so the search fails at its start. Both the items and
  // the lines on show must stay as they were.
  EXPECT_EQ(ListBySystem(view, Panel1, &part, "\\MISSING\\"), 0);
  EXPECT_EQ(Names(Panel1.Items), std::vector<std::string>{"KEPT"});
  EXPECT_EQ(view.Of(1).lines, std::vector<std::string>{"KEPT line"});
  EXPECT_EQ(ListBySystem(view, Panel1, nullptr, ""), 0);
}

TEST_F(ListingTest, EnumerationBrokenOffKeepsWhatWasGathered) {
  Part part('D', 7);
  Drive('D').listings["D:\\*"] = {Entry("A", 0x20, 1), Entry("B", 0x20, 2)};
  // The enumeration ends with a device error instead of its normal end. The call still returns 1
  // and shows the two entries gathered.
  Drive('D').findNextError = platform::kErrorIoDevice;
  EXPECT_EQ(ListBySystem(view, Panel1, &part, ""), 1);
  EXPECT_EQ(Names(Panel1.Items), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ListingTest, CountersOfANewListingReplaceTheOld) {
  Part part('D', 7);
  Drive('D').listings["D:\\*"] = {Entry("A", 0x10), Entry("B", 0x20, 2), Entry("C", 0x20, 2)};
  // Each panel is loaded twice, because counters that were added to instead of replaced would read
  // 2 and 4 after the second load.
  for (Panel* panel : {&Panel1, &Panel2}) {
    ASSERT_EQ(LoadPanel(view, *panel, &part, ""), 1);
    ASSERT_EQ(LoadPanel(view, *panel, &part, ""), 1);
    EXPECT_EQ(panel->DirCount, 1);
    EXPECT_EQ(panel->FileCount, 2);
  }
}

struct FreeCase {
  const char* name;
  // An unset value differs from a free space of 0, although both come out as 0 MB.
  std::optional<std::uint64_t> totalFree;  // unset: the query fails
  std::uint32_t freeMb;
};
void PrintTo(const FreeCase& c, std::ostream* os) { *os << c.name; }

class FreeMbTest : public ListingTest, public testing::WithParamInterface<FreeCase> {};

TEST_P(FreeMbTest, TotalFreeBytesInMb) {
  const FreeCase& c = GetParam();
  Part part('D', 7);
  // The first two figures are decoys: taking either in place of the total would give 0 MB. The
  // result is rounded down, so one byte under 1500 MB gives 1499.
  if (c.totalFree) Drive('D').freeSpace = platform::FreeSpace{1, 2, *c.totalFree};
  else Drive('D').freeSpace.reset();
  EXPECT_EQ(FreeMbBySystem(&part), c.freeMb);
}

INSTANTIATE_TEST_SUITE_P(FreeMb, FreeMbTest,
                         testing::Values(FreeCase{"exactly_1500", 1500 * kMb, 1500},
                                         FreeCase{"one_byte_less", 1500 * kMb - 1, 1499},
                                         FreeCase{"none_free", 0, 0},
                                         FreeCase{"query_fails", std::nullopt, 0}),
                         [](const testing::TestParamInfo<FreeCase>& info) { return info.param.name; });

// A FreeMb of 0 stands for not known yet, so each load asks again until a figure other than 0
// arrives; after that the figure stays.
TEST_F(ListingTest, SystemFreeSpaceAskedUntilItIsKnown) {
  Part part('D', 23);
  Drive('D').listings["D:\\*"] = {Entry("A", 0x20, 1)};
  Drive('D').freeSpace.reset();
  EXPECT_EQ(LoadPanel(view, Panel1, &part, ""), 1);  // type 23: the system listing
  EXPECT_EQ(part.FreeMb, 0u);
  Drive('D').freeSpace = platform::FreeSpace{0, 0, 1500 * kMb};
  EXPECT_EQ(LoadPanel(view, Panel1, &part, ""), 1);
  EXPECT_EQ(part.FreeMb, 1500u);
  // A new figure that would show up in part.FreeMb if the system were asked once more.
  Drive('D').freeSpace = platform::FreeSpace{0, 0, 7 * kMb};
  EXPECT_EQ(LoadPanel(view, Panel1, &part, ""), 1);
  EXPECT_EQ(part.FreeMb, 1500u);  // known: not asked again
  EXPECT_EQ(FatVolumeOf(part.Reader.get()), nullptr);
}

// The FAT side, over C: of the panel test disk.

TEST_F(ListingTest, FatRootAndSubdirectory) {
  Part part('C', 6);
  ASSERT_EQ(LoadPanel(view, Panel1, &part, ""), 1);
  EXPECT_EQ(Names(Panel1.Items), (std::vector<std::string>{"README.TXT", "DOCS", "BROKEN", "Папка с длинным именем",
                                                            "A file with a long name.txt"}));
  EXPECT_EQ(Panel1.DirCount, 3);
  EXPECT_EQ(Panel1.FileCount, 2);
  EXPECT_EQ(view.Of(1).lines[0], "README.TXT                  1234      20");

  Panel1.Path = "\\DOCS\\";
  ASSERT_EQ(LoadPanel(view, Panel1, &part, Panel1.Path), 1);
  // The FAT side gives the first entry as a dot and a space, while the system listing above keeps
  // a plain dot.
  EXPECT_EQ(Names(Panel1.Items), (std::vector<std::string>{". ", "..", "SUB", "BROKEN", "NOTE.TXT"}));
  EXPECT_EQ(Panel1.Path, "\\DOCS\\");
}

TEST_F(ListingTest, FatVolumeOpenedOnceAndFreeMbCountedOnce) {
  Part part('C', 6);
  Panel1.Partition = &part;  // the left panel shows the free space: it is counted
  ASSERT_EQ(LoadPanel(view, Panel1, &part, ""), 1);
  ASSERT_NE(FatVolumeOf(part.Reader.get()), nullptr);
  const FatVolume* volume = FatVolumeOf(part.Reader.get());
  EXPECT_TRUE(FreeCounted(*volume));
  EXPECT_EQ(part.FreeMb, static_cast<std::uint32_t>(volume->FreeMb));
  EXPECT_GT(part.FreeMb, 0u);
  EXPECT_EQ(view.characteristics[3], std::to_string(part.FreeMb));
  // A planted figure: if either later listing counted again or copied the volume's figure, 77
  // would be overwritten.
  part.FreeMb = 77;
  ASSERT_EQ(LoadPanel(view, Panel1, &part, "\\DOCS\\"), 1);
  ASSERT_EQ(LoadPanel(view, Panel2, &part, "\\DOCS\\"), 1);
  // The same pointer and a single open of the device show that both panels share the volume held
  // by the partition's reader.
  EXPECT_EQ(FatVolumeOf(part.Reader.get()), volume);
  EXPECT_EQ(part.FreeMb, 77u);
  EXPECT_EQ(machine.Opens("\\\\.\\C:"), 1u);
  // part is local to the test and Panel1 is not, so the pointer must be cleared before part is
  // destroyed.
  Panel1.Partition = nullptr;
}

TEST_F(ListingTest, AListingThatShowsNoFreeSpaceCountsNone) {
  // The right panel, and a view that counts nothing (the text mode).
  for (bool left : {false, true}) {
    SCOPED_TRACE(left ? "left panel, no count in the view" : "right panel");
    Part part('C', 6);
    Panel& panel = left ? Panel1 : Panel2;
    panel.Partition = &part;
    TextView quiet;
    quiet.countFree = false;
    quiet.Of(1).selectorText = "C:";
    quiet.Of(2).selectorText = "C:";
    ASSERT_EQ(LoadPanel(quiet, panel, &part, ""), 1);
    // The second listing checks that moving to another directory does not start the count either.
    ASSERT_EQ(LoadPanel(quiet, panel, &part, "\\DOCS\\"), 1);
    ASSERT_NE(FatVolumeOf(part.Reader.get()), nullptr);
    EXPECT_FALSE(FreeCounted(*FatVolumeOf(part.Reader.get())));
    EXPECT_EQ(part.FreeMb, 0u);
    EXPECT_EQ(quiet.characteristics[0], "Label11");  // kept back, never shown
    panel.Partition = nullptr;
  }
}

TEST_F(ListingTest, FatBackToRoot) {
  Part part('C', 11);  // a FAT32 type goes to the FAT reader too
  // \DOCS\SUB\..\ lists DOCS through SUB's ".." and keeps the path.
  Panel1.Path = "\\DOCS\\SUB\\..\\";
  // SUB is the third entry of DOCS, after the two dot entries, so finding it there proves that
  // DOCS was listed.
  ASSERT_EQ(LoadPanel(view, Panel1, &part, Panel1.Path), 1);
  EXPECT_EQ(Names(Panel1.Items)[2], "SUB");
  EXPECT_EQ(Panel1.Path, "\\DOCS\\SUB\\..\\");

  // \DOCS\..\ : the ".." of a directory right under the root.
  Panel1.Path = "\\DOCS\\..\\";
  // Here the call returns 0 although it is no plain failure: it resets the path to the root and
  // leaves the old entries, so the root still has to be listed by another call.
  EXPECT_EQ(LoadPanel(view, Panel1, &part, Panel1.Path), 0);
  EXPECT_EQ(Panel1.Path, "\\");
  EXPECT_EQ(Names(Panel1.Items)[2], "SUB");  // unchanged
}

TEST_F(ListingTest, FatDirectoryThatCannotBeListed) {
  Part part('C', 6);
  ASSERT_EQ(LoadPanel(view, Panel1, &part, ""), 1);
  // The pointer is compared rather than the names, so even a freshly built list with the same
  // entries would count as a change.
  const FileItem* before = Panel1.Items;
  // Two directories that cannot be listed, a name that does not exist, and one that matches a file
  // only without its extension.
  for (const char* path : {"\\BROKEN\\", "\\DOCS\\BROKEN\\", "\\MISSING\\", "\\README\\"}) {
    Panel1.Path = path;
    EXPECT_EQ(LoadPanel(view, Panel1, &part, path), 0) << path;
    EXPECT_EQ(Panel1.Items, before) << path;
  }
}

TEST_F(ListingTest, PartitionThatIsNotAFatVolume) {
  Part part('D', 0x83);  // D: holds no FAT boot sector
  EXPECT_EQ(LoadPanel(view, Panel1, &part, ""), 0);
  // A failed open leaves no FAT volume behind, so the second call has to open the device again,
  // which gives the two opens counted below.
  EXPECT_EQ(LoadPanel(view, Panel1, &part, ""), 0);
  EXPECT_EQ(FatVolumeOf(part.Reader.get()), nullptr);
  EXPECT_EQ(machine.Opens("\\\\.\\D:"), 2u);  // tried again each time
  EXPECT_EQ(LoadPanel(view, Panel1, nullptr, ""), 0);
}

}  // namespace
