// The scan of one disk's MBR and EBR chain into its partition list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "volume/VolumeProbe.h"
#include "disk/FsNames.h"
#include "disk/PartitionTable.h"
#include "tests/disk/DiskFixture.h"
#include "tests/support/Child.h"

namespace {

using fixture::DiskBuilder;
using fixture::Entry;
using fixture::Machine;
using fixture::StartSectors;

constexpr std::uint8_t kFat16 = 6;
// Two type bytes mark an extended partition, and the chain tests use both, so a scan that knew
// only one of them would lose logical partitions.
constexpr std::uint8_t kExtended = 15;
constexpr std::uint8_t kExtendedChs = 5;

// Boot sector offsets of the serial number, as the file systems place it.
constexpr std::size_t kFatVolumeId = 39;
// FAT32 keeps its serial 28 bytes later than FAT12 and FAT16, so the type byte must be known
// before the serial can be read.
constexpr std::size_t kFat32VolumeId = 67;
// The NTFS serial has eight bytes; a record holds the low four, which come first on disk.
constexpr std::size_t kNtfsSerial = 72;

TEST(PartitionEntryTest, MarkAndSize) {
  struct Case {
    const char* name;
    std::uint32_t sectorSize;
    std::uint8_t boot;
    std::uint32_t count;
    char mark;
    std::uint32_t mb;
    std::uint32_t gb;
  } cases[] = {
      {"boot indicator 0x80", 512, 0x80, 16777216, '+', 8192, 8},
      {"boot indicator 0", 512, 0x00, 16777216, '-', 8192, 8},
      {"2,047 sectors", 512, 0, 2047, '-', 0, 0},
      {"4,194,304 sectors of 512 bytes", 512, 0, 4194304, '-', 2048, 2},
      // 4,096,000,000 bytes: 3,906.25 MB.
      {"1,000,000 sectors of 4,096 bytes", 4096, 0, 1000000, '-', 3906, 3},
      // 11 MiB in sectors that are not a whole number of 2,048: counted exactly,
      // not in units of 2,048 sectors (which would give 8).
      {"11 MiB of 4,096-byte sectors", 4096, 0, 2816, '-', 11, 0},
      {"one sector short of 11 MiB, 4,096-byte sectors", 4096, 0, 2815, '-', 10, 0},
      {"2,049 sectors of 512 bytes", 512, 0, 2049, '-', 1, 0},
      {"largest count, 512-byte sectors", 512, 0, 0xFFFFFFFFu, '-', 2097151, 2047},
      // (2^32 - 1) times 4,096 passes 2^32; the size still comes out whole.
      {"largest count, 4,096-byte sectors", 4096, 0, 0xFFFFFFFFu, '-', 16777215, 16383},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.AddDisk(DiskBuilder(c.sectorSize).Table(0, {{c.boot, kFat16, 256, c.count}}));
    ASSERT_EQ(m.ScanDisk0(), 1);
    auto parts = m.Partitions(0);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(DiskTable[0]->SectorSize, c.sectorSize);
    EXPECT_EQ(parts[0]->ActiveMark, c.mark);
    EXPECT_EQ(parts[0]->StartSector, 256u);
    EXPECT_EQ(parts[0]->SectorCount, c.count);
    EXPECT_EQ(parts[0]->SizeMb, c.mb);
    EXPECT_EQ(parts[0]->SizeGb, c.gb);
    EXPECT_TRUE(m.boxes().empty());
  }
}

// The size of a table's entries comes from the sector size the table was read
// with, taken once before the entries' boot sectors are read: a boot sector
// read that the disk refuses at 512 bytes grows the probed size to 1,024, and
// the sizes of that table's entries stay those of 512-byte sectors.
TEST(PartitionEntryTest, SizeTakesTheSectorSizeOfTheTableRead) {
  Machine m;
  platform::FakeMedium disk = DiskBuilder().Table(0, {{0, kFat16, 256, 4194304}, {0, kFat16, 8000000, 4194304}}).Medium();
  disk.refusedAt.insert({256 * 512, std::uint32_t{kProbeBytes}});  // the probe's read first, then the sector alone
  disk.refusedAt.insert({256 * 512, 512});
  m.AddDisk(disk);
  ASSERT_EQ(m.ScanDisk0(), 1);
  EXPECT_EQ(DiskTable[0]->SectorSize, 1024u);
  auto parts = m.Partitions(0);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->SizeMb, 2048u);
  EXPECT_EQ(parts[1]->SizeMb, 2048u);
  EXPECT_TRUE(m.boxes().empty());
}

