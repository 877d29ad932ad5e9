// The drive table as the refresh builds it, the selector entries and panel
// partitions it hands the window, and the look-ups by serial and by letter.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "disk/BoxLimit.h"
#include "disk/DriveLetters.h"
#include "disk/DriveTable.h"
#include "disk/RawAccess.h"
#include "panels/Refresh.h"
#include "tests/disk/DiskFixture.h"

namespace {

using fixture::DiskBuilder;
using fixture::Machine;
using Calls = std::vector<std::string>;
using Entries = std::vector<std::string>;

constexpr std::uint8_t kFat16 = 6;
constexpr std::uint8_t kNtfs = 7;
// The volume serial's offset depends on the file system: a FAT16 boot sector keeps it at 39, right
// after the signature byte at 38, and NTFS keeps it at 72, of which the tests fill the low 32
// bits.
constexpr std::size_t kFatVolumeId = 39;
constexpr std::size_t kNtfsSerial = 72;

// A disk whose MBR holds FAT16 partitions at 2048, 12048, 22048, ... with the
// given boot indicators and serial numbers (0: none written).
DiskBuilder FatDisk(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& parts) {
  DiskBuilder b;
  std::vector<fixture::Entry> entries;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The third partition, i = 2, starts at 2048 + 20000 = 22048. Each is 8192 sectors long, less
    // than the step of 10000, so they do not overlap: the first ends before 10240 and the second
    // starts at 12048.
    const std::uint32_t start = 2048 + 10000 * static_cast<std::uint32_t>(i);
    entries.push_back({parts[i].first, kFat16, start, 8192});
    // With serial 0 the boot sector is left untouched, which the tests below expect to show as the
    // letter '?'.
    if (parts[i].second != 0) b.Le32(start, kFatVolumeId, parts[i].second);
  }
  // The table has four slots, so a disk made here can have at most four partitions.
  return b.Table(0, entries);
}

TEST(RefreshTest, OneNtfsDisk) {
  // The drive is mounted with the serial written into the boot sector at sector 63; that match is
  // what gives the partition its letter C.
  Machine m;
  m.AddDisk(DiskBuilder().Table(0, {{0x80, kNtfs, 63, 16777216}}).Le32(63, kNtfsSerial, 0x5A3C1E07))
      .Mount('C', 0x5A3C1E07);
  m.Refresh();

  ASSERT_NE(DiskTable[0], nullptr);
  EXPECT_EQ(DiskTable[1], nullptr);
  const DiskInfo& disk = *DiskTable[0];
  EXPECT_EQ(disk.Number, 0);
  EXPECT_EQ(disk.SectorSize, 512u);
  EXPECT_EQ(disk.SectorShift, 9);
  EXPECT_EQ(disk.ExtendedBase, 0u);
  ASSERT_NE(disk.Partitions, nullptr);
  const PartInfo& p = *disk.Partitions;
  EXPECT_EQ(p.Next, nullptr);
  EXPECT_EQ(p.DiskNumber, 0);
  EXPECT_EQ(p.StartSector, 63u);
  EXPECT_EQ(p.SectorCount, 16777216u);
  // 16777216 sectors of 512 bytes are 8 GiB, hence 8192 here and 8 in SizeGb.
  EXPECT_EQ(p.SizeMb, 8192u);
  EXPECT_EQ(p.SizeGb, 8u);
  EXPECT_EQ(p.Letter, 'C');
  EXPECT_EQ(p.ActiveMark, '+');
  EXPECT_EQ(p.Type, 7u);
  EXPECT_STREQ(p.FsName, "NTFS  ");
  EXPECT_EQ(p.Serial, 0x5A3C1E07u);
  EXPECT_EQ(p.Reader, nullptr);  // made at the first listing
  EXPECT_EQ(p.FreeMb, 0u);

  // Both selectors are emptied before the first entry is added, and the panels get their partition
  // after the entries.
  EXPECT_EQ(m.view.calls, (Calls{"clear 1", "clear 2", "append 1 C:", "append 2 C:", "panel 1", "panel 2"}));
  EXPECT_EQ(m.view.entries[1], Entries{"C:"});
  EXPECT_EQ(m.view.entries[2], Entries{"C:"});
  // The panels hold pointers to the records in the drive table itself, so these are valid until
  // the table is reset.
  EXPECT_EQ(m.view.panel[1], disk.Partitions);
  EXPECT_EQ(m.view.panel[2], disk.Partitions);
  // Disks are opened by rising number until an open fails, so one name more than there are disks
  // is tried. That last failure shows no box.
  EXPECT_EQ(m.fake().opened, (Calls{"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE1"}));
  EXPECT_TRUE(m.boxes().empty());
}

