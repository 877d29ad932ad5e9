// The open of a disk and the drive table's scan over a disk that fails one
// sector of its first MiB, sector by sector: a FAT32 superfloppy, an MBR disk
// with an ext4 partition inside its first MiB and a FAT32 one after it, and a
// GPT disk with a FAT32 partition inside its first MiB, served through the
// failing disk (FUSE, a real EIO through the kernel); the sectors each
// partition's probe reads are walked too. Whichever sector fails, the disk
// opens; the partitions whose table can still be read are listed with their
// places and types, and each keeps its letter unless the sector its reader
// is told by fails (a FAT boot sector; an ext superblock, whose partition's
// first sector it is not). A sector the open and the scan never read cannot
// change them: the rows are the sectors they read, as the failing disk logs
// them. Skipped where FUSE is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/image/ImageDriveTable.h"
#include "tests/image/ImageFixture.h"
#include "tests/support/FailingMount.h"
#include "volume/VolumeProbe.h"

namespace {

using imagefix::Fs;
using imagefix::Image;
using imagefix::Layout;
using imagefix::Machine;
using imagefix::Record;
using testsupport::ByteRange;
using testsupport::FailingMount;

constexpr std::uint64_t kFirstMiB = 1 << 20;
constexpr std::uint32_t kSector = 512;

// What a row changes of the table read over the sound disk.
enum class Effect {
  kNone,            // every record, every letter
  kNoTable,         // the table itself is lost: no records
  kUnrecognised,    // the partition whose probe sector this is has no letter
};

// The sector of a partition its reader is told by, from the partition's start.
std::uint64_t ProbeSector(const Record& r) { return r.reader == "ext" ? 2 : 0; }

struct Disk {
  const char* name;
  std::string path;                 // the image, made by the tools
  std::set<std::uint64_t> noTable;  // sectors without which nothing can be listed
  bool gpt = false;  // a partition's type comes from its content when its first sector reads
};

class FailingSectorsTest : public ::testing::Test {
 protected:
  // The table of one disk as the program builds it, with the boxes shown.
  static std::vector<Record> Table(const std::string& path, bool* opened, std::vector<std::string>* boxes) {
    platform::ImageSpec spec;
    spec.path = path;
    spec.findSectorSize = true;
    Machine machine({spec});
    *opened = machine.backend != nullptr;
    if (!*opened) {
      boxes->push_back(machine.error);
      return {};
    }
    machine.Scan();
    *boxes = machine.boxes;
    return imagefix::TableRecords();
  }

  void Walk(const Disk& disk) {
    SCOPED_TRACE(disk.name);
    const std::string folder = imagefix::WorkDir() + "/failing-" + disk.name;
    std::filesystem::create_directories(folder);
    std::string why;
    std::unique_ptr<FailingMount> mount = FailingMount::Start(QM_FAILING_DISK, disk.path, folder, {}, &why);
    if (!mount) GTEST_SKIP() << why;
    bool opened = false;
    std::vector<std::string> boxes;
    mount->TakeReads();
    const std::vector<Record> sound = Table(mount->Disk(), &opened, &boxes);
    ASSERT_TRUE(opened) << boxes.front();
    ASSERT_FALSE(sound.empty());
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    // The first MiB, and the bytes of each partition its probe reads.
    auto walked = [&sound](std::uint64_t sector) {
      if (sector < kFirstMiB / kSector) return true;
      for (const Record& r : sound)
        if (sector >= r.startSector && sector < r.startSector + kProbeBytes / kSector) return true;
      return false;
    };
    std::set<std::uint64_t> read;
    for (const ByteRange& r : mount->TakeReads())  // bound: the reads logged
      for (std::uint64_t at = r.start / kSector; at * kSector < r.start + r.length; ++at)
        if (walked(at)) read.insert(at);
    ASSERT_FALSE(read.empty());
    std::printf("%s: the open and the scan read %zu of the sectors walked\n", disk.name, read.size());
    for (const std::uint64_t sector : read) {  // bound: the sectors read, at most 2,048
      SCOPED_TRACE("sector " + std::to_string(sector) + " fails");
      ASSERT_TRUE(mount->SetRanges({{sector * kSector, kSector, 0}}));
      const std::vector<Record> got = Table(mount->Disk(), &opened, &boxes);
      ASSERT_TRUE(opened) << boxes.front();
      if (disk.noTable.count(sector) != 0) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), sound.size());
      // The letters go to the recognised partitions in order: one that lost
      // its letter moves the later ones down by one.
      char next = 'C';
      for (std::size_t i = 0; i < got.size(); ++i) {
        const Effect effect =
            sector == sound[i].startSector + ProbeSector(sound[i]) ? Effect::kUnrecognised : Effect::kNone;
        EXPECT_EQ(got[i].startSector, sound[i].startSector);
        EXPECT_EQ(got[i].sectorCount, sound[i].sectorCount);
        if (!disk.gpt || effect == Effect::kNone) {
          EXPECT_EQ(got[i].type, sound[i].type);
        }
        EXPECT_EQ(got[i].sectorSize, sound[i].sectorSize);
        if (effect == Effect::kUnrecognised) {
          EXPECT_TRUE(got[i].reader.empty());
          EXPECT_TRUE(got[i].letter == '?' || got[i].letter == 0) << got[i].letter;
        } else {
          EXPECT_EQ(got[i].letter, sound[i].letter == 0 ? 0 : next);
          if (sound[i].letter != 0) ++next;
          EXPECT_EQ(got[i].reader, sound[i].reader);
          EXPECT_EQ(got[i].serial, sound[i].serial);
        }
      }
    }
  }
};

TEST_F(FailingSectorsTest, AFat32Superfloppy) {
  std::string path, skip;
  if (!imagefix::BuildSuperfloppy("failing-superfloppy", 64ull << 20, kSector, 32, 0x5F10BB32, &path, &skip))
    GTEST_SKIP() << skip;
  // The boot sector is the volume's only record: nothing is listed without it.
  Walk({"superfloppy", path, {0}});
}

TEST_F(FailingSectorsTest, AnMbrDiskWithExt4AndFat32Partitions) {
  const Layout layout{kSector,
                      64ull << 20,
                      {{"start=63, size=8M, type=83", Fs::kExt4, 0xE4E4E4E4, 'C', 'C'},
                       {"start=16448, size=40M, type=c", Fs::kFat32, 0x3B0C0C32, 'D', 'D'}}};
  Image image;
  std::string skip;
  if (!imagefix::Build("failing-mbr", layout, &image, &skip)) GTEST_SKIP() << skip;
  Walk({"mbr", image.path, {0}});
}

TEST_F(FailingSectorsTest, AGptDiskWithAFat32Partition) {
  // The partition right after the array of 128 entries (LBA 2 to 33): the
  // protective MBR, both headers and either array may fail alone.
  const Layout layout{kSector,
                      64ull << 20,
                      {{"start=40, size=48M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"data\"", Fs::kFat32,
                        0x6E7F0032, 'C', 'C', 0x0C}},
                      "gpt\nfirst-lba: 34"};
  Image image;
  std::string skip;
  if (!imagefix::Build("failing-gpt", layout, &image, &skip)) GTEST_SKIP() << skip;
  Walk({"gpt", image.path, {}, true});
}

}  // namespace