// Every boot sector carries a different value at each of the three serial
// places, so a row shows which place its type reads.
TEST(PartitionEntryTest, TypeGivesNameAndSerialPlace) {
  constexpr std::uint32_t kAt39 = 0x0E0E0039, kAt67 = 0x0B0B0067, kAt72 = 0x07070072;
  struct Case {
    const char* name;
    std::uint8_t type;
    const char* fsName;
    std::uint32_t serial;
    char mounted;  // the drive whose volume has the serial; '?' none
  } cases[] = {
      {"7: NTFS, serial at 72", 7, "NTFS  ", kAt72, 'C'},
      {"23: NTFS, no serial", 23, "NTFS  ", 0, '?'},
      {"130: ext2, no serial", 130, "ext2  ", 0, '?'},
      {"131: ext3, no serial", 131, "ext3  ", 0, '?'},
      {"11: FAT32, serial at 67", 11, "FAT32 ", kAt67, 'D'},
      {"12: FAT32, serial at 67", 12, "FAT32 ", kAt67, 'D'},
      {"1: FAT, serial at 39", 1, "FAT  ", kAt39, 'E'},
      {"4: FAT, serial at 39", 4, "FAT  ", kAt39, 'E'},
      {"6: FAT, serial at 39", 6, "FAT  ", kAt39, 'E'},
      {"13: FAT, serial at 39", 13, "FAT  ", kAt39, 'E'},
      {"14: FAT, serial at 39", 14, "FAT  ", kAt39, 'E'},
      {"39: unknown, no serial", 39, "?       ", 0, '?'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.AddDisk(DiskBuilder()
                  .Table(0, {{0x80, c.type, 63, 4194304}})
                  .Le32(63, kFatVolumeId, kAt39)
                  .Le32(63, kFat32VolumeId, kAt67)
                  .Le32(63, kNtfsSerial, kAt72)
                  .Le32(63, kNtfsSerial + 4, 0xDEADBEEF));
    m.Mount('C', kAt72).Mount('D', kAt67).Mount('E', kAt39);
    ASSERT_EQ(m.ScanDisk0(), 1);
    auto parts = m.Partitions(0);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]->Type, c.type);
    EXPECT_STREQ(parts[0]->FsName, c.fsName);
    EXPECT_EQ(parts[0]->FsName, FsNameOf(c.type));  // shared text, not a copy
    EXPECT_EQ(parts[0]->Serial, c.serial);
    // The serial tells where the system has the partition mounted; the
    // letter is the drive table's own, the first one.
    const std::string root = c.mounted == '?' ? std::string() : std::string{c.mounted, ':'};
    EXPECT_EQ(parts[0]->MountRoot, root);
    EXPECT_EQ(parts[0]->Letter, c.mounted == '?' ? '?' : 'C');
  }
}

// What a walk must leave behind: its result, the base it stored, the records and the exact order
// of reads. The disk is a function so that it is built when its row runs.
struct ChainCase {
  const char* name;
  std::function<DiskBuilder()> disk;
  std::int32_t result;
  std::uint32_t extendedBase;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint64_t> reads;  // every sector read, tables and boot sectors
};

