// The drives are the drive table's own records, read where those place
// them, and an image's sector size is found from its bytes: disks built in
// memory (GPT tables with chosen damage, boot sectors that say their sector
// size), written out as an image file where mkfs.fat formats a partition.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "disk/ImageLayout.h"
#include "panels/Refresh.h"
#include "readers/Readers.h"
#include "containers/ImagePlatform.h"
#include "tests/disk/DiskFixture.h"
#include "tests/disk/GptFixture.h"
#include "tests/support/Child.h"

namespace {

using gptfix::Copy;
using gptfix::GptDisk;
using gptfix::Part;

class NoSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int) override {}
  void AppendEntry(int, const std::string&) override {}
  void SetPanelPartition(int, PartInfo*) override {}
};

// Writes the first bytes of source (all of it) to a new file at path.
bool WriteImage(platform::ByteSource& source, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 20);
  std::uint32_t code = 0;
  // Bound: the source's size, a chunk a step.
  for (std::uint64_t at = 0; at < source.Size(); at += chunk.size()) {
    const std::int64_t got = source.ReadAt(at, chunk.data(), chunk.size(), &code);
    if (got <= 0) return false;
    out.write(chunk.data(), got);
  }
  return static_cast<bool>(out);
}

std::string ScratchImage(const char* name) {
  return std::string(QM_BINARY_DIR) + "/tests/image/" + std::to_string(::getpid()) + "-" + name;
}

// The sector size told for an in-memory disk, and why.
struct Told {
  std::uint32_t size;
  std::string why;
};
Told TellSectorSize(const platform::FakeMedium& m) {
  Told t;
  t.size = SectorSizeOfImage(m.source, &t.why);
  return t;
}

std::vector<std::uint8_t> FatBoot(std::uint16_t bytesPerSector) {
  std::vector<std::uint8_t> b = gptfix::FatBootSector(false, 0x12345678);
  b[11] = static_cast<std::uint8_t>(bytesPerSector);
  b[12] = static_cast<std::uint8_t>(bytesPerSector >> 8);
  return b;
}
std::vector<std::uint8_t> ExfatBoot(std::uint8_t shift) {
  std::vector<std::uint8_t> b = gptfix::OemBootSector("EXFAT   ");
  b.resize(512, 0);
  b[108] = shift;
  return b;
}

TEST(SectorSizeOfImageTest, WhatTheBytesTell) {
  const std::string kGpt = "its GPT header stands at byte 4096";
  const std::string kBoot = "its boot sectors say 4096 bytes per sector";
  struct Case {
    const char* name;
    platform::FakeMedium disk;
    Told told;
  } cases[] = {
      {"GPT of 4,096-byte sectors", GptDisk(4096, 32768, {{gptfix::kBasicData, 256, 1023, 0, u""}}).Medium(), {4096, kGpt}},
      {"GPT of 512-byte sectors", GptDisk(512, 65536, {{gptfix::kBasicData, 2048, 4095, 0, u""}}).Medium(), {0, ""}},
      {"MBR, a FAT partition at sector 256 of 4,096 bytes saying 4,096",
       fixture::DiskBuilder(512).Table(0, {{0, 6, 256, 4096}}).Bytes(256 * 8, 0, FatBoot(4096)).Medium(),
       {4096, kBoot}},
      {"MBR, a FAT partition at sector 256 of 512 bytes saying 512",
       fixture::DiskBuilder(512).Table(0, {{0, 6, 256, 4096}}).Bytes(256, 0, FatBoot(512)).Medium(), {0, ""}},
      // Said by both readings: the 512-byte one, as always, wins.
      {"MBR whose boot sectors say 512 at 512 and 4,096 at 4,096",
       fixture::DiskBuilder(512).Table(0, {{0, 6, 256, 4096}}).Bytes(256, 0, FatBoot(512)).Bytes(256 * 8, 0,
                                                                                                  FatBoot(4096)).Medium(),
       {0, ""}},
      {"MBR, a FAT partition saying 4,096 where 512-byte sectors put it",
       fixture::DiskBuilder(512).Table(0, {{0, 6, 256, 4096}}).Bytes(256, 0, FatBoot(4096)).Medium(), {0, ""}},
      {"exFAT on the whole disk, 4,096-byte sectors", platform::FakePlatform::Memory([] {
         std::vector<std::uint8_t> d(1 << 20, 0);
         const std::vector<std::uint8_t> b = ExfatBoot(12);
         std::copy(b.begin(), b.end(), d.begin());
         d[510] = 0x55;
         d[511] = 0xAA;
         return d;
       }()),
       {4096, kBoot}},
      {"exFAT on the whole disk, 512-byte sectors", platform::FakePlatform::Memory([] {
         std::vector<std::uint8_t> d(1 << 20, 0);
         const std::vector<std::uint8_t> b = ExfatBoot(9);
         std::copy(b.begin(), b.end(), d.begin());
         d[510] = 0x55;
         d[511] = 0xAA;
         return d;
       }()),
       {0, ""}},
      {"nothing at all", platform::FakePlatform::Memory(std::vector<std::uint8_t>(1 << 20, 0)), {0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Told t = TellSectorSize(c.disk);
    EXPECT_EQ(t.size, c.told.size);
    EXPECT_EQ(t.why, c.told.why);
  }
}

// Reading the layout asks no letter of the backend installed and shows no
// box, even on a disk whose boot sectors cannot be read.
TEST(SectorSizeOfImageTest, AsksNothingOfTheMachine) {
  fixture::Machine m;
  m.Mount('C', 0x12345678);
  platform::FakeMedium disk = fixture::DiskBuilder(512).Table(0, {{0, 6, 256, 4096}, {0, 6, 1u << 30, 8}}).Medium();
  platform::SectorDevice device(disk.source, 0, disk.source->Size(), 512);
  const std::vector<platform::PartitionPlace> places = ScanPartitionPlaces(device);
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].offset, 256u * 512);
  EXPECT_EQ(places[0].length, 4096u * 512);
  EXPECT_TRUE(m.boxes().empty());
  EXPECT_TRUE(platform::Installed());
  EXPECT_EQ(&platform::Current(), &m.fake());  // put back
}