TEST(RefreshTest, EntriesFollowDiskThenListOrder) {
  Machine m;
  m.AddDisk(FatDisk({{0, 0xE}, {0, 0xC}})).AddDisk(FatDisk({{0, 0xD}}));
  m.Mount('C', 0xC).Mount('D', 0xD).Mount('E', 0xE);
  m.Refresh();
  // The letters are the drive table's own, in disk order and then list
  // order, whatever letters the system's drives of those serials carry.
  EXPECT_EQ(m.view.entries[1], (Entries{"C:", "D:", "E:"}));
  EXPECT_EQ(m.view.entries[2], (Entries{"C:", "D:", "E:"}));
  EXPECT_EQ(DiskTable[0]->Partitions->MountRoot, "E:");
  EXPECT_EQ(m.Partitions(1).at(0)->DiskNumber, 1);
  // No active partition: the panels are not told.
  EXPECT_EQ(m.view.panel[1], nullptr);
  EXPECT_EQ(m.view.panel[2], nullptr);
}

// The last active partition offered wins; active ones without a drive
// ('?': no serial; 0: no mounted drive has the serial) are not offered and
// never become a panel's partition.
TEST(RefreshTest, LastActiveOfferedPartitionGoesToBothPanels) {
  Machine m;
  m.AddDisk(FatDisk({{0x80, 0xC}, {0x80, 0xD}, {0x80, 0}, {0x80, 0xBAD}})).Mount('C', 0xC).Mount('D', 0xD);
  m.Refresh();
  auto parts = m.Partitions(0);
  // Serials 0xC and 0xD match mounted drives, the third partition has no serial and gives '?', and
  // 0xBAD matches no drive and gives 0.
  ASSERT_EQ(fixture::Letters(parts), "CD?0");
  EXPECT_EQ(m.view.entries[1], (Entries{"C:", "D:"}));
  EXPECT_EQ(m.view.entries[2], (Entries{"C:", "D:"}));
  EXPECT_EQ(m.view.panel[1], parts[1]);
  EXPECT_EQ(m.view.panel[2], parts[1]);
}

// A disk and its copy (one serial twice) are two drives, each reachable.
TEST(RefreshTest, SameSerialTwiceGivesTwoDrives) {
  Machine m;
  m.AddDisk(FatDisk({{0, 0x1234}})).AddDisk(FatDisk({{0, 0x1234}})).Mount('C', 0x1234);
  m.Refresh();
  EXPECT_EQ(m.view.entries[1], (Entries{"C:", "D:"}));
  EXPECT_EQ(m.view.entries[2], (Entries{"C:", "D:"}));
  EXPECT_EQ(FindPartitionByLetter('C'), DiskTable[0]->Partitions);
  EXPECT_EQ(FindPartitionByLetter('D'), DiskTable[1]->Partitions);
}

// A platform that lets the open of one device name fail with a chosen code,
// names that the fake itself cannot script included.
class RefusingPlatform final : public platform::Platform {
 public:
  // Installs itself over the inner platform and puts that one back when destroyed. It must
  // therefore be declared after the Machine that owns the inner platform, so that it is destroyed
  // first.
  explicit RefusingPlatform(platform::FakePlatform& inner) : inner_(inner) { platform::Install(this); }
  ~RefusingPlatform() override { platform::Install(&inner_); }
  std::map<std::string, std::uint32_t> refused;

  std::unique_ptr<platform::Device> OpenDevice(const std::string& path) override {
    auto it = refused.find(path);
    if (it == refused.end()) return inner_.OpenDevice(path);
    // The refused name is recorded here because the inner platform, which records the opens it
    // handles, is not asked. Tests can then count every attempt in one list.
    inner_.opened.push_back(path);
    // The null device alone does not tell why the open failed; the caller finds the reason in the
    // last error, which decides between a silent end and a box.
    platform::SetLastError(it->second);
    return nullptr;
  }
  std::uint32_t LogicalDrives() override { return inner_.LogicalDrives(); }
  std::uint32_t DriveType(const std::string& root) override { return inner_.DriveType(root); }
  bool VolumeSerial(const std::string& root, std::uint32_t* serial) override {
    return inner_.VolumeSerial(root, serial);
  }
  std::uint32_t BytesPerSector(const std::string& root) override { return inner_.BytesPerSector(root); }
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string& pattern, platform::FindData* first) override {
    return inner_.FindFirst(pattern, first);
  }
  bool DiskFreeSpace(const std::string& dir, platform::FreeSpace* out) override {
    return inner_.DiskFreeSpace(dir, out);
  }

 private:
  platform::FakePlatform& inner_;
};