TEST(EbrChainTest, WalksTheChain) {
  const ChainCase cases[] = {
      {"data entries count from their EBR, links from the extended partition",
       [] {
         return DiskBuilder()
             .Table(0, {{0, kFat16, 2048, 4096}, {0, kExtended, 16777216, 8388608}})
             .Table(16777216, {{0, kFat16, 63, 4096}, {0, kExtended, 4194304, 4096}})
             .Table(20971520, {{0, kFat16, 63, 4096}});
       },
       1, 16777216, {2048, 16777279, 20971583}, {0, 2048, 16777216, 16777279, 20971520, 20971583}},
      {"an EBR with only a link adds nothing and the chain goes on",
       [] {
         return DiskBuilder()
             .Table(0, {{0, kFat16, 2048, 4096}, {0, kExtendedChs, 10000, 8000}})
             .Table(10000, {{0, kExtended, 3000, 4000}})
             .Table(13000, {{0, kFat16, 63, 2048}});
       },
       1, 10000, {2048, 13063}, {0, 2048, 10000, 13000, 13063}},
      {"an MBR whose only entry is the extended one lists its logical partitions",
       [] {
         return DiskBuilder()
             .Table(0, {{0, 0, 0, 0}, {0, kExtended, 10000, 8000}})
             .Table(10000, {{0, kFat16, 63, 2048}});
       },
       1, 10000, {10063}, {0, 10000, 10063}},
      {"an MBR of the extended entry alone whose first EBR holds only a link",
       [] {
         return DiskBuilder()
             .Table(0, {{0, kExtended, 10000, 8000}})
             .Table(10000, {{0, kExtended, 3000, 4000}})
             .Table(13000, {{0, kFat16, 63, 2048}, {0, kExtended, 4000, 2000}})
             .Table(14000, {{0, kFat16, 63, 1024}});
       },
       1, 10000, {13063, 14063}, {0, 10000, 13000, 13063, 14000, 14063}},
      {"of two extended entries the later one leads",
       [] {
         return DiskBuilder()
             .Table(0, {{0, kFat16, 2048, 4096}, {0, kExtended, 10000, 8000}, {0, kExtended, 20000, 8000}})
             .Table(10000, {{0, kFat16, 63, 2048}})
             .Table(20000, {{0, kFat16, 63, 2048}});
       },
       1, 20000, {2048, 20063}, {0, 2048, 20000, 20063}},
      {"an EBR that links to itself",
       [] {
         return DiskBuilder()
             .Table(0, {{0, kFat16, 2048, 4096}, {0, kExtended, 10000, 8000}})
             .Table(10000, {{0, kFat16, 63, 2048}, {0, kExtended, 100, 4000}})
             .Table(10100, {{0, kFat16, 63, 2048}, {0, kExtended, 100, 4000}});
       },
       0, 10000, {2048, 10063, 10163}, {0, 2048, 10000, 10063, 10100, 10163}},
      {"two EBRs that link to each other",
       [] {
         return DiskBuilder()
             .Table(0, {{0, kFat16, 2048, 4096}, {0, kExtended, 10000, 8000}})
             .Table(10000, {{0, kFat16, 63, 2048}, {0, kExtended, 100, 4000}})
             .Table(10100, {{0, kFat16, 63, 2048}, {0, kExtended, 200, 4000}})
             .Table(10200, {{0, kFat16, 63, 2048}, {0, kExtended, 100, 4000}});
       },
       0, 10000, {2048, 10063, 10163, 10263}, {0, 2048, 10000, 10063, 10100, 10163, 10200, 10263}},
      {"a link whose 32-bit sum wraps to the MBR",
       [] {
         return DiskBuilder()
             .Table(0, {{0, kFat16, 2048, 4096}, {0, kExtended, 10000, 8000}})
             .Table(10000, {{0, kFat16, 63, 2048}, {0, kExtended, 0u - 10000u, 4000}});
       },
       0, 10000, {2048, 10063}, {0, 2048, 10000, 10063}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.AddDisk(c.disk());
    EXPECT_EQ(m.ScanDisk0(), c.result);
    EXPECT_EQ(DiskTable[0]->ExtendedBase, c.extendedBase);
    EXPECT_EQ(StartSectors(m.Partitions(0)), c.starts);
    EXPECT_EQ(m.ReadSectors(), c.reads);
    EXPECT_TRUE(m.boxes().empty());
  }
}

// One partition of an sfdisk dump: "image5 : start=4096, size=8192, type=6".
struct DumpedPartition {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint32_t type = 0;
};

std::vector<DumpedPartition> ParseDump(const std::string& dump) {
  std::vector<DumpedPartition> parts;
  const std::regex line(R"(: start=\s*(\d+), size=\s*(\d+), type=([0-9a-fA-F]+))");
  std::istringstream in(dump);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    parts.push_back({std::stoull(m[1]), std::stoull(m[2]), static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16))});
  }
  return parts;
}

