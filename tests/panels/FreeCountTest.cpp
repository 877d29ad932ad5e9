// The left panel's free count: kept back until it is made, shown for the
// partition the panel still shows, made once, and never counted twice when a
// box opened by a failed read lets the window's events run.
#include <gtest/gtest.h>

#include <string>

#include "fat/FatVolumeReader.h"
#include "fat/FatReader.h"
#include "panels/FreeCount.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "platform/FakePlatform.h"
#include "tests/fat/FatFixture.h"

namespace {

using fattest::Fs;
using fattest::Image;
using fattest::Layout;

// A FAT32 volume of 140,000 512-byte clusters (2 to 140,001) whose FAT (1,100
// sectors, 140,800 entries) spans three blocks; in use: the root cluster 2.
Layout ThreeBlockFat() {
  Layout l;
  l.fs = Fs::kFat32;
  l.sectorsPerCluster = 1;
  l.reservedSectors = 32;
  l.sectorsPerFat = 1100;
  l.rootEntries = 0;
  l.clusters = 140000;
  return l;
}

class FreeCountTest : public testing::Test {
 protected:
  void SetUp() override {
    Panel1.Partition = nullptr;
    view.countFree = false;  // the test runs the count itself
    view.Of(1).selectorText = "E:";
  }
  void TearDown() override {
    ForgetFreeCount();
    Panel1.Partition = nullptr;
  }
  // Opens the volume into part, a FAT32 partition of 100 MB.
  void Open(platform::FakeDrive drive) {
    std::unique_ptr<FatVolume> opened = fattest::OpenDrive(session, drive);
    ASSERT_NE(opened, nullptr);
    volume = opened.get();
    part.Reader = MakeFatReader(std::move(opened));
    part.Letter = 'E';
    part.Type = 0x0C;
    part.SizeMb = 100;
    part.FsName = "FAT32";
  }

  platform::FakeSession session;
  Image image{ThreeBlockFat()};
  PartInfo part;
  FatVolume* volume = nullptr;  // the reader's
  TextView view;
};

TEST_F(FreeCountTest, FiguresWaitForTheCountAndFollowTheShownPartition) {
  Open(image.Drive());
  Panel1.Partition = &part;
  ShowPartitionFigures(view, Panel1, true, true);
  EXPECT_EQ(view.characteristics[0], "Label11");  // kept back
  EXPECT_FALSE(FreeCounted(*volume));

  // The panel moves to a partition whose free space is known: it is shown at
  // once, and what the first one waited for is dropped.
  PartInfo other;
  other.FsName = "NTFS";
  other.SizeMb = 10;
  other.FreeMb = 5;
  Panel1.Partition = &other;
  ShowPartitionFigures(view, Panel1, true, true);
  EXPECT_EQ(view.characteristics[0], "NTFS");
  EXPECT_EQ(view.gauge, 50);
  EXPECT_TRUE(ContinueFreeCount(view, std::chrono::seconds(10)));
  EXPECT_EQ(view.characteristics[0], "NTFS");
  EXPECT_FALSE(FreeCounted(*volume));

  // Back on the FAT partition: counted, then shown.
  Panel1.Partition = &part;
  ShowPartitionFigures(view, Panel1, true, true);
  EXPECT_TRUE(ContinueFreeCount(view, std::chrono::seconds(10)));
  const std::uint32_t freeMb = static_cast<std::uint32_t>((140000.0 - 1) * 512 / 1048576);
  EXPECT_EQ(part.FreeMb, freeMb);
  EXPECT_EQ(view.characteristics[0], "FAT32");
  EXPECT_EQ(view.characteristics[3], std::to_string(freeMb));
  EXPECT_EQ(view.gauge, UsedPercent(part));
  // The share of the volume's own 69 MB (32 reserved, 2 x 1,100 FAT and
  // 140,000 data sectors), not of the 100 MB its partition was given: with
  // 68 MB free that is 2 % used.
  EXPECT_EQ(image.TotalSectors(), 142232u);
  EXPECT_EQ(part.Reader->TotalMb(), 69u);
  EXPECT_EQ(view.gauge, 2);

  // Made once: a later request shows the same figures without a count.
  const std::size_t reads = session.fake.reads.size();
  view.characteristics = {"", "", "", ""};
  ShowPartitionFigures(view, Panel1, true, false);
  EXPECT_EQ(view.characteristics[3], std::to_string(freeMb));
  EXPECT_EQ(session.fake.reads.size(), reads);
}

// A FAT sector that fails during a step is taken from the second FAT: the
// count is exact and no box interrupts it.
TEST_F(FreeCountTest, AFailingFatSectorDuringAStepIsTakenFromTheSecondFat) {
  platform::FakeDrive drive = image.Drive();
  drive.medium.readErrorAt[image.Offset(image.FatSector(0)) + kFatBlockBytes] = platform::kErrorIoDevice;
  Open(drive);
  Panel1.Partition = &part;
  ShowPartitionFigures(view, Panel1, true, false);
  int boxes = 0;
  platform::SetMessageSink([&](const std::string&, const std::string&) { ++boxes; });
  EXPECT_TRUE(ContinueFreeCount(view, std::chrono::seconds(10)));
  EXPECT_EQ(boxes, 0);
  // Every block counted once; only the root's cluster is in use.
  EXPECT_EQ(part.FreeMb, static_cast<std::uint32_t>((140000.0 - 1) * 512 / 1048576));
  EXPECT_EQ(volume->FreeCount.Zero, 140000u - 1);
}

}  // namespace
