// The probes of an NTFS boot sector, as rows of boot sectors built field by
// field; each row's serial is also read where the drive table reads a type 7
// partition's serial when no reader knows its bytes (disk/BootSerial.cpp),
// which the probe must agree with. Then the update sequence and the
// $VOLUME_NAME of an MFT record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "disk/BootSerial.h"
#include "disk/PartitionTypes.h"
#include "ntfs/NtfsProbe.h"
#include "ntfs/NtfsRecord.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A boot sector as mkntfs writes one: "NTFS    ", 512 bytes a sector, 8
// sectors a cluster, the MFT at cluster 4, records of 1 KiB (-10 at 64), a
// serial number whose low half is 0x89ABCDEF, and the 0xAA55 signature.
Bytes Boot() {
  Bytes b(512, 0);
  const std::string oem = "NTFS    ";
  std::copy(oem.begin(), oem.end(), b.begin() + 3);
  b[11] = 0x00;
  b[12] = 0x02;
  b[13] = 8;
  b[48] = 4;
  b[64] = 0xF6;
  const std::uint8_t serial[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  std::copy(serial, serial + 8, b.begin() + 72);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

Bytes With(Bytes b, std::size_t at, Bytes patch) {
  if (b.size() < at + patch.size()) b.resize(at + patch.size(), 0);
  std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

Bytes Cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(NtfsProbeTest, BootSectorRows) {
  const struct Row {
    const char* name;
    Bytes boot;
    bool ntfs;
    std::uint32_t serial;      // neither of these two checks the OEM id
    std::uint32_t sectorSize;
  } rows[] = {
      {"as mkntfs writes it", Boot(), true, 0x89ABCDEF, 512},
      {"no signature at 510: still NTFS (the signature is not checked)", With(Boot(), 510, {0, 0}), true, 0x89ABCDEF,
       512},
      {"4096 bytes a sector", With(Boot(), 11, {0x00, 0x10}), true, 0x89ABCDEF, 4096},
      {"32768 bytes a sector, the largest", With(Boot(), 11, {0x00, 0x80}), true, 0x89ABCDEF, 32768},
      {"256 bytes a sector: too small", With(Boot(), 11, {0x00, 0x01}), true, 0x89ABCDEF, 0},
      {"65535 bytes a sector: no power of two", With(Boot(), 11, {0xFF, 0xFF}), true, 0x89ABCDEF, 0},
      {"1536 bytes a sector: no power of two", With(Boot(), 11, {0x00, 0x06}), true, 0x89ABCDEF, 0},
      {"0 bytes a sector", With(Boot(), 11, {0x00, 0x00}), true, 0x89ABCDEF, 0},
      {"a serial of zero", With(Boot(), 72, Bytes(8, 0)), true, 0, 512},
      {"the high half of the serial is not shown", With(Boot(), 76, {0xFF, 0xFF, 0xFF, 0xFF}), true, 0x89ABCDEF, 512},
      {"OEM id in lower case", With(Boot(), 3, {'n', 't', 'f', 's'}), false, 0x89ABCDEF, 512},
      {"OEM id without its blanks", With(Boot(), 7, {0, 0, 0, 0}), false, 0x89ABCDEF, 512},
      {"exFAT", With(Boot(), 3, {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '}), false, 0x89ABCDEF, 512},
      {"BitLocker", With(Boot(), 3, {'-', 'F', 'V', 'E', '-', 'F', 'S', '-'}), false, 0x89ABCDEF, 512},
      {"all zeros", Bytes(512, 0), false, 0, 0},
      {"cut inside the serial: no serial", Cut(Boot(), 79), true, 0, 512},
      {"cut after the serial", Cut(Boot(), 80), true, 0x89ABCDEF, 512},
      {"cut inside the bytes per sector", Cut(Boot(), 12), true, 0, 0},
      {"cut inside the OEM id", Cut(Boot(), 10), false, 0, 0},
      {"empty", Bytes(), false, 0, 0},
  };
  const PartitionKind& ntfsKind = PartitionKindOf(7);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ntfs::IsNtfsBoot(r.boot), r.ntfs);
    EXPECT_EQ(ntfs::NtfsSerial(r.boot), r.serial);
    EXPECT_EQ(ntfs::NtfsSectorSize(r.boot), r.sectorSize);
    // As the drive table reads a type 7 partition's serial by its type.
    EXPECT_EQ(ntfs::NtfsSerial(r.boot), BootSerialOf(r.boot, ntfsKind));
  }
}

TEST(NtfsProbeTest, WhereTheMftLies) {
  const struct Row {
    const char* name;
    Bytes boot;
    bool ok;
    std::uint64_t offset;
    std::uint32_t recordBytes;
  } rows[] = {
      {"as mkntfs writes it", Boot(), true, 4 * 4096, 1024},
      {"records of 4 KiB (-12)", With(Boot(), 64, {0xF4}), true, 4 * 4096, 4096},
      {"one cluster a record", With(Boot(), 64, {0x01}), true, 4 * 4096, 4096},
      {"clusters of 64 KiB (2^(256-249) sectors)", With(With(Boot(), 13, {0xF9}), 48, {2}), true, 2 * 65536, 1024},
      {"clusters of 2 MiB, the largest", With(With(Boot(), 13, {0xF4}), 48, {1}), true, 2u << 20, 1024},
      {"clusters of 4 MiB", With(Boot(), 13, {0xF3}), false, 0, 0},
      {"3 sectors a cluster", With(Boot(), 13, {3}), false, 0, 0},
      {"0 sectors a cluster", With(Boot(), 13, {0}), false, 0, 0},
      {"0 clusters a record", With(Boot(), 64, {0}), false, 0, 0},
      {"records of 256 bytes (-8)", With(Boot(), 64, {0xF8}), false, 0, 0},
      {"records of 128 KiB (-17)", With(Boot(), 64, {0xEF}), false, 0, 0},
      {"records of 2^-(-128)", With(Boot(), 64, {0x80}), false, 0, 0},
      {"3 clusters a record: no power of two", With(Boot(), 64, {3}), false, 0, 0},
      {"an MFT cluster whose offset overflows", With(Boot(), 48, Bytes(8, 0xFF)), false, 0, 0},
      {"the last MFT cluster that fits", With(Boot(), 48, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}), true,
       0xFFFFFFFFFFFFFull * 4096, 1024},
      {"no sector size", With(Boot(), 11, {0, 0}), false, 0, 0},
      {"cut before the record size", Cut(Boot(), 64), false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ntfs::MftPlace place;
    place.offset = 7;
    EXPECT_EQ(ntfs::MftPlaceOf(r.boot, &place), r.ok);
    EXPECT_EQ(place.offset, r.ok ? r.offset : 7u);
    if (r.ok) {
      EXPECT_EQ(place.recordBytes, r.recordBytes);
    }
  }
}

// A record of 1 KiB with its update sequence applied as on the disk: the
// last two bytes of each 512-byte block moved into the array at 0x30 and
// replaced by the sequence number 0x0007.
Bytes StoredRecord() {
  Bytes r(1024, 0);
  const std::string sig = "FILE";
  std::copy(sig.begin(), sig.end(), r.begin());
  r[0x04] = 0x30;  // the array's offset
  r[0x06] = 3;     // the number and one entry for each of the two blocks
  r[0x14] = 0x38;  // first attribute
  r[0x16] = 0x01;  // in use
  r[0x18] = 0x00;
  r[0x19] = 0x04;  // bytes in use: 1024
  // $VOLUME_NAME, resident, "Диск D" (6 units).
  const std::size_t at = 0x38;
  r[at] = 0x60;
  r[at + 4] = 0x28;  // length 40
  r[at + 16] = 12;   // value length
  r[at + 20] = 0x18;
  const char16_t name[] = u"Диск D";
  for (std::size_t u = 0; u < 6; ++u) {
    r[at + 0x18 + 2 * u] = static_cast<std::uint8_t>(name[u]);
    r[at + 0x18 + 2 * u + 1] = static_cast<std::uint8_t>(name[u] >> 8);
  }
  r[at + 0x28] = 0xFF;  // the end mark
  r[at + 0x29] = 0xFF;
  r[at + 0x2A] = 0xFF;
  r[at + 0x2B] = 0xFF;
  // Bytes that the update sequence keeps for the end of each block.
  r[510] = 0xAB;
  r[511] = 0xCD;
  r[1022] = 0xEF;
  r[1023] = 0x01;
  // Stored: the array holds them, the blocks end in the number.
  r[0x30] = 0x07;
  r[0x31] = 0x00;
  for (int block = 1; block <= 2; ++block) {
    const std::size_t end = static_cast<std::size_t>(block) * 512 - 2;
    r[0x30 + 2 * block] = r[end];
    r[0x30 + 2 * block + 1] = r[end + 1];
    r[end] = 0x07;
    r[end + 1] = 0x00;
  }
  return r;
}

TEST(NtfsRecordTest, FixupsAndTheVolumeName) {
  const struct Row {
    const char* name;
    Bytes record;
    bool ok;
  } rows[] = {
      {"as stored", StoredRecord(), true},
      {"a torn block: its end is not the number", With(StoredRecord(), 1022, {0x08, 0x00}), false},
      {"an array past the record", With(StoredRecord(), 0x04, {0xFE, 0x03}), false},
      {"more blocks than the record has", With(StoredRecord(), 0x06, {4}), false},
      {"no array at all", With(StoredRecord(), 0x06, {0}), false},
      {"a record cut to one block", Cut(StoredRecord(), 512), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes record = r.record;
    EXPECT_EQ(ntfs::ApplyFixups(record), r.ok);
    if (!r.ok) {
      EXPECT_EQ(record, r.record);  // left as it was
      continue;
    }
    EXPECT_EQ(record[510], 0xAB);
    EXPECT_EQ(record[511], 0xCD);
    EXPECT_EQ(record[1022], 0xEF);
    EXPECT_EQ(record[1023], 0x01);
    ntfs::Record parsed;
    ASSERT_TRUE(ntfs::ParseRecord(record, &parsed));
    EXPECT_TRUE(parsed.inUse);
    EXPECT_TRUE(parsed.haveVolumeName);
    EXPECT_EQ(parsed.volumeName, u"Диск D");
  }
  // A value that claims more than its attribute holds gives no name units.
  Bytes record = StoredRecord();
  ASSERT_TRUE(ntfs::ApplyFixups(record));
  record[0x38 + 16] = 200;
  ntfs::Record parsed;
  ASSERT_TRUE(ntfs::ParseRecord(record, &parsed));
  EXPECT_TRUE(parsed.haveVolumeName);
  EXPECT_EQ(parsed.volumeName, u"");
}

}  // namespace