TEST(RefreshTest, TenDisksEndAtTheNameEndingInColon) {
  struct Case {
    const char* name;
    std::uint32_t code;  // how the open of the eleventh name fails
    std::size_t opened;  // names asked for
    Calls boxes;
  } cases[] = {
      {"no such disk: silent end", platform::kErrorFileNotFound, 11, {}},
      // The scan goes on past it to the next name, which names nothing.
      {"another failure: one box", platform::kErrorNotReady, 12, {"# Error at CreateFile:  (21) No medium found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    for (int i = 0; i < 10; ++i) m.AddDisk(DiskBuilder().Table(0, {}));
    RefusingPlatform refusing(m.fake());
    refusing.refused["\\\\.\\PHYSICALDRIVE:"] = c.code;
    m.Refresh();
    ASSERT_EQ(m.fake().opened.size(), c.opened);
    EXPECT_EQ(m.fake().opened[9], "\\\\.\\PHYSICALDRIVE9");
    EXPECT_EQ(m.fake().opened[10], "\\\\.\\PHYSICALDRIVE:");
    for (int i = 0; i < 10; ++i) {
      ASSERT_NE(DiskTable[i], nullptr);
      EXPECT_EQ(DiskTable[i]->Number, i);
    }
    EXPECT_EQ(DiskTable[c.opened - 1], nullptr);
    EXPECT_EQ(m.BoxTexts(), c.boxes);
  }
}

// A disk refused keeps its place, without a handle or partitions; the scan
// goes on with the next number, whose partitions are offered as ever.
TEST(RefreshTest, ARefusedDiskIsToldOnceAndTheScanGoesOn) {
  struct Row {
    const char* name;
    std::uint32_t code;
    std::string box;
  } rows[] = {
      {"no right", platform::kErrorAccessDenied, "# Error at CreateFile:  (5) Permission denied"},
      {"no medium", platform::kErrorNotReady, "# Error at CreateFile:  (21) No medium found"},
      {"device error", platform::kErrorIoDevice, "# Error at CreateFile:  (1117) Input/output error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Machine m;
    platform::FakeMedium md = FatDisk({{0x80, 0xC}}).Medium();
    md.openError = row.code;
    m.AddDisk(md).AddDisk(FatDisk({{0x80, 0xD}, {0, 0xE}})).Mount('C', 0xC).Mount('D', 0xD).Mount('E', 0xE);
    m.Refresh();
    EXPECT_EQ(m.BoxTexts(), Calls{row.box});
    EXPECT_EQ(m.fake().opened, (Calls{"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE1", "\\\\.\\PHYSICALDRIVE2"}));
    ASSERT_NE(DiskTable[0], nullptr);
    EXPECT_EQ(DiskTable[0]->Number, 0);
    EXPECT_EQ(DiskTable[0]->Handle, nullptr);
    EXPECT_EQ(DiskTable[0]->Partitions, nullptr);
    ASSERT_NE(DiskTable[1], nullptr);
    EXPECT_EQ(DiskTable[1]->Number, 1);
    EXPECT_NE(DiskTable[1]->Handle, nullptr);
    // The letters start where the refused disk would have taken none.
    EXPECT_EQ(fixture::Letters(m.Partitions(1)), "CD");
    EXPECT_EQ(DiskTable[2], nullptr);
    EXPECT_EQ(m.view.entries[1], (Entries{"C:", "D:"}));
    EXPECT_EQ(m.view.entries[2], (Entries{"C:", "D:"}));
    EXPECT_EQ(m.view.panel[1], m.Partitions(1)[0]);
    EXPECT_EQ(FindPartitionByLetter('C'), m.Partitions(1)[0]);
    EXPECT_EQ(FindPartitionByLetter('D'), m.Partitions(1)[1]);
  }
}

// A scan that finds fewer disks than the one before ends the table where it
// ends, refused disks or not.
TEST(RefreshTest, ASecondScanEndsWhereItsDisksEnd) {
  Machine m;
  m.AddDisk(FatDisk({{0x80, 0xC}})).AddDisk(FatDisk({{0x80, 0xD}}));
  m.fake().disks.front().openError = platform::kErrorAccessDenied;
  // What a first scan of three disks left at the third place (its records
  // are not the refresh's to free).
  std::unique_ptr<DiskInfo> earlier = std::make_unique<DiskInfo>();
  DiskTable[2] = earlier.get();
  m.Refresh();
  ASSERT_NE(DiskTable[0], nullptr);
  EXPECT_EQ(DiskTable[0]->Handle, nullptr);
  ASSERT_NE(DiskTable[1], nullptr);
  EXPECT_NE(DiskTable[1]->Handle, nullptr);
  EXPECT_EQ(DiskTable[2], nullptr);
}

// With no disk opened, the scan's last word is the first refusal's, not the
// silent end's: what the window's notice and --list tell.
TEST(RefreshTest, WithNoDiskOpenedTheFirstRefusalIsTheLastError) {
  Machine m;
  for (std::uint32_t code : {platform::kErrorAccessDenied, platform::kErrorNotReady}) {
    platform::FakeMedium md = FatDisk({{0x80, 0xC}}).Medium();
    md.openError = code;
    m.AddDisk(md);
  }
  m.Refresh();
  EXPECT_EQ(m.BoxTexts().size(), 2u);
  ASSERT_NE(DiskTable[1], nullptr);
  EXPECT_EQ(DiskTable[1]->Handle, nullptr);
  EXPECT_EQ(DiskTable[2], nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::LastOpenFailure(), nullptr);  // the fake says no more than the code
}

TEST(RefreshTest, UnreadableDiskStaysWithoutPartitions) {
  Machine m;
  platform::FakeMedium md = FatDisk({{0x80, 0xC}}).Medium();
  md.readError = platform::kErrorIoDevice;
  m.AddDisk(md).AddDisk(FatDisk({{0x80, 0xD}})).Mount('C', 0xC).Mount('D', 0xD);
  m.Refresh();
  EXPECT_EQ(m.BoxTexts(), Calls{" (1117) Input/output error"});
  ASSERT_NE(DiskTable[0], nullptr);
  EXPECT_EQ(DiskTable[0]->Partitions, nullptr);
  EXPECT_EQ(m.view.entries[1], Entries{"C:"});
}

// A disk whose EBRs hold `failures` data partitions, three an EBR, whose
// boot sectors cannot be read: each read fails with a box of its own.
// (Partitions that start past the disk's end are no partitions, so that their
// boot sectors are never read: the failures are those of a failing disk.)
platform::FakeMedium FailingBootSectors(std::uint32_t failures) {
  constexpr std::uint32_t kChain = 1000, kDataOffset = 1u << 20;
  DiskBuilder b;
  b.Table(0, {{0x80, kFat16, 63, 100}, {0, 0x0F, kChain, 1000}});
  std::vector<std::uint64_t> bootSectors;
  for (std::uint32_t k = 0; 3 * k < failures; ++k) {
    std::vector<fixture::Entry> entries;
    for (std::uint32_t i = 3 * k; i < failures && i < 3 * k + 3; ++i) {
      entries.push_back({0, kFat16, kDataOffset + i, 8});
      bootSectors.push_back(std::uint64_t{kChain} + k + kDataOffset + i);  // from the EBR's own sector
    }
    if (3 * (k + 1) < failures) entries.push_back({0, 0x05, k + 1, 1});
    b.Table(kChain + k, entries);
  }
  platform::FakeMedium m = b.Medium();
  for (std::uint64_t sector : bootSectors) m.readErrorAt[sector * 512] = platform::kErrorIoDevice;
  return m;
}

const std::string kReadFails = " (1117) Input/output error";

Entries ReadFailureBoxes(std::size_t n) { return Entries(n, kReadFails); }

TEST(ScanBoxLimitTest, ShowsTheFirstBoxesOfADiskAndCountsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> failures;  // per disk
    Entries boxes;
  } cases[] = {
      {"no failure", {0}, {}},
      {"as many failures as boxes", {kMaxScanBoxes}, ReadFailureBoxes(kMaxScanBoxes)},
      {"one failure more",
       {kMaxScanBoxes + 1},
       [] {
         Entries e = ReadFailureBoxes(kMaxScanBoxes);
         e.push_back("# Остальные ошибки диска 0 не показаны: 1");
         return e;
       }()},
      {"three thousand failures",
       {3000},
       [] {
         Entries e = ReadFailureBoxes(kMaxScanBoxes);
         e.push_back("# Остальные ошибки диска 0 не показаны: 2984");
         return e;
       }()},
      {"each disk has a limit of its own",
       {20, 5, 18},
       [] {
         Entries e = ReadFailureBoxes(kMaxScanBoxes);
         e.push_back("# Остальные ошибки диска 0 не показаны: 4");
         for (const std::string& box : ReadFailureBoxes(5 + kMaxScanBoxes)) e.push_back(box);
         e.push_back("# Остальные ошибки диска 2 не показаны: 2");
         return e;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    for (std::uint32_t f : c.failures) m.AddDisk(FailingBootSectors(f));
    m.Refresh();
    EXPECT_EQ(m.BoxTexts(), c.boxes);
    // Every record stays, its serial unread.
    for (std::size_t d = 0; d < c.failures.size(); ++d) EXPECT_EQ(m.Partitions(d).size(), 1 + c.failures[d]);
  }
}

// After the scan boxes are shown as they come again.
TEST(ScanBoxLimitTest, EndsWithTheScan) {
  Machine m;
  m.AddDisk(FailingBootSectors(kMaxScanBoxes + 5));
  m.Refresh();
  // The five failures over the limit are summed up in a single closing box, hence the one extra.
  ASSERT_EQ(m.BoxTexts().size(), kMaxScanBoxes + 1);
  // Uses the same error code that the scan held back, to show that neither the limit nor the count
  // outlives the refresh.
  for (int i = 0; i < 30; ++i) ShowSystemError(nullptr, platform::kErrorHandleEof);
  EXPECT_EQ(m.BoxTexts().size(), kMaxScanBoxes + 1 + 30);
}

TEST(LetterBySerialTest, MatchesMountedDrivesFromCToY) {
  // No refresh is run in this test: the look-up asks the platform about its drives directly and
  // needs no drive table.
  constexpr std::uint32_t kSerial = 0x600DF00D;
  struct Drive {
    char letter;
    std::uint32_t serial;
    std::uint32_t type = platform::kDriveFixed;
    bool queryWorks = true;
  };
  struct Case {
    const char* name;
    std::vector<Drive> drives;
    char letter;
  } cases[] = {
      {"C: has it", {{'C', kSerial}}, 'C'},
      {"Y: is the last one examined", {{'Y', kSerial}}, 'Y'},
      {"A: is never examined", {{'A', kSerial}}, 0},
      {"B: is never examined", {{'B', kSerial}}, 0},
      {"Z: is never examined", {{'Z', kSerial}}, 0},
      {"a CD-ROM drive is never matched", {{'D', kSerial, platform::kDriveCdrom}}, 0},
      {"past a CD-ROM drive", {{'D', kSerial, platform::kDriveCdrom}, {'E', kSerial}}, 'E'},
      {"the first from C: upward", {{'F', kSerial}, {'D', kSerial}}, 'D'},
      {"a drive whose serial query fails matches nothing", {{'C', kSerial, platform::kDriveFixed, false}, {'G', kSerial}},
       'G'},
      {"no drive has it", {{'C', 1}, {'D', kSerial + 1}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    for (const Drive& d : c.drives) {
      m.Mount(d.letter, d.serial, d.type);
      // Without a serial the fake's query fails although the drive is there, and the search has to
      // go on to G:.
      if (!d.queryWorks) m.fake().drives[d.letter].serial.reset();
    }
    EXPECT_EQ(LetterBySerial(kSerial), c.letter);
  }
}

TEST(FindPartitionByLetterTest, ComparesEveryByteExactly) {
  Machine m;
  // Disk 0: C:, no serial, a serial no drive has, no serial; disk 1: D:.
  m.AddDisk(FatDisk({{0, 0xC}, {0, 0}, {0, 0xBAD}, {0, 0}})).AddDisk(FatDisk({{0, 0xD}}));
  m.Mount('C', 0xC).Mount('D', 0xD);
  m.Refresh();
  auto parts = m.Partitions(0);
  // Two partitions have '?', so the cases below also show that the first record in list order is
  // returned.
  ASSERT_EQ(fixture::Letters(parts), "C?0?");
  struct Case {
    char letter;
    PartInfo* expect;
  } cases[] = {
      {'C', parts[0]}, {'?', parts[1]}, {'\0', parts[2]}, {'D', DiskTable[1]->Partitions},
      {'c', nullptr},  {'E', nullptr},
  };
  // The letter is printed as a number so that the zero case stays readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(FindPartitionByLetter(c.letter), c.expect) << "letter " << int{c.letter};
}

TEST(FindPartitionByLetterTest, EmptyTableFindsNothing) {
  Machine m;
  m.Refresh();
  EXPECT_EQ(DiskTable[0], nullptr);
  EXPECT_EQ(FindPartitionByLetter('C'), nullptr);
  EXPECT_EQ(FindPartitionByLetter('?'), nullptr);
  // The selectors are cleared even when no disk is found, so entries of an earlier refresh do not
  // linger; the panels are not told anything.
  EXPECT_EQ(m.view.calls, (Calls{"clear 1", "clear 2"}));
}

}  // namespace
