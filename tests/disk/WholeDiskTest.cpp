// A disk without a partition table: its file system made on the whole disk
// ("superfloppy"), or a partition copied out on its own, is one record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/FsNames.h"
#include "disk/PartitionTable.h"
#include "tests/disk/DiskFixture.h"

namespace {

using fixture::Machine;

constexpr std::size_t kSectors = 65536;  // a disk of 32 MiB in 512-byte sectors

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutText(std::vector<std::uint8_t>& b, std::size_t at, const char* text) {
  std::memcpy(b.data() + at, text, std::strlen(text));
}

// What sector 0 holds, as the formatters write it.
enum class Sector0 { kFat12, kFat16, kFat32, kNtfs, kExfat, kBitLocker };

// A disk of kSectors sectors of 512 bytes whose sector 0 is a boot sector of
// kind, serial number 0x5E7A0001, signed 0xAA55.
std::vector<std::uint8_t> BootDisk(Sector0 kind) {
  std::vector<std::uint8_t> d(kSectors * 512, 0);
  d[0] = 0xEB;
  d[1] = 0x3C;
  d[2] = 0x90;
  const std::uint32_t serial = 0x5E7A0001;
  switch (kind) {
    case Sector0::kFat12:
    case Sector0::kFat16:
      PutText(d, 3, "mkfs.fat");
      Put16(d, 11, 512);
      d[13] = kind == Sector0::kFat12 ? 32 : 1;  // 2,046 or 64,990 clusters
      Put16(d, 14, 1);
      d[16] = 2;
      Put16(d, 17, 512);
      Put16(d, 19, static_cast<std::uint16_t>(kSectors - 1));  // a 16-bit total
      Put16(d, 22, kind == Sector0::kFat12 ? 12 : 256);
      d[38] = 0x29;
      Put32(d, 39, serial);
      break;
    case Sector0::kFat32:
      PutText(d, 3, "mkfs.fat");
      Put16(d, 11, 512);
      d[13] = 1;
      Put16(d, 14, 32);
      d[16] = 2;
      Put32(d, 32, kSectors);
      Put32(d, 36, 512);
      Put32(d, 44, 2);
      d[66] = 0x29;
      Put32(d, 67, serial);
      break;
    case Sector0::kNtfs:
      PutText(d, 3, "NTFS    ");
      Put32(d, 72, serial);
      break;
    case Sector0::kExfat:
      PutText(d, 3, "EXFAT   ");
      Put32(d, 100, serial);
      break;
    case Sector0::kBitLocker:
      PutText(d, 3, "-FVE-FS-");
      Put32(d, 72, serial);
      break;
  }
  d[510] = 0x55;
  d[511] = 0xAA;
  return d;
}

// One MBR entry written over the boot sector's bytes at 446.
void PutEntry(std::vector<std::uint8_t>& d, int slot, std::uint8_t boot, std::uint8_t type, std::uint32_t first,
              std::uint32_t count) {
  const std::size_t at = 446 + 16 * static_cast<std::size_t>(slot);
  d[at] = boot;
  d[at + 4] = type;
  Put32(d, at + 8, first);
  Put32(d, at + 12, count);
}

struct WholeDiskCase {
  const char* name;
  Sector0 kind;
  std::uint8_t type;
  const char* fsName;
  char letter;  // with the drive C: of serial 0x5E7A0001 mounted
};

TEST(WholeDiskTest, OneRecordTypedByItsBootSector) {
  const WholeDiskCase cases[] = {
      {"FAT12 (fewer than 4,085 clusters)", Sector0::kFat12, 1, "FAT  ", 'C'},
      {"FAT16", Sector0::kFat16, 6, "FAT  ", 'C'},
      {"FAT32", Sector0::kFat32, 12, "FAT32 ", 'C'},
      {"NTFS", Sector0::kNtfs, 7, "NTFS  ", 'C'},
      {"exFAT", Sector0::kExfat, 7, "exFAT ", 'C'},
      // Encrypted: no serial is read, so no letter either.
      {"BitLocker", Sector0::kBitLocker, 7, "BitLkr", '?'},
  };
  for (const WholeDiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.AddDisk(platform::FakePlatform::Memory(BootDisk(c.kind)));
    m.Mount('C', 0x5E7A0001);
    ASSERT_EQ(m.ScanDisk0(), 1);
    const std::vector<PartInfo*> parts = m.Partitions(0);
    ASSERT_EQ(parts.size(), 1u);
    const PartInfo& p = *parts[0];
    EXPECT_EQ(p.StartSector, 0u);
    EXPECT_EQ(p.SectorCount, kSectors);
    EXPECT_EQ(p.SizeMb, 32u);
    EXPECT_EQ(p.Type, c.type);
    EXPECT_STREQ(p.FsName, c.fsName);
    EXPECT_EQ(p.ActiveMark, '-');
    EXPECT_EQ(p.Letter, c.letter);
    EXPECT_EQ(p.Serial, c.letter == '?' ? 0u : 0x5E7A0001u);
    EXPECT_EQ(DiskTable[0]->ExtendedBase, 0u);
    EXPECT_TRUE(m.boxes().empty());
  }
}

// Which sectors 0 that hold a FAT boot sector are read as a partition table:
// only those whose four boot indicators are 0 or 0x80 and that describe a
// partition after sector 0.
TEST(WholeDiskTest, FatBootSectorOrPartitionTable) {
  struct Case {
    const char* name;
    std::vector<fixture::Entry> entries;
    std::vector<std::uint32_t> starts;  // of the records found
  } cases[] = {
      {"no entries", {}, {0}},
      // The entry some formatters write: sector 0 on, the whole disk.
      {"an entry covering the disk from sector 0", {{0x80, 0x0C, 0, kSectors}}, {0}},
      {"a boot indicator neither 0 nor 0x80", {{0x80, 0x06, 2048, 4096}, {0x41, 0x6D, 0x2074, 0x6F6F}}, {0}},
      {"a partition after sector 0", {{0x80, 0x06, 2048, 4096}}, {2048}},
      {"a partition after sector 0 beside the entry from sector 0",
       {{0x00, 0x06, 0, 2048}, {0x00, 0x06, 2048, 4096}},
       {0, 2048}},
      // Code or stale bytes whose entry starts past the disk: nothing of it is
      // on the disk, which holds the FAT volume itself.
      {"an entry after sector 0 that starts past the disk's end", {{0x00, 0x06, kSectors, 4096}}, {0}},
      {"an entry that starts on the disk and runs past its end",
       {{0x00, 0x06, kSectors - 2048, 4096}},
       {kSectors - 2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> d = BootDisk(Sector0::kFat16);
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      PutEntry(d, static_cast<int>(i), c.entries[i].boot, c.entries[i].type, c.entries[i].first, c.entries[i].count);
    Machine m;
    m.AddDisk(platform::FakePlatform::Memory(d));
    ASSERT_EQ(m.ScanDisk0(), 1);
    EXPECT_EQ(fixture::StartSectors(m.Partitions(0)), c.starts);
  }
}

// NTFS and exFAT name themselves where an MBR holds code: entries that look
// like a table in their boot code are never read as one.
TEST(WholeDiskTest, NamedBootSectorIsNeverATable) {
  for (Sector0 kind : {Sector0::kNtfs, Sector0::kExfat}) {
    std::vector<std::uint8_t> d = BootDisk(kind);
    PutEntry(d, 0, 0x80, 0x07, 2048, 4096);
    Machine m;
    m.AddDisk(platform::FakePlatform::Memory(d));
    ASSERT_EQ(m.ScanDisk0(), 1);
    EXPECT_EQ(fixture::StartSectors(m.Partitions(0)), std::vector<std::uint32_t>{0});
  }
}

// The same disk in 4,096-byte sectors: the count is in those sectors.
TEST(WholeDiskTest, CountInTheDisksSectors) {
  Machine m;
  m.AddDisk(platform::FakePlatform::Memory(BootDisk(Sector0::kExfat), 4096));
  ASSERT_EQ(m.ScanDisk0(), 1);
  const std::vector<PartInfo*> parts = m.Partitions(0);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->SectorCount, kSectors / 8);
  EXPECT_EQ(parts[0]->SizeMb, 32u);
}

// A sector 0 that is neither a table nor a known boot sector gives nothing,
// as before; an MBR's own boot code is not taken for a boot sector.
TEST(WholeDiskTest, UnknownSector0GivesNoRecord) {
  std::vector<std::uint8_t> d(kSectors * 512, 0);
  d[0] = 0xEB;
  d[510] = 0x55;
  d[511] = 0xAA;
  Machine m;
  m.AddDisk(platform::FakePlatform::Memory(d));
  ASSERT_EQ(m.ScanDisk0(), 1);
  EXPECT_TRUE(m.Partitions(0).empty());
}

}  // namespace