// A GPT whose primary copy our reader refuses (its array lies inside the
// usable range) while its stale backup names another partition: the drive
// is the partition of the backup, which the drive table shows, with its
// letter and its serial number, and its reader reads that partition.
TEST(OwnRecordsTest, DrivesFollowTheDriveTablesRecords) {
  if (testsupport::FindTool("mkfs.fat").empty()) GTEST_SKIP() << "mkfs.fat is missing";
  GptDisk gpt(512, 65536, {{gptfix::kBasicData, 2048, 6143, 0, u""}});
  gpt.BackupParts({{gptfix::kBasicData, 10240, 14335, 0, u""}});
  gpt.MoveArray(Copy::kPrimary, 20000);
  const std::string img = ScratchImage("own-records-gpt.img");
  ASSERT_TRUE(WriteImage(*gpt.Medium().source, img));
  for (const auto& [start, serial] : {std::pair<const char*, const char*>{"2048", "11110001"}, {"10240", "22220002"}}) {
    const testsupport::ChildResult r = testsupport::RunProgram(
        {"mkfs.fat", "-F", "12", "--offset", start, "-i", serial, img, "2048"});
    ASSERT_TRUE(r.Ok()) << r.how << r.err;
  }

  std::string error;
  std::unique_ptr<platform::ImagePlatform> backend =
      platform::ImagePlatform::Open({{img, 512}}, &error, DriveTableReader());
  ASSERT_NE(backend, nullptr) << error;
  ResetDriveTable();
  platform::Install(backend.get());
  NoSelectors view;
  RefreshDriveTable(view);
  ASSERT_NE(DiskTable[0], nullptr);
  PartInfo* p = DiskTable[0]->Partitions;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Next, nullptr);
  EXPECT_EQ(p->StartSector, 10240u);
  EXPECT_EQ(p->Serial, 0x22220002u);
  EXPECT_EQ(p->Letter, 'C');
  EXPECT_EQ(p->Range.offset, 10240u * 512);
  EXPECT_EQ(p->Range.length, 4096u * 512);
  EXPECT_STREQ(ReaderName(p->ReaderRow), "FAT");
  EXPECT_TRUE(ReaderOf(p)->List("\\").Ok());
  ResetDriveTable();
  platform::Install(nullptr);
  std::remove(img.c_str());
}

}  // namespace
