// What sector 0 must hold to be read as a DOS partition table, and which of
// its entries (and of its EBRs') are partitions of the disk: boot code that
// merely ends in 0xAA55 is no table, and an entry that starts past the disk's
// end is no partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk/ImageLayout.h"
#include "disk/PartitionTable.h"
#include "platform/SectorDevice.h"
#include "tests/disk/DiskFixture.h"

namespace {

using fixture::DiskBuilder;
using fixture::Machine;
using fixture::StartSectors;

constexpr std::uint8_t kFat16 = 6;
constexpr std::uint8_t kFat32 = 0x0B;
constexpr std::uint8_t kNtfs = 7;
constexpr std::uint8_t kExtended = 15;

// The disk of the rows: 64 MiB, sectors 0 to 131,071 of 512 bytes.
constexpr std::uint32_t kDiskSectors = 131072;

// Text of a boot loader's messages as it lies over the four entries (bytes
// 446 to 509) of a sector of boot code: 'N' (0x4E) where the first boot
// indicator would be, 'P' (0x50), ' ' (0x20) and 'e' (0x65) at the others.
std::vector<std::uint8_t> MessageText() {
  std::string text = "No system disk. Press any key to restart\r\n";
  text += '\0';
  text += "Disk error\r\n";
  text.resize(64, '\0');
  return {text.begin(), text.end()};
}

struct TableCase {
  const char* name;
  std::function<DiskBuilder()> disk;
  std::int32_t result;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint64_t> reads;  // every sector read, tables and boot sectors
};

TEST(DosTableTest, WhichSectorsAreTablesAndWhichEntriesPartitions) {
  const TableCase cases[] = {
      {"a sound MBR lists all four entries",
       [] {
         return DiskBuilder().Table(0, {{0x80, kFat16, 2048, 4096},
                                        {0, kFat32, 8192, 4096},
                                        {0, kNtfs, 16384, 4096},
                                        {0, kFat16, 32768, 4096}});
       },
       1, {2048, 8192, 16384, 32768}, {0, 2048, 8192, 16384, 32768}},
      {"boot code ending in 0xAA55, text where the entries would be",
       [] { return DiskBuilder().Table(0, {}).Bytes(0, 0, {0xEB, 0x3C, 0x90}).Bytes(0, 446, MessageText()); },
       0, {}, {0}},
      {"a boot indicator of 0x01 beside a sound entry",
       [] { return DiskBuilder().Table(0, {{0x80, kFat16, 2048, 4096}, {0x01, kFat16, 8192, 4096}}); },
       0, {}, {0}},
      {"a boot indicator of 0x01 alone", [] { return DiskBuilder().Table(0, {{0x01, kFat16, 2048, 4096}}); }, 0, {},
       {0}},
      {"a boot indicator of 0x81", [] { return DiskBuilder().Table(0, {{0x81, kFat16, 2048, 4096}}); }, 0, {}, {0}},
      // Code whose indicator bytes happen to be 0 and 0x80: its "entries"
      // start far past the disk, and none of their sectors is read.
      {"indicators of 0 and 0x80, every entry past the disk's end",
       [] {
         return DiskBuilder().Table(0, {{0x80, 0x73, 0x20746F6E, 0x6B736964},
                                        {0x00, 0x20, 0x73736572, 0x796E6120},
                                        {0x00, 0x65, 0x72206F74, 0x72617473}});
       },
       1, {}, {0}},
      {"one entry past the end among sound ones: the sound ones stay",
       [] {
         return DiskBuilder().Table(0, {{0x80, kFat16, 2048, 4096},
                                        {0, kFat16, 4000000000u, 4096},
                                        {0, kFat16, 8192, 4096}});
       },
       1, {2048, 8192}, {0, 2048, 8192}},
      {"an entry on the disk's last sector is a partition",
       [] { return DiskBuilder().Table(0, {{0, kFat16, kDiskSectors - 1, 1}}); }, 1, {kDiskSectors - 1},
       {0, kDiskSectors - 1}},
      {"an entry at the disk's size starts past its end",
       [] { return DiskBuilder().Table(0, {{0, kFat16, kDiskSectors, 1}}); }, 1, {}, {0}},
      // A disk image cut short: its last partition keeps its start.
      {"an entry that runs past the end is kept",
       [] { return DiskBuilder().Table(0, {{0, kFat16, 131000, 1000000}}); }, 1, {131000}, {0, 131000}},
      {"a logical partition past the end is left out and the chain goes on",
       [] {
         return DiskBuilder()
             .Table(0, {{0, kFat16, 2048, 4096}, {0, kExtended, 10000, 8000}})
             .Table(10000, {{0, kFat16, 200000, 2048}, {0, kExtended, 100, 4000}})
             .Table(10100, {{0, kFat16, 63, 2048}});
       },
       1, {2048, 10163}, {0, 2048, 10000, 10100, 10163}},
      // The indicators of an EBR are not held to 0 and 0x80: the kernel
      // tests those of the MBR alone.
      {"an EBR entry with a boot indicator of 0x01 is a partition",
       [] {
         return DiskBuilder()
             .Table(0, {{0, kFat16, 2048, 4096}, {0, kExtended, 10000, 8000}})
             .Table(10000, {{0x01, kFat16, 63, 2048}});
       },
       1, {2048, 10063}, {0, 2048, 10000, 10063}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    platform::FakeMedium medium = c.disk().Medium();
    medium.length = std::uint64_t{kDiskSectors} * 512;
    m.AddDisk(medium);
    EXPECT_EQ(m.ScanDisk0(), c.result);
    EXPECT_EQ(StartSectors(m.Partitions(0)), c.starts);
    EXPECT_EQ(m.ReadSectors(), c.reads);
    EXPECT_TRUE(m.boxes().empty());
  }
}

// The records keep their entries as stored: the active mark from any
// indicator that is not 0 (an EBR's 0x01 among them, which the test of a
// table leaves alone), the count of one that runs past the disk's end.
TEST(DosTableTest, PartitionsKeepTheirEntriesAsStored) {
  Machine m;
  platform::FakeMedium medium =
      DiskBuilder()
          .Table(0, {{0x80, kFat16, 2048, 4096}, {0, kExtended, 10000, 8000}, {0x00, kFat16, 131000, 1000000}})
          .Table(10000, {{0x01, kFat16, 63, 2048}})
          .Medium();
  medium.length = std::uint64_t{kDiskSectors} * 512;
  m.AddDisk(medium);
  ASSERT_EQ(m.ScanDisk0(), 1);
  const std::vector<PartInfo*> parts = m.Partitions(0);
  ASSERT_EQ(StartSectors(parts), (std::vector<std::uint32_t>{2048, 131000, 10063}));
  EXPECT_EQ(parts[0]->ActiveMark, '+');
  EXPECT_EQ(parts[1]->ActiveMark, '-');
  EXPECT_EQ(parts[2]->ActiveMark, '+');
  EXPECT_EQ(parts[1]->SectorCount, 1000000u);
  EXPECT_EQ(parts[1]->SizeMb, 488u);
}

// A device that cannot tell its length (Device::Size's default).
class SizelessDevice final : public platform::Device {
 public:
  explicit SizelessDevice(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool Read(void* buffer, std::uint32_t count, std::uint32_t* delivered) override {
    if (position_ >= bytes_.size()) {
      platform::SetLastError(platform::kErrorHandleEof);
      return false;
    }
    const std::uint64_t n = std::min<std::uint64_t>(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    std::memset(static_cast<std::uint8_t*>(buffer) + n, 0, count - n);
    position_ += count;
    if (delivered != nullptr) *delivered = count;
    return true;
  }
  bool Seek(std::uint64_t offset) override {
    position_ = offset;
    return true;
  }
  std::uint64_t Position() const override { return position_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// Without the disk's size no entry is held to it: an entry far out is still
// a partition (its boot sector read as any other).
TEST(DosTableTest, NoEntryIsHeldToTheSizeOfADiskThatCannotTellIt) {
  std::vector<std::uint8_t> sector0(512, 0);
  const auto entry = [&](int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    std::uint8_t* e = sector0.data() + 446 + 16 * slot;
    e[4] = type;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<std::uint8_t>(first >> (8 * i));
      e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
  };
  entry(0, kFat16, 2048, 4096);
  entry(1, kFat16, 4000000000u, 4096);
  sector0[510] = 0x55;
  sector0[511] = 0xAA;
  SizelessDevice device(sector0);
  const std::vector<platform::PartitionPlace> places = ScanPartitionPlaces(device);
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].offset, 2048u * 512);
  EXPECT_EQ(places[1].offset, 4000000000ull * 512);
}

// The first sector of a small HPFS volume made on the whole of a 10 KB image
// (20 sectors): a jump, its OEM name and BPB (no FAT: HPFS keeps none), its
// boot code, and the 0xAA55 signature at 510. Read as a table, its message
// text at 446 gave four active partitions of hundreds of GB each.
std::vector<std::uint8_t> HpfsLikeImage() {
  std::vector<std::uint8_t> image(10 * 1024, 0);
  const std::uint8_t head[] = {0xEB, 0x3C, 0x90, 'I', 'B', 'M', ' ', '2', '0', '.', '1',
                               0x00, 0x02,  // bytes per sector
                               0x01,        // sectors per cluster
                               0x01, 0x00,  // reserved sectors
                               0x00,        // FATs: none
                               0x00, 0x02,  // root entries
                               0x14, 0x00,  // 20 sectors
                               0xF8,        // media
                               0x00, 0x00,  // sectors per FAT
                               0x3F, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x80, 0x00, 0x28, 0x78, 0x56, 0x34, 0x12};
  std::memcpy(image.data(), head, sizeof head);
  std::memcpy(image.data() + 43, "NO NAME    HPFS    ", 19);
  // Boot code: a loop that loads the loader, then its message text.
  const std::uint8_t code[] = {0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0x8E, 0xD8, 0xBE, 0xBE, 0x7D,
                               0xAC, 0x0A, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2,
                               0x32, 0xE4, 0xCD, 0x16, 0xCD, 0x19};
  std::memcpy(image.data() + 62, code, sizeof code);
  const std::vector<std::uint8_t> text = MessageText();
  std::memcpy(image.data() + 446, text.data(), text.size());
  image[510] = 0x55;
  image[511] = 0xAA;
  return image;
}

TEST(DosTableTest, BootCodeOfAWholeDiskVolumeGivesNoPartitions) {
  const std::vector<std::uint8_t> image = HpfsLikeImage();
  ASSERT_FALSE(HasTableBootIndicators(image));
  Machine m;
  m.AddDisk(platform::FakePlatform::Memory(image));
  EXPECT_EQ(m.ScanDisk0(), 0);
  EXPECT_TRUE(m.Partitions(0).empty());
  EXPECT_EQ(m.ReadSectors(), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(m.boxes().empty());
  // The image backend places its volumes where the scan finds partitions: none.
  platform::SectorDevice device(std::make_shared<platform::MemorySource>(image), 0, image.size(), 512);
  EXPECT_TRUE(ScanPartitionPlaces(device).empty());
}

}  // namespace
