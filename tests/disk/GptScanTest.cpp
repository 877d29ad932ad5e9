// The GPT behind a protective or hybrid MBR: which copy is read, which
// entries become records, and what each record carries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "disk/Gpt.h"
#include "disk/PartitionTable.h"
#include "tests/disk/DiskFixture.h"
#include "tests/disk/GptFixture.h"

namespace {

using fixture::Machine;
using gptfix::Copy;
using gptfix::GptDisk;
using gptfix::Part;

// At 512 bytes a sector, an array of 128 entries of 128 bytes takes 32 sectors, so the usable
// range is 34 to 4062; at 4,096 bytes it takes 4 and the range is 6 to 4090. The partitions of
// Parts, at 100 to 3999, fit both.
constexpr std::uint64_t kSectors = 4096;  // 2 MiB of 512-byte sectors
// Bit 2 of an entry's attributes, value 4. An entry that has it is expected with the mark '+'.
constexpr std::uint64_t kLegacyBootable = 1u << 2;

// Three partitions out of LBA order, an unused slot between them.
std::vector<Part> Parts(const std::u16string& tag) {
  // Only the tag in the names differs between two calls, so a record's name tells which copy of
  // the array it came from. The last LBA is inclusive: 3000 to 3999 is 1,000 sectors. Expected
  // repeats these numbers and must change with them.
  return {
      {gptfix::kBasicData, 3000, 3999, 0, u"data " + tag},
      {},
      {gptfix::kEfiSystem, 2048, 2999, kLegacyBootable, u"EFI " + tag},
      {gptfix::kLinuxData, 100, 199, 1, u"Linux " + tag},  // bit 0 (platform required) is no boot mark
  };
}

// What the tests compare of a PartInfo. The defaulted operator== lets EXPECT_EQ compare whole
// vectors, so a missing, extra or misplaced record fails too.
struct Record {
  std::uint64_t start;
  std::uint64_t count;
  char mark;
  std::string name;
  bool operator==(const Record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Record's namespace. A
// failure then shows 2048+952 + 'EFI p' instead of raw bytes.
void PrintTo(const Record& r, std::ostream* os) {
  *os << r.start << "+" << r.count << " " << r.mark << " '" << r.name << "'";
}

// Keeps the order of the disk's partition list, which the tests rely on to check array order.
std::vector<Record> Records(const Machine& m) {
  std::vector<Record> out;
  for (const PartInfo* p : m.Partitions(0)) out.push_back({p->StartSector, p->SectorCount, p->ActiveMark, p->Name});
  return out;
}

// Array order, not LBA order, and nothing for the unused slot. Counts are last - first + 1, so
// 2048 to 2999 gives 952. Only the EFI entry has attribute bit 2, hence the one '+'.
std::vector<Record> Expected(const std::string& tag) {
  return {{3000, 1000, '-', "data " + tag}, {2048, 952, '+', "EFI " + tag}, {100, 100, '-', "Linux " + tag}};
}

TEST(GptScanTest, EveryUsedEntryInArrayOrder) {
  for (std::uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    Machine m;
    // Both copies are valid here, so the tag "p" in the result shows that the primary is
    // preferred.
    m.AddDisk(GptDisk(sectorSize, kSectors, Parts(u"p")).BackupParts(Parts(u"b")).Medium());
    EXPECT_EQ(m.ScanDisk0(), 1);
    EXPECT_EQ(Records(m), Expected("p"));
    EXPECT_EQ(DiskTable[0]->SectorSize, sectorSize);
    EXPECT_TRUE(m.boxes().empty());
  }
}

TEST(GptScanTest, EntriesThatCannotBeAPartitionAreSkipped) {
  // Built only to ask for the usable range, 34 to 4062 with these arguments.
  GptDisk probe(512, kSectors, {});
  const std::uint64_t firstUsable = probe.FirstUsable(), lastUsable = probe.LastUsable();
  Machine m;
  // Each skipped entry misses by one rule. 4053 to 4063 is still on the disk but ends one sector
  // past the usable range; a start of 33 is the last sector of the primary array. In the last row
  // first + count is 2^64, which wraps to 0 in 64 bits, so a bound check on that sum would let it
  // through.
  m.AddDisk(GptDisk(512, kSectors,
                    {
                        {gptfix::kBasicData, 500, 499, 0, u"first > last"},
                        {gptfix::kBasicData, 2048, 2048, 0, u"one sector"},
                        {gptfix::kBasicData, lastUsable - 9, lastUsable + 1, 0, u"past the usable end"},
                        {gptfix::kBasicData, kSectors + 10, kSectors + 20, 0, u"past the disk"},
                        {gptfix::kBasicData, firstUsable - 1, firstUsable + 10, 0, u"over the array"},
                        {gptfix::kBasicData, firstUsable, lastUsable, 0, u"the whole usable range"},
                        {gptfix::kBasicData, 0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFFFull, 0, u"at 2^64"},
                    })
                .Medium());
  EXPECT_EQ(m.ScanDisk0(), 1);
  // An entry with first equal to last is valid and counts 1 sector. The second record has 4062 -
  // 34 + 1 = 4029 sectors and covers the first: overlapping entries are both kept.
  EXPECT_EQ(Records(m), (std::vector<Record>{{2048, 1, '-', "one sector"},
                                             {firstUsable, lastUsable - firstUsable + 1, '-', "the whole usable range"}}));
  EXPECT_TRUE(m.boxes().empty());
}

// Each row damages the disk; the scan then reads the backup (records tagged
// "b"), or, when neither copy holds, the MBR as it stands: its one 0xEE entry.
enum class Outcome { kPrimary, kBackup, kMbr };

// The damage runs on a disk whose primary names are tagged "p" and backup names "b"; the outcome
// says which set, or the MBR entry, must come back.
struct DamageCase {
  const char* name;
  std::function<void(GptDisk&)> damage;
  Outcome outcome;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Set makes the header CRC right again by default, so a copy is refused for the field's value and
// not for its checksum. Both copies get the value, so that neither can stand in for the other.
void BothCopies(GptDisk& d, std::size_t offset, std::uint64_t value, int width) {
  d.Set(Copy::kPrimary, offset, value, width).Set(Copy::kBackup, offset, value, width);
}

// Rows sit close to the limits where they can: header size 513 is one more than the sector, and
// 8,193 entries of 128 bytes are one entry over 1 MiB. An array of 32 sectors at kSectors - 2 =
// 4094 would run to 4125, past the last LBA 4095. One at 2^64 - 4 has an end that wraps to a small
// number, so the start needs checking as well.
const DamageCase kDamage[] = {
    {"primary header CRC wrong", [](GptDisk& d) { d.Set(Copy::kPrimary, gptfix::kHeaderCrc, 1, 4, false); },
     Outcome::kBackup},
    {"primary array CRC wrong", [](GptDisk& d) { d.BreakArray(Copy::kPrimary); }, Outcome::kBackup},
    {"backup damaged, primary sound", [](GptDisk& d) { d.BreakArray(Copy::kBackup); }, Outcome::kPrimary},
    {"both header CRCs wrong",
     [](GptDisk& d) {
       d.Set(Copy::kPrimary, gptfix::kHeaderCrc, 1, 4, false).Set(Copy::kBackup, gptfix::kHeaderCrc, 1, 4, false);
     },
     Outcome::kMbr},
    {"both array CRCs wrong", [](GptDisk& d) { d.BreakArray(Copy::kPrimary).BreakArray(Copy::kBackup); },
     Outcome::kMbr},
    {"primary signature", [](GptDisk& d) { d.Set(Copy::kPrimary, gptfix::kSignature, 0x5452415020494645ull + 1, 8); },
     Outcome::kBackup},
    {"primary header size 91", [](GptDisk& d) { d.Set(Copy::kPrimary, gptfix::kHeaderSize, 91, 4); },
     Outcome::kBackup},
    {"primary header size past its sector", [](GptDisk& d) { d.Set(Copy::kPrimary, gptfix::kHeaderSize, 513, 4); },
     Outcome::kBackup},
    {"primary MyLBA 2", [](GptDisk& d) { d.Set(Copy::kPrimary, gptfix::kMyLba, 2, 8); }, Outcome::kBackup},
    {"backup AlternateLBA not 1, primary broken",
     [](GptDisk& d) {
       // The backup is consulted only once the primary fails, so the primary array is broken
       // first. The backup's AlternateLBA must name the primary header at LBA 1; its CRC is right,
       // which leaves that field as the reason for refusal.
       d.BreakArray(Copy::kPrimary).Set(Copy::kBackup, gptfix::kAlternateLba, 2, 8);
     },
     Outcome::kMbr},
    {"first usable above last usable",
     [](GptDisk& d) { BothCopies(d, gptfix::kFirstUsable, d.LastUsable() + 1, 8); }, Outcome::kMbr},
    {"last usable past the disk", [](GptDisk& d) { BothCopies(d, gptfix::kLastUsable, kSectors, 8); },
     Outcome::kMbr},
    {"2^32 - 1 entries", [](GptDisk& d) { BothCopies(d, gptfix::kEntryCount, 0xFFFFFFFFu, 4); }, Outcome::kMbr},
    {"2^32 - 1 entries in the primary only",
     [](GptDisk& d) { d.Set(Copy::kPrimary, gptfix::kEntryCount, 0xFFFFFFFFu, 4); }, Outcome::kBackup},
    {"entries of 1 MiB + 128 bytes in all",
     [](GptDisk& d) { BothCopies(d, gptfix::kEntryCount, (1u << 13) + 1, 4); }, Outcome::kMbr},
    {"entry size 0", [](GptDisk& d) { BothCopies(d, gptfix::kEntrySize, 0, 4); }, Outcome::kMbr},
    {"entry size 17", [](GptDisk& d) { BothCopies(d, gptfix::kEntrySize, 17, 4); }, Outcome::kMbr},
    {"entry size 64", [](GptDisk& d) { BothCopies(d, gptfix::kEntrySize, 64, 4); }, Outcome::kMbr},
    {"primary array runs off the disk",
     [](GptDisk& d) { d.Set(Copy::kPrimary, gptfix::kArrayLba, kSectors - 2, 8); }, Outcome::kBackup},
    {"both arrays run off the disk", [](GptDisk& d) { BothCopies(d, gptfix::kArrayLba, kSectors - 2, 8); },
     Outcome::kMbr},
    {"primary array starts past the disk",
     [](GptDisk& d) { d.Set(Copy::kPrimary, gptfix::kArrayLba, ~std::uint64_t{0} - 3, 8); }, Outcome::kBackup},
    {"primary array inside the usable range", [](GptDisk& d) { d.MoveArray(Copy::kPrimary, 2048); },
     Outcome::kBackup},
};

class GptDamageTest : public ::testing::TestWithParam<DamageCase> {};

// The damage has to come before Medium(), which writes the tables as they stand at that moment.
TEST_P(GptDamageTest, FallsBackWithoutAMessage) {
  GptDisk disk(512, kSectors, Parts(u"p"));
  disk.BackupParts(Parts(u"b"));
  GetParam().damage(disk);
  Machine m;
  m.AddDisk(disk.Medium());
  // The scan returns 1 in every row, even when neither copy holds: a damaged GPT is no scan
  // failure.
  EXPECT_EQ(m.ScanDisk0(), 1);
  switch (GetParam().outcome) {
    case Outcome::kPrimary:
      EXPECT_EQ(Records(m), Expected("p"));
      break;
    case Outcome::kBackup:
      EXPECT_EQ(Records(m), Expected("b"));
      break;
    case Outcome::kMbr: {
      const std::vector<PartInfo*> parts = m.Partitions(0);
      // ASSERT leaves the test here, so parts[0] below is never taken from an empty list.
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_EQ(parts[0]->Type, 0xEEu);
      EXPECT_EQ(parts[0]->StartSector, 1u);
      // The protective entry starts at LBA 1 and covers the rest of the disk: 4,095 sectors.
      EXPECT_EQ(parts[0]->SectorCount, kSectors - 1);
      EXPECT_EQ(parts[0]->Letter, '?');
      EXPECT_EQ(parts[0]->Name, "");
      break;
    }
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(m.boxes().empty()) << m.boxes().front().text;
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique:
// "primary MyLBA 2" becomes primary_MyLBA_2. Two row names that differ only in punctuation would
// clash.
INSTANTIATE_TEST_SUITE_P(Rows, GptDamageTest, ::testing::ValuesIn(kDamage), [](const auto& info) {
  std::string name;
  // isalnum is undefined for negative values, which a plain char can hold; hence the cast.
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

TEST(GptScanTest, HybridMbrGivesWayToTheGpt) {
  // The 0xEE entry in any slot, beside MBR entries that describe other sectors.
  for (std::size_t slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE(slot);
    // All four slots start as an active type 0x0C entry and one is then overwritten with 0xEE. Had
    // the MBR been used, its entries would appear in place of the GPT's three records.
    std::vector<fixture::Entry> mbr(4, fixture::Entry{0x80, 0x0C, 2048, 952});
    mbr[slot] = {0, 0xEE, 1, 2047};
    Machine m;
    m.AddDisk(GptDisk(512, kSectors, Parts(u"p")).Mbr(mbr).Medium());
    EXPECT_EQ(m.ScanDisk0(), 1);
    EXPECT_EQ(Records(m), Expected("p"));
  }
}

// With both header CRCs wrong, the 0xEE entry gets no special treatment: it is listed like its
// neighbour, in slot order.
TEST(GptScanTest, WithoutAValidGptAHybridMbrIsReadAsItStands) {
  Machine m;
  m.AddDisk(GptDisk(512, kSectors, Parts(u"p"))
                .Mbr({{0, 0xEE, 1, 2047}, {0x80, 0x0C, 2048, 952}})
                .Set(Copy::kPrimary, gptfix::kHeaderCrc, 1, 4, false)
                .Set(Copy::kBackup, gptfix::kHeaderCrc, 1, 4, false)
                .Medium());
  EXPECT_EQ(m.ScanDisk0(), 1);
  const std::vector<PartInfo*> parts = m.Partitions(0);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->Type, 0xEEu);
  EXPECT_EQ(parts[1]->Type, 0x0Cu);
  EXPECT_EQ(parts[1]->ActiveMark, '+');
}

TEST(GptScanTest, AFailingReadIsReportedAndTheBackupRead) {
  GptDisk disk(512, kSectors, Parts(u"p"));
  disk.BackupParts(Parts(u"b"));
  platform::FakeMedium medium = disk.Medium();
  // Keys of readErrorAt are byte offsets, so 512 is LBA 1 on this disk.
  medium.readErrorAt[512] = platform::kErrorIoDevice;  // the primary header
  Machine m;
  m.AddDisk(medium);
  EXPECT_EQ(m.ScanDisk0(), 1);
  EXPECT_EQ(Records(m), Expected("b"));
  ASSERT_EQ(m.boxes().size(), 1u);
  // rfind with position 0 tests for a prefix. Unlike a copy with a bad checksum, which is passed
  // over silently, a read error shows a box with its code.
  EXPECT_EQ(m.boxes()[0].text.rfind(" (1117) ", 0), 0u) << m.boxes()[0].text;
}

// Sector 0 holds only the protective MBR: a disk that cannot give it is
// read from its GPT, primary or backup, after sector 0's box.
TEST(GptScanTest, AnUnreadableSectorZeroLeavesTheGptToBeRead) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> failing;  // bytes of the disk whose sector fails
    const char* expected;
  } cases[] = {
      {"the protective MBR", {0}, "p"},
      {"the protective MBR and the primary header", {0, 512}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GptDisk disk(512, kSectors, Parts(u"p"));
    disk.BackupParts(Parts(u"b"));
    platform::FakeMedium medium = disk.Medium();
    for (std::uint64_t at : c.failing) medium.readErrorAt[at] = platform::kErrorIoDevice;
    Machine m;
    m.AddDisk(medium);
    EXPECT_EQ(m.ScanDisk0(), 1);
    EXPECT_EQ(Records(m), Expected(c.expected));
    // The number of boxes is left open, since the second case also fails on the primary header;
    // only the first box is known to be sector 0's.
    ASSERT_FALSE(m.boxes().empty());
    EXPECT_EQ(m.boxes()[0].text, " (1117) Input/output error");
  }
}

TEST(GptScanTest, ABootSectorThatCannotBeReadShowsOneBox) {
  GptDisk disk(512, kSectors, Parts(u"p"));
  platform::FakeMedium medium = disk.Medium();
  // Byte 1,048,576. The EFI entry is the second record in array order, so it is Partitions(0)[1]
  // below.
  medium.readErrorAt[2048 * 512] = platform::kErrorIoDevice;  // the EFI partition's boot sector
  Machine m;
  m.AddDisk(medium);
  EXPECT_EQ(m.ScanDisk0(), 1);
  EXPECT_EQ(Records(m), Expected("p"));
  // With no boot sector to go by, the type falls back to the one for the GUID, as in the "EFI
  // system, empty" row of the next test.
  EXPECT_EQ(m.Partitions(0)[1]->Type, 239u);  // an EFI system partition not known to be FAT
  EXPECT_EQ(m.Partitions(0)[1]->Letter, '?');
  EXPECT_EQ(m.boxes().size(), 1u);
}

// GPT has no type byte: the boot sector tells, else the type GUID.
TEST(GptScanTest, TypeByteFromTheBootSectorThenTheTypeGuid) {
  // An empty boot leaves the partition's first sector unwritten. An empty fsName or a serial of 0
  // means that the row does not check that field.
  struct Row {
    const char* name;
    const char* guid;
    std::vector<std::uint8_t> boot;
    std::uint32_t type;
    std::string fsName;
    std::uint32_t serial;
  };
  // The same GUID appears with different boot sectors to show which one decides: basic data gives
  // 14, 7 or, when empty, 238. Linux data holding FAT32 gives 12 and not 131.
  const std::vector<Row> rows = {
      {"EFI system, FAT32", gptfix::kEfiSystem, gptfix::FatBootSector(true, 0xE5E50001), 12, "FAT32 ", 0xE5E50001},
      {"EFI system, FAT16", gptfix::kEfiSystem, gptfix::FatBootSector(false, 0xE5E50002), 14, "FAT  ", 0xE5E50002},
      {"EFI system, empty", gptfix::kEfiSystem, {}, 239, "?       ", 0},
      {"basic data, FAT12/16", gptfix::kBasicData, gptfix::FatBootSector(false, 0xBDBD0001), 14, "FAT  ", 0xBDBD0001},
      {"basic data, NTFS", gptfix::kBasicData, gptfix::OemBootSector("NTFS    "), 7, "NTFS  ", 0},
      {"basic data, exFAT", gptfix::kBasicData, gptfix::OemBootSector("EXFAT   "), 7, "", 0},
      {"basic data, empty", gptfix::kBasicData, {}, 238, "?       ", 0},
      {"Microsoft reserved", gptfix::kMsReserved, {}, 238, "?       ", 0},
      {"Linux data", gptfix::kLinuxData, {}, 131, "ext3  ", 0},
      {"Linux data holding FAT32", gptfix::kLinuxData, gptfix::FatBootSector(true, 0x83830001), 12, "FAT32 ",
       0x83830001},
      {"Linux swap", gptfix::kLinuxSwap, {}, 130, "ext2  ", 0},
      {"Linux LVM", gptfix::kLinuxLvm, {}, 142, "?       ", 0},
      {"Linux RAID", gptfix::kLinuxRaid, {}, 253, "?       ", 0},
  };
  std::vector<Part> parts;
  // Each row gets 16 sectors, the first at 64 to 79. Starting at 64 keeps clear of the array,
  // which ends at LBA 33.
  std::uint64_t at = 64;
  for (const Row& r : rows) {
    parts.push_back({r.guid, at, at + 15, 0, {}});
    at += 16;
  }
  GptDisk disk(512, kSectors, parts);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].boot.empty()) disk.Bytes(parts[i].first * 512, rows[i].boot);
  Machine m;
  m.AddDisk(disk.Medium());
  EXPECT_EQ(m.ScanDisk0(), 1);
  const std::vector<PartInfo*> records = m.Partitions(0);
  // Rows, parts and records share one index, which holds only while the scan keeps array order and
  // skips none of them.
  ASSERT_EQ(records.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(records[i]->Type, rows[i].type);
    // exFAT's name is its boot sector's business, not the GPT's.
    if (!rows[i].fsName.empty()) {
      EXPECT_STREQ(records[i]->FsName, rows[i].fsName.c_str());
    }
    if (rows[i].serial != 0) {
      EXPECT_EQ(records[i]->Serial, rows[i].serial);
    }
  }
}

TEST(GptScanTest, PartitionsPastTwoTebibytesKeepTheirTrueStart) {
  // 2^34 sectors of 512 bytes (8 TiB), sparse; a FAT32 partition at 2^32 + 2048
  // of 2^32 + 4,096 sectors, a count that no MBR entry holds.
  constexpr std::uint64_t kBig = std::uint64_t{1} << 34;
  // Cut to 32 bits this start would be 2048, and the count below 4096: plausible values, so a
  // truncation shows only in the comparison with the full ones.
  constexpr std::uint64_t kStart = (std::uint64_t{1} << 32) + 2048;
  constexpr std::uint64_t kCount = (std::uint64_t{1} << 32) + 4096;
  GptDisk disk(512, kBig, {{gptfix::kBasicData, kStart, kStart + kCount - 1, 0, u"far"}});
  disk.Bytes(kStart * 512, gptfix::FatBootSector(true, 0xFA4F0001));
  Machine m;
  // The drive has the serial written at the partition's true start, byte 2 TiB + 1 MiB. The letter
  // C therefore comes out only if the boot sector was read there.
  m.Mount('C', 0xFA4F0001);
  m.AddDisk(disk.Medium());
  EXPECT_EQ(m.ScanDisk0(), 1);
  const std::vector<PartInfo*> parts = m.Partitions(0);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->StartSector, kStart);
  EXPECT_EQ(parts[0]->SectorCount, kCount);
  // 2^32 sectors of 512 bytes are 2,097,152 MB and the other 4,096 sectors add 2. The GB figure
  // drops the remainder: 2,097,154 / 1,024 gives 2,048.
  EXPECT_EQ(parts[0]->SizeMb, 2097154u);
  EXPECT_EQ(parts[0]->SizeGb, 2048u);
  EXPECT_EQ(parts[0]->Serial, 0xFA4F0001u);  // read at the true offset
  EXPECT_EQ(parts[0]->Letter, 'C');
}

TEST(GptScanTest, NamesAreConvertedFromUtf16) {
  // Fills the name field of an entry completely, so the conversion must stop at the field's end
  // and not look for a zero.
  const std::u16string full(36, u'Ж');  // 36 units, no terminator
  Machine m;
  m.AddDisk(GptDisk(512, kSectors,
                    {{gptfix::kBasicData, 100, 199, 0, u"Данные"},
                     {gptfix::kBasicData, 200, 299, 0, full},
                     {gptfix::kBasicData, 300, 399, 0, u"\U0001F600 pair"},
                     {gptfix::kBasicData, 400, 499, 0, {}}})
                .Medium());
  EXPECT_EQ(m.ScanDisk0(), 1);
  const std::vector<PartInfo*> parts = m.Partitions(0);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0]->Name, "Данные");
  std::string zhe;
  for (int i = 0; i < 36; ++i) zhe += "Ж";
  EXPECT_EQ(parts[1]->Name, zhe);
  // The surrogate pair must become one four-byte UTF-8 sequence, not two three-byte ones.
  EXPECT_EQ(parts[2]->Name, "\xF0\x9F\x98\x80 pair");
  EXPECT_EQ(parts[3]->Name, "");
}

TEST(GptScanTest, ArrayBoundIsOneMebibyte) {
  // 8,192 entries of 128 bytes: exactly 1 MiB, still read.
  Machine m;
  // An array of 1 MiB takes 2,048 sectors, and the two copies with their headers and the MBR need
  // 4,099, more than kSectors; hence the 8,192. The usable range is then 2050 to 6142, which holds
  // 4200 to 4299. One entry more is refused, as a row of kDamage shows.
  m.AddDisk(GptDisk(512, 8192, {{gptfix::kBasicData, 4200, 4299, 0, u"last"}}, 8192).Medium());
  EXPECT_EQ(m.ScanDisk0(), 1);
  EXPECT_EQ(Records(m), (std::vector<Record>{{4200, 100, '-', "last"}}));
}

}  // namespace