// A disk whose MBR holds the extended partition alone, made by sfdisk, lists
// the logical partitions that sfdisk reads back from it.
TEST(EbrChainTest, AnMbrOfOnlyTheExtendedPartitionListsItsLogicalOnesAsSfdiskDoes) {
  if (testsupport::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
  const std::string image = testing::TempDir() + "/extended-only-" + std::to_string(::getpid()) + ".img";
  constexpr std::uint64_t kBytes = 16u << 20;
  {
    std::ofstream create(image, std::ios::binary);
  }
  std::filesystem::resize_file(image, kBytes);
  testsupport::ChildOptions script;
  script.input = "label: dos\nstart=2048, type=5\nsize=4M, type=6\nsize=2M, type=b\n";
  const testsupport::ChildResult made =
      testsupport::RunProgram({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image}, script);
  ASSERT_TRUE(made.Ok()) << made.how << made.err;
  const testsupport::ChildResult dump = testsupport::RunProgram({"sfdisk", "-d", image});
  ASSERT_TRUE(dump.Ok()) << dump.how << dump.err;
  std::vector<std::uint8_t> bytes(kBytes);
  {
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::remove(image);

  // sfdisk's rows: the extended partition, then the logical ones.
  const std::vector<DumpedPartition> rows = ParseDump(dump.out);
  ASSERT_EQ(rows.size(), 3u) << dump.out;
  ASSERT_EQ(rows[0].type, 5u) << dump.out;
  Machine m;
  m.AddDisk(platform::FakePlatform::Memory(bytes));
  EXPECT_EQ(m.ScanDisk0(), 1);
  EXPECT_EQ(DiskTable[0]->ExtendedBase, rows[0].start);
  const std::vector<PartInfo*> parts = m.Partitions(0);
  ASSERT_EQ(parts.size(), 2u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i]->StartSector, rows[i + 1].start);
    EXPECT_EQ(parts[i]->SectorCount, rows[i + 1].size);
    EXPECT_EQ(parts[i]->Type, rows[i + 1].type);
  }
  EXPECT_TRUE(m.boxes().empty());
}

// MBR: a data partition and the extended partition at kBase; EBR k at
// kBase + k * kStep holds a data partition and links to EBR k + 1; the last
// EBR has no link.
DiskBuilder LongChain(std::uint32_t ebrs) {
  // A step of 8 sectors holds the EBR and, one sector after it, a partition of 4, so neighbours do
  // not overlap.
  constexpr std::uint32_t kBase = 1u << 20, kStep = 8;
  DiskBuilder b;
  b.Table(0, {{0, kFat16, 2048, 4096}, {0, kExtended, kBase, ebrs * kStep}});
  for (std::uint32_t k = 0; k < ebrs; ++k) {
    if (k + 1 < ebrs) {
      // The link is (k + 1) * kStep and not kStep, because links count from the extended partition
      // and not from the EBR that holds them. Type 131 has no serial, so the boot sectors need no
      // contents.
      b.Table(kBase + k * kStep, {{0, 131, 1, 4}, {0, kExtended, (k + 1) * kStep, kStep}});
    } else {
      b.Table(kBase + k * kStep, {{0, 131, 1, 4}});
    }
  }
  return b;
}

TEST(EbrChainTest, LongChainIsReadWhole) {
  Machine m;
  m.AddDisk(LongChain(1000));
  EXPECT_EQ(m.ScanDisk0(), 1);
  auto parts = m.Partitions(0);
  // One record from the MBR and one from each of the 1,000 EBRs. The last has k = 999 and its
  // partition starts one sector after it, at 1,056,569.
  ASSERT_EQ(parts.size(), 1001u);
  EXPECT_EQ(parts.back()->StartSector, (1u << 20) + 999 * 8 + 1);
  // The records form a linked list, and the last one must end it.
  EXPECT_EQ(parts.back()->Next, nullptr);
  EXPECT_TRUE(m.boxes().empty());
}

TEST(EbrChainTest, WalkStopsAtItsBoundKeepingRecords) {
  Machine m;
  // Ten EBRs more than the walk allows, with no loop among them, so it is the bound that stops the
  // scan and not the check for tables already read.
  m.AddDisk(LongChain(kMaxExtendedBootRecords + 10));
  // Stopping at the bound gives 0, like a loop does, but what was read up to there stays in the
  // list and no box appears.
  EXPECT_EQ(m.ScanDisk0(), 0);
  auto parts = m.Partitions(0);
  ASSERT_EQ(parts.size(), 1u + kMaxExtendedBootRecords);
  EXPECT_EQ(parts.back()->StartSector, (1u << 20) + (kMaxExtendedBootRecords - 1) * 8 + 1);
  // Sector 0 and the first data partition, then each EBR and its partition.
  EXPECT_EQ(m.fake().reads.size(), 2u + 2u * kMaxExtendedBootRecords);
  EXPECT_TRUE(m.boxes().empty());
}

