// The one table of readers over small first bytes laid out field by field:
// each reader's probe takes its own volumes with their name, serial and
// sector size, and bytes that two readers claim are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "readers/Readers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutText(Bytes& b, std::size_t at, const char* text) { std::memcpy(b.data() + at, text, std::strlen(text)); }

// A FAT boot sector of the 16-bit layout (fat32: the FAT32 layout) with the
// volume id at its place.
Bytes FatBoot(bool fat32, std::uint32_t id) {
  Bytes b(kProbeBytes, 0);
  PutText(b, 3, "MSDOS5.0");
  Put16(b, 11, 512);
  b[13] = 4;         // sectors per cluster
  Put16(b, 14, 1);   // reserved sectors
  b[16] = 2;         // FATs
  Put16(b, 17, fat32 ? 0 : 512);
  Put16(b, 19, fat32 ? 0 : 40000);
  Put16(b, 22, fat32 ? 0 : 40);
  Put32(b, 32, fat32 ? 1000000 : 0);
  b[fat32 ? 66 : 38] = 0x29;
  Put32(b, fat32 ? 67 : 39, id);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

Bytes Named(const char* oem, std::uint32_t serialAt, std::size_t serialOffset) {
  Bytes b(kProbeBytes, 0);
  PutText(b, 3, oem);
  Put32(b, serialOffset, serialAt);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// An ext superblock 1,024 bytes in, with the features of its kind.
Bytes ExtStart(std::uint32_t compat, std::uint32_t incompat) {
  Bytes b(kProbeBytes, 0);
  Put16(b, 1024 + 0x38, 0xEF53);
  Put32(b, 1024 + 0x5C, compat);
  Put32(b, 1024 + 0x60, incompat);
  const std::uint8_t uuid[4] = {0x1B, 0x4E, 0x28, 0xBA};
  std::memcpy(b.data() + 1024 + 0x68, uuid, 4);
  return b;
}

TEST(ReaderTable, EachReaderTakesItsOwnVolumes) {
  Bytes exfat = Named("EXFAT   ", 0xE0E0F00D, 100);
  exfat[108] = 12;  // 4,096-byte sectors
  Bytes ntfs = Named("NTFS    ", 0x07070072, 72);
  Put16(ntfs, 11, 512);
  const struct Row {
    const char* name;
    Bytes bytes;
    std::uint8_t type;
    const char* reader;  // "" when no reader reads it
    const char* fsName;  // null: the type's name
    std::uint32_t serial;
    std::uint32_t sectorSize;
    std::uint8_t mbrType;
  } rows[] = {
      {"FAT16", FatBoot(false, 0x0E0E0039), 6, "FAT", nullptr, 0x0E0E0039, 512, 6},
      {"FAT32 under a Linux type", FatBoot(true, 0x0B0B0067), 0x83, "FAT", nullptr, 0x0B0B0067, 512, 12},
      {"exFAT under NTFS's type", exfat, 7, "exFAT", "exFAT ", 0xE0E0F00D, 4096, 7},
      {"ext2", ExtStart(0, 0), 0x83, "ext", "ext2  ", 0x1B4E28BA, 0, 0x83},
      {"ext3: a journal", ExtStart(0x4, 0), 0x83, "ext", "ext3  ", 0x1B4E28BA, 0, 0x83},
      {"ext4: extents", ExtStart(0x4, 0x40), 0x83, "ext", "ext4  ", 0x1B4E28BA, 0, 0x83},
      {"ext4 without a table", ExtStart(0, 0x200), 0, "ext", "ext4  ", 0x1B4E28BA, 0, 0x83},
      {"NTFS", ntfs, 7, "NTFS", nullptr, 0x07070072, 512, 7},
      {"BitLocker: named, read by nothing", Named("-FVE-FS-", 0, 72), 7, "", "BitLkr", 0, 0, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const VolumeIdentity id = IdentifyVolume(r.bytes, r.type);
    EXPECT_TRUE(id.Known());
    EXPECT_STREQ(ReaderName(id.reader), r.reader);
    if (r.fsName == nullptr) {
      EXPECT_EQ(id.fsName, nullptr);
    } else {
      EXPECT_STREQ(id.fsName, r.fsName);
    }
    EXPECT_EQ(id.serial, r.serial);
    if (r.sectorSize != 0) {
      EXPECT_EQ(id.sectorSize, r.sectorSize);
    }
    EXPECT_EQ(id.mbrType, r.mbrType);
  }
}

TEST(ReaderTable, BytesNoReaderOrTwoReadersClaimAreNotTaken) {
  Bytes zeros(kProbeBytes, 0);
  Bytes bootCode(kProbeBytes, 0xE9);
  bootCode[510] = 0x55;
  bootCode[511] = 0xAA;
  // A FAT boot sector whose bytes 1,024 on also hold an ext superblock: which
  // of the two the volume is cannot be told from them.
  Bytes both = FatBoot(false, 0x12345678);
  Put16(both, 1024 + 0x38, 0xEF53);
  // A FAT boot sector cut off before its signature.
  Bytes cut = FatBoot(false, 0x12345678);
  cut.resize(300);
  const struct Row {
    const char* name;
    Bytes bytes;
  } rows[] = {{"zeros", zeros}, {"boot code", bootCode}, {"FAT and ext at once", both}, {"cut short", cut}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const VolumeIdentity id = IdentifyVolume(r.bytes, 6);
    EXPECT_FALSE(id.Known());
    EXPECT_EQ(id.reader, -1);
  }
}

// The scan asks the table through the prober it installs.
TEST(ReaderTable, TheScansProberIsTheTable) {
  InstallReaders();
  const Bytes fat = FatBoot(false, 0xCAFE0001);
  EXPECT_STREQ(ReaderName(ProbeVolume(fat, 6).reader), "FAT");
}

}  // namespace
