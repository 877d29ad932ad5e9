// exFAT partitions in the panels: the reader is chosen by the partition's boot
// sector whatever its type, lists the root and subdirectories (with "." and
// ".." below the root, so that the navigation and the counters work as on
// FAT), and gives the free space of the characteristics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "exfat/ExfatVolumeReader.h"
#include "fat/FatVolumeReader.h"
#include "panels/FreeCount.h"
#include "panels/Listing.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "panels/TextView.h"
#include "tests/exfat/ExfatFixture.h"

namespace {

constexpr std::uint32_t kStart = 2048;  // first sector of the partition

struct TypeRow {
  const char* name;
  std::uint8_t type;
};

void PrintTo(const TypeRow& r, std::ostream* os) { *os << r.name; }

std::vector<std::string> Names(const FileItem* items) {
  std::vector<std::string> names;
  for (const FileItem* p = items; p != nullptr; p = p->Next) names.push_back(p->Name);
  return names;
}

int LineOf(const FileItem* items, const std::string& name) {
  int i = 0;
  for (const FileItem* p = items; p != nullptr; p = p->Next, ++i)
    if (p->Name == name) return i;
  return -1;
}

class ExfatPanelTest : public ::testing::TestWithParam<TypeRow> {
 protected:
  void TearDown() override {
    ResetPanels();
    ForgetFreeCount();
    ResetDriveTable();
  }
};

TEST_P(ExfatPanelTest, ListsNavigatesAndCountsAnExfatPartition) {
  exfattest::Builder b(16 << 20, 4096);
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  const std::uint32_t folder = b.AddDirectory(b.RootCluster(), u"Папка");
  b.AddFile(folder, u"inner.txt", std::vector<std::uint8_t>(3000, 'i'), false);
  b.AddFile(b.RootCluster(), u"a.txt", std::vector<std::uint8_t>(10, 'a'), true);

  // A disk with one partition of the row's type that holds the volume.
  std::vector<std::uint8_t> disk(std::size_t{kStart} * 512, 0);
  disk.insert(disk.end(), b.Bytes().begin(), b.Bytes().end());
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) disk[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  disk[446] = 0x80;
  disk[450] = GetParam().type;
  put32(454, kStart);
  put32(458, static_cast<std::uint32_t>(b.Bytes().size() / 512));
  disk[510] = 0x55;
  disk[511] = 0xAA;

  exfattest::Drive drive(b.Bytes(), 512);
  drive.Session().fake.disks.push_back(platform::FakePlatform::Memory(disk, 512));
  DiskTable[0] = OpenPhysicalDisk(0);
  ASSERT_NE(DiskTable[0], nullptr);
  PartInfo* part = DiskTable[0]->Partitions;
  ASSERT_NE(part, nullptr);
  part->Letter = 'E';

  TextView view;
  view.Of(1).selectorText = "E:";
  ResetPanels();
  Panel1.Partition = part;
  Panel1.Path = "\\";
  ASSERT_EQ(LoadPanel(view, Panel1, part, ""), 1);
  EXPECT_NE(ExfatVolumeOf(part->Reader.get()), nullptr);
  EXPECT_EQ(FatVolumeOf(part->Reader.get()), nullptr);
  EXPECT_EQ(Names(Panel1.Items), (std::vector<std::string>{"Папка", "a.txt"}));
  EXPECT_EQ(Panel1.DirCount, 1);
  EXPECT_EQ(Panel1.FileCount, 1);

  // Into the folder and back by its "..".
  view.Of(1).currentLine = LineOf(Panel1.Items, "Папка");
  ListDoubleClick(view, Panel1);
  EXPECT_EQ(Panel1.Path, "\\Папка\\");
  EXPECT_EQ(Names(Panel1.Items), (std::vector<std::string>{".", "..", "inner.txt"}));
  EXPECT_EQ(view.Of(1).dirCountText, "0");  // "." and ".." are not counted
  view.Of(1).currentLine = 1;
  ListDoubleClick(view, Panel1);
  EXPECT_EQ(Panel1.Path, "\\");
  EXPECT_EQ(Names(Panel1.Items), (std::vector<std::string>{"Папка", "a.txt"}));
  EXPECT_EQ(view.Of(1).dirCountText, "1");

  // The free space of the characteristics, from the bitmap.
  ShowPartitionFigures(view, Panel1, true, true);
  exfattest::Drive again(b.Bytes(), 512);
  auto counted = again.Open();
  ASSERT_NE(counted, nullptr);
  const auto freeMb = static_cast<std::uint32_t>(exfat::CountFreeMb(counted.get()));
  EXPECT_GT(freeMb, 0u);
  EXPECT_EQ(part->FreeMb, freeMb);
  EXPECT_EQ(view.characteristics[3], std::to_string(freeMb));
}

INSTANTIATE_TEST_SUITE_P(Types, ExfatPanelTest,
                         ::testing::Values(TypeRow{"type_7", 0x07}, TypeRow{"type_fat32_lba", 0x0C},
                                           TypeRow{"type_linux", 0x83}),
                         [](const ::testing::TestParamInfo<TypeRow>& i) { return std::string(i.param.name); });

}  // namespace