// The MBR holds a partition at 2048 (serial on C:) and the extended partition
// at 10000; EBR 1 at 10000 holds one at 10063 (D:) and links to EBR 2 at 10100,
// which holds one at 10163 (E:).
DiskBuilder ThreeLevels() {
  // Three different serials, one per level, so that the string of letters shows how far a scan
  // came: "CDE" is the whole chain, and "CD" means that the second EBR gave nothing.
  return DiskBuilder()
      .Table(0, {{0, kFat16, 2048, 4096}, {0, kExtended, 10000, 8000}})
      .Le32(2048, kFatVolumeId, 0x1111)
      .Table(10000, {{0, kFat16, 63, 2048}, {0, kExtended, 100, 4000}})
      .Le32(10063, kFatVolumeId, 0x2222)
      .Table(10100, {{0, kFat16, 63, 2048}})
      .Le32(10163, kFatVolumeId, 0x3333);
}

TEST(ScanFailureTest, KeepsWhatWasRead) {
  struct Case {
    const char* name;
    std::function<void(DiskBuilder&)> damage;
    std::function<void(platform::FakeMedium&)> script;
    std::int32_t result;
    std::string letters;
    std::vector<std::string> boxes;
  } cases[] = {
      {"sound disk", [](DiskBuilder&) {}, [](platform::FakeMedium&) {}, 1, "CDE", {}},
      {"sector 0 unreadable", [](DiskBuilder&) {},
       [](platform::FakeMedium& md) { md.readErrorAt[0] = platform::kErrorIoDevice; }, 0, "",
       {" (1117) Input/output error"}},
      {"MBR without 0xAA55", [](DiskBuilder& b) { b.Bytes(0, 510, {0, 0}); }, [](platform::FakeMedium&) {}, 0, "",
       {}},
      {"MBR signature bytes swapped", [](DiskBuilder& b) { b.Bytes(0, 510, {0xAA, 0x55}); },
       [](platform::FakeMedium&) {}, 0, "", {}},
      {"EBR without 0xAA55", [](DiskBuilder& b) { b.Bytes(10100, 510, {0, 0}); }, [](platform::FakeMedium&) {}, 0,
       "CD", {}},
      {"EBR unreadable", [](DiskBuilder&) {},
       [](platform::FakeMedium& md) { md.readErrorAt[10100 * 512] = platform::kErrorIoDevice; }, 0, "CD",
       {" (1117) Input/output error"}},
      {"EBR seek fails with code 0", [](DiskBuilder&) {},
       [](platform::FakeMedium& md) { md.seekErrorAt[10100 * 512] = 0; }, 0, "CD", {}},
      {"EBR seek fails with a code", [](DiskBuilder&) {},
       [](platform::FakeMedium& md) { md.seekErrorAt[10100 * 512] = platform::kErrorNotReady; }, 0, "CD",
       {" (21) No medium found"}},
      {"boot sector unreadable", [](DiskBuilder&) {},
       [](platform::FakeMedium& md) { md.readErrorAt[2048 * 512] = platform::kErrorIoDevice; }, 1, "?CD",
       {" (1117) Input/output error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    DiskBuilder b = ThreeLevels();
    c.damage(b);
    platform::FakeMedium md = b.Medium();
    c.script(md);
    m.AddDisk(md).Mount('C', 0x1111).Mount('D', 0x2222).Mount('E', 0x3333);
    EXPECT_EQ(m.ScanDisk0(), c.result);
    auto parts = m.Partitions(0);
    EXPECT_EQ(fixture::Letters(parts), c.letters);
    if (!c.letters.empty() && c.letters[0] == '?') {
      EXPECT_EQ(parts[0]->Serial, 0u);
    }
    EXPECT_EQ(m.BoxTexts(), c.boxes);
  }
}

}  // namespace
