// Damaged disks end to end: the partition scan of the whole refresh, then
// the panel listing (LoadPanel) of the root and of subdirectories of the FAT
// partition it found, each case in a child process of its own. Every case
// must end with a clean failure, an empty listing or the listing of what is
// intact, and nothing else: no crash or sanitizer report, no hang (a time
// limit), no message box where none is due, and a bounded peak of memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "disk/PartitionTable.h"
#include "panels/Refresh.h"
#include "panels/Listing.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "platform/FakePlatform.h"
#include "tests/disk/DiskFixture.h"
#include "tests/fat/FatFixture.h"
#include "tests/support/HostileTables.h"
#include "tests/support/Child.h"

namespace {

using fattest::Entries;
using fattest::Short;

constexpr unsigned kCaseSeconds = 60;         // far above what any case takes, even under ASan
constexpr long kPeakGrowthKb = 128 * 1024;   // every case needs a few MiB at most
constexpr std::uint32_t kVolumeStart = 64;   // first sector of the FAT partition on its disk
constexpr std::uint32_t kVolumeSerial = 0x1234ABCD;  // what the fixture writes in every boot sector
constexpr char kLetter = 'C';

// Strings of any bytes as one word of a line-based report.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Disk 0 holding the image as its one partition (the MBR built like the
// partition-table cases' below), and drive C: mounted from it. The disk ends
// where the image ends, a truncated image included.
void InstallVolume(platform::FakePlatform& fake, const fattest::Image& image, std::uint8_t type,
                   std::uint32_t reportedSectorSize = 512) {
  fixture::DiskBuilder d;
  d.Table(0, {{0x80, type, kVolumeStart, image.TotalSectors()}});
  d.Volume(kVolumeStart, *image.source());
  platform::FakeMedium disk = d.Medium();
  disk.length = std::uint64_t{kVolumeStart} * 512 + image.source()->Size();
  fake.disks.push_back(disk);
  platform::FakeDrive drive;
  drive.medium = d.Medium();
  drive.medium.base = std::uint64_t{kVolumeStart} * 512;
  drive.medium.length = image.source()->Size();
  drive.serial = kVolumeSerial;
  drive.bytesPerSector = reportedSectorSize;
  fake.drives[kLetter] = drive;
}

// The FAT16 volume most cases damage: DOCS (cluster 2) holding SUB (3),
// which holds DEEP; a file in the root and one in DOCS.
fattest::Layout BaseLayout() {
  fattest::Layout l;
  l.fs = fattest::Fs::kFat16;
  l.sectorsPerCluster = 1;
  return l;
}
Entries BaseRoot(std::uint32_t docsCluster = 2) {
  return {Short("DOCS", 0x10, docsCluster), Short("README  TXT", 0x20, 0, 11)};
}
void WriteTree(fattest::Image& image, const Entries& root) {
  image.WriteRoot(root);
  image.WriteCluster(2, {Short(".", 0x10, 2), Short("..", 0x10, 0), Short("SUB", 0x10, 3), Short("FILE    TXT", 0x20, 0, 5)});
  image.WriteCluster(3, {Short(".", 0x10, 3), Short("..", 0x10, 2), Short("DEEP    TXT", 0x20, 0, 1)});
  image.Chain({2});
  image.Chain({3});
}

const std::vector<std::string> kRootNames = {"DOCS", "README.TXT"};
const std::vector<std::string> kDocsNames = {". ", "..", "SUB", "FILE.TXT"};
const std::vector<std::string> kSubNames = {". ", "..", "DEEP.TXT"};

struct Listing {
  std::string path;  // the panel path ("" is the root)
  std::int32_t result;
  std::vector<std::string> names;  // of the installed listing, when result is 1
};

struct Case {
  const char* name;
  std::function<void(platform::FakePlatform&)> setup;
  std::vector<Listing> listings;             // of drive C:, in order
  std::vector<std::string> boxes;            // a text each box must hold, in order; none: no box
  std::vector<std::uint32_t> starts;         // StartSector of every partition of disk 0
  std::size_t partitionCount = 0;            // checked instead of starts when not 0
  std::string letters;                       // the first partitions' letters ('?' unread, '0' none)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs in the child: the refresh, then every listing, written out as lines.
std::string RunCase(const Case& c) {
  std::ostringstream out;
  {
    platform::FakeSession session;
    c.setup(session.fake);
    ResetDriveTable();
    ResetPanels();
    fixture::RecordingSelectors selectors;
    RefreshDriveTable(selectors);
    if (DiskTable[0] != nullptr)
      for (PartInfo* p = DiskTable[0]->Partitions; p != nullptr; p = p->Next)
        out << "part " << p->StartSector << ' ' << int{static_cast<unsigned char>(p->Letter)} << '\n';
    PartInfo* partition = FindPartitionByLetter(kLetter);
    TextView view;
    for (const Listing& l : c.listings) {
      Panel1.Path = l.path.empty() ? "\\" : l.path;
      std::int32_t r = LoadPanel(view, Panel1, partition, l.path);
      out << "list p" << Hex(l.path) << ' ' << r;
      if (r == 1)
        for (FileItem* p = Panel1.Items; p != nullptr; p = p->Next) out << ' ' << Hex(p->Name);
      out << '\n';
    }
    for (const auto& box : session.boxes) out << "box " << Hex(box.text) << '\n';
    ResetPanels();
    ResetDriveTable();
  }
  return out.str();
}

struct Outcome {
  std::vector<std::uint32_t> starts;
  std::string letters;
  std::vector<Listing> listings;
  std::vector<std::string> boxes;
};

Outcome Parse(const std::string& report) {
  Outcome o;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "part") {
      std::uint32_t start = 0;
      int letter = 0;
      f >> start >> letter;
      o.starts.push_back(start);
      o.letters += letter == 0 ? '0' : static_cast<char>(letter);
    } else if (kind == "list") {
      Listing l;
      std::string path, name;
      f >> path >> l.result;  // the path as "p" and its hex digits
      while (f >> name) l.names.push_back(Unhex(name));
      l.path = Unhex(path.substr(1));
      o.listings.push_back(l);
    } else if (kind == "box") {
      std::string text;
      f >> text;
      o.boxes.push_back(Unhex(text));
    }
  }
  return o;
}

// --- The damaged volumes -------------------------------------------------

void Intact(platform::FakePlatform& fake) {
  fattest::Image image(BaseLayout());
  WriteTree(image, BaseRoot());
  InstallVolume(fake, image, 6);
}

// DOCS's chain runs 2 -> 4 -> 2 -> ...
void FatCycle(platform::FakePlatform& fake) {
  fattest::Image image(BaseLayout());
  WriteTree(image, BaseRoot());
  image.SetEntry(2, 4);
  image.SetEntry(4, 2);
  InstallVolume(fake, image, 6);
}

// A FAT of two sectors (512 entries) for 5,000 clusters; DOCS links to 600.
void ChainOutOfFatCopy(platform::FakePlatform& fake) {
  fattest::Layout l = BaseLayout();
  l.sectorsPerFat = 2;
  fattest::Image image(l);
  WriteTree(image, BaseRoot());
  image.SetEntry(2, 600);
  InstallVolume(fake, image, 6);
}

std::function<void(platform::FakePlatform&)> FirstCluster(std::uint32_t cluster) {
  return [cluster](platform::FakePlatform& fake) {
    fattest::Image image(BaseLayout());
    WriteTree(image, BaseRoot(cluster));
    InstallVolume(fake, image, 6);
  };
}

void NoSectorsPerCluster(platform::FakePlatform& fake) {
  fattest::Image image(BaseLayout());
  WriteTree(image, BaseRoot());
  image.Boot8(13, 0);
  InstallVolume(fake, image, 6);
}

std::function<void(platform::FakePlatform&)> ReportedSectorSize(std::uint32_t bytes) {
  return [bytes](platform::FakePlatform& fake) {
    fattest::Image image(BaseLayout());
    WriteTree(image, BaseRoot());
    InstallVolume(fake, image, 6, bytes);
  };
}

// 65,535 sectors per FAT on a volume of about 5,500 sectors.
void FatLargerThanVolume(platform::FakePlatform& fake) {
  fattest::Image image(BaseLayout());
  WriteTree(image, BaseRoot());
  image.Boot16(22, 0xFFFF);
  InstallVolume(fake, image, 6);
}

// The image file ends inside the first FAT: the root region is missing.
void TruncatedBeforeRoot(platform::FakePlatform& fake) {
  fattest::Image image(BaseLayout());
  WriteTree(image, BaseRoot());
  image.Truncate(image.Offset(image.FatSector(0) + 10));
  InstallVolume(fake, image, 6);
}

// The image file ends after DOCS's cluster: SUB's is missing.
void TruncatedInData(platform::FakePlatform& fake) {
  fattest::Image image(BaseLayout());
  WriteTree(image, BaseRoot());
  image.Truncate(image.Offset(image.ClusterSector(3)));
  InstallVolume(fake, image, 6);
}

// 60 long-name pieces, sequence numbers 60 down to 1, none with bit 0x40.
void LongNameWithoutEnd(platform::FakePlatform& fake) {
  fattest::Image image(BaseLayout());
  Entries root = BaseRoot();
  fattest::Entry shortEntry = Short("LONGLOSTTXT", 0x20, 0, 1);
  for (int seq = 60; seq >= 1; --seq)
    root.push_back(fattest::Piece(static_cast<std::uint8_t>(seq), u"abcdefghijklm", fattest::Checksum(shortEntry)));
  root.push_back(shortEntry);
  WriteTree(image, root);
  InstallVolume(fake, image, 6);
}

// FAT32 with 64 KiB clusters; BIG's chain links 65,536 clusters: 4 GiB.
void FourGibDirectory(platform::FakePlatform& fake) {
  fattest::Layout l;
  l.fs = fattest::Fs::kFat32;
  l.sectorsPerCluster = 128;
  l.reservedSectors = 32;
  l.clusters = 65600;
  l.sectorsPerFat = 513;  // 65,602 entries of 4 bytes
  fattest::Image image(l);
  image.WriteRoot({Short("BIG", 0x10, 3)});
  std::vector<std::uint32_t> chain;
  for (std::uint32_t c = 3; c < 3 + 65536; ++c) chain.push_back(c);
  image.Chain(chain);
  image.WriteCluster(3, {Short(".", 0x10, 3), Short("..", 0x10, 0), Short("INSIDE  TXT", 0x20, 0, 1)});
  InstallVolume(fake, image, 0x0C);
}

// Names with "\" (a long name and a short one) and control characters.
void OddNames(platform::FakePlatform& fake) {
  fattest::Image image(BaseLayout());
  Entries root = fattest::Concat({BaseRoot(), fattest::LongName(u"A\\B", Short("AB~1", 0x10, 4)),
                                  {Short("X\\Y", 0x10, 5)},
                                  fattest::LongName(u"\x01\x1f\x7f", Short("CTRL~1", 0x10, 6)),
                                  {Short("\x07\x08Z", 0x20, 0, 3)}});
  WriteTree(image, root);
  for (std::uint32_t c : {4u, 5u, 6u}) {
    image.WriteCluster(c, {Short(".", 0x10, c), Short("..", 0x10, 0)});
    image.Chain({c});
  }
  InstallVolume(fake, image, 6);
}

// --- The damaged partition tables ------------------------------------------

void AddDisk(platform::FakePlatform& fake, const fixture::DiskBuilder& disk, std::uint64_t bytes = 0) {
  platform::FakeMedium m = disk.Medium();
  if (bytes != 0) m.length = bytes;
  fake.disks.push_back(m);
}

// EBRs at 1000, 1500, 1900; the last links back to the one at 1500.
void EbrLoop(platform::FakePlatform& fake) {
  fixture::DiskBuilder d;
  d.Table(0, {{0x80, 0x06, 63, 100}, {0, 0x0F, 1000, 100000}});
  d.Table(1000, {{0, 0x83, 1, 10}, {0, 0x05, 500, 100}});
  d.Table(1500, {{0, 0x83, 1, 10}, {0, 0x05, 900, 100}});
  d.Table(1900, {{0, 0x83, 1, 10}, {0, 0x05, 500, 100}});
  AddDisk(fake, d);
}

// The first EBR links to ExtendedBase + 2^32 - 1000: sector 0, the MBR.
void EbrLinkToMbr(platform::FakePlatform& fake) {
  fixture::DiskBuilder d;
  d.Table(0, {{0x80, 0x06, 63, 100}, {0, 0x0F, 1000, 100000}});
  d.Table(1000, {{0, 0x83, 1, 10}, {0, 0x05, 0xFFFFFFFFu - 999, 100}});
  AddDisk(fake, d);
}

// 1,000 EBRs one after another, each with a data partition.
void EbrChain1000(platform::FakePlatform& fake) {
  fixture::DiskBuilder d;
  d.Table(0, {{0x80, 0x06, 63, 100}, {0, 0x0F, 1000, 100000}});
  for (std::uint32_t i = 0; i < 1000; ++i) {
    std::vector<fixture::Entry> entries = {{0, 0x83, 1, 1}};
    if (i + 1 < 1000) entries.push_back({0, 0x05, 2 * (i + 1), 2});
    d.Table(1000 + 2 * i, entries);
  }
  AddDisk(fake, d);
}

// A partition at sector 4,000,000,000 of a 1 MiB disk.
void StartBeyondEnd(platform::FakePlatform& fake) {
  fixture::DiskBuilder d;
  d.Table(0, {{0x80, 0x06, 4000000000u, 100}});
  AddDisk(fake, d, 1 << 20);
}

// A disk whose sectors are 65,536 bytes: the sector-size probe stops at 32,768.
void DiskSectors65536(platform::FakePlatform& fake) {
  fixture::DiskBuilder d;
  d.Table(0, {{0x80, 0x06, 63, 100}});
  platform::FakeMedium m = d.Medium();
  m.sectorSize = 65536;
  fake.disks.push_back(m);
}

// The chain of 65,536 EBRs, three data partitions in each: the scan stops at its bound.
void EbrChainOf65536(platform::FakePlatform& fake) {
  fake.disks.push_back(
      platform::FakePlatform::Memory(hostile::EbrChainDisk(65536, hostile::DataEntries::kInsideTheChain)));
}

// 1,400 EBRs whose three data partitions each lie past the disk's end: none
// of them is a partition, so that no boot sector read fails (each would show
// a box); the chain is walked to its bound all the same.
void BoxStorm(platform::FakePlatform& fake) {
  fake.disks.push_back(platform::FakePlatform::Memory(hostile::EbrChainDisk(1400, hostile::DataEntries::kPastTheEnd)));
}

// Within the bound: the primary and three partitions an EBR.
constexpr std::size_t kPartitionsAtTheBound = 1 + 3 * std::size_t{kMaxExtendedBootRecords};

const char* const kReadBox = "# Error at ReadFile: ";

std::vector<Case> Cases() {
  const std::vector<std::uint32_t> base = {kVolumeStart};
  return {
      {"Intact", Intact, {{"", 1, kRootNames}, {"\\DOCS\\", 1, kDocsNames}, {"\\DOCS\\SUB\\", 1, kSubNames}}, {}, base, 0, "C"},
      // A folder whose chain loops or leaves the FAT keeps the entries of the
      // clusters before that point.
      // The entries before the loop or the break are listed, and the window
      // tells the damage once.
      {"FatCycle", FatCycle, {{"", 1, kRootNames}, {"\\DOCS\\", 1, kDocsNames}, {"\\DOCS\\SUB\\", 1, kSubNames}},
       {"C:\\DOCS\\: the folder's cluster chain runs into a loop after cluster 4"}, base, 0, "C"},
      {"ChainRunsOutOfTheFatCopy", ChainOutOfFatCopy, {{"", 1, kRootNames}, {"\\DOCS\\", 1, kDocsNames}},
       {"C:\\DOCS\\: the folder's cluster chain is broken after cluster 2 (its FAT entry 600 is no cluster"}, base, 0, "C"},
      {"FirstClusterZero", FirstCluster(0), {{"", 1, kRootNames}, {"\\DOCS\\", 0, {}}}, {}, base, 0, "C"},
      {"FirstClusterOne", FirstCluster(1), {{"", 1, kRootNames}, {"\\DOCS\\", 0, {}}}, {}, base, 0, "C"},
      {"FirstClusterBeyondTheLast", FirstCluster(70000), {{"", 1, kRootNames}, {"\\DOCS\\", 0, {}}}, {}, base, 0, "C"},
      {"ZeroSectorsPerCluster", NoSectorsPerCluster, {{"", 0, {}}, {"\\DOCS\\", 0, {}}}, {}, base, 0, "C"},
      // A volume is read with its disk's sector size: what the system says
      // of a drive mounted from it changes nothing.
      {"SectorSizeZero", ReportedSectorSize(0), {{"", 1, kRootNames}, {"\\DOCS\\", 1, kDocsNames}}, {}, base, 0, "C"},
      {"SectorSize65536", ReportedSectorSize(65536), {{"", 1, kRootNames}, {"\\DOCS\\", 1, kDocsNames}}, {}, base, 0, "C"},
      {"FatLargerThanTheVolume", FatLargerThanVolume, {{"", 0, {}}, {"\\DOCS\\", 0, {}}}, {}, base, 0, "C"},
      // The device ends inside the first FAT: a FAT that does not end on the
      // device is no readable volume, and the open fails without a message.
      {"TruncatedBeforeTheRoot", TruncatedBeforeRoot, {{"", 0, {}}, {"\\DOCS\\", 0, {}}}, {}, base, 0, "C"},
      // SUB's cluster lies past the end: one box, for the read of SUB.
      {"TruncatedInTheData", TruncatedInData,
       {{"", 1, kRootNames}, {"\\DOCS\\", 1, kDocsNames}, {"\\DOCS\\SUB\\", 0, {}}}, {kReadBox}, base, 0, "C"},
      {"SixtyLongNamePiecesWithoutAnEnd", LongNameWithoutEnd, {{"", 1, {"DOCS", "README.TXT", "LONGLOST.TXT"}}}, {}, base, 0, "C"},
      // Read to its first 32 MiB, with a box that says it was cut.
      {"DirectoryChainOf4GiB", FourGibDirectory, {{"", 1, {"BIG"}}, {"\\BIG\\", 1, {". ", "..", "INSIDE.TXT"}}},
       {"# Каталог в кластере 3 прочитан не весь"}, base, 0, "C"},
      // A name holding "\" is listed but cannot be entered: the path splits at it.
      {"NamesWithBackslashOrControlCharacters", OddNames,
       {{"", 1, {"DOCS", "README.TXT", "A\\B", "X\\Y", "\x01\x1f\x7f", "\x07\x08Z"}},
        {"\\A\\B\\", 0, {}},
        {"\\X\\Y\\", 0, {}},
        {"\\\x01\x1f\x7f\\", 1, {". ", ".."}}},
       {}, base, 0, "C"},
      // The chain stops at the EBR read before; the records found stay.
      {"EbrLoop", EbrLoop, {}, {}, {63, 1001, 1501, 1901}, 0, "????"},
      {"EbrLinkBackToTheMbr", EbrLinkToMbr, {}, {}, {63, 1001}, 0, "??"},
      {"EbrChainOf1000Links", EbrChain1000, {}, {}, {}, 1001, "??"},
      {"EbrChainOf65536Links", EbrChainOf65536, {}, {}, {}, kPartitionsAtTheBound, "????"},
      // The primary alone, and no box.
      {"BootSectorsPastTheEndInEveryEbr", BoxStorm, {}, {}, {hostile::kPrimaryStart}, 0, "?"},
      // No partition, and no box: nothing of it is on the disk to be read.
      {"PartitionStartBeyondTheDiskEnd", StartBeyondEnd, {}, {}, {}, 0, ""},
      // Sector 0 cannot be read at any probed size: one box, no partitions.
      {"DiskSectorsOf65536Bytes", DiskSectors65536, {}, {"(87)"}, {}, 0, ""},
  };
}

class DamagedInput : public testing::TestWithParam<Case> {};

TEST_P(DamagedInput, EndsCleanly) {
  const Case& c = GetParam();
  // The child leaves through exit(), so that a sanitizer build checks it for leaks.
  testsupport::ChildOptions bounds;
  bounds.seconds = kCaseSeconds;
  bounds.memoryKb = kPeakGrowthKb;
  bounds.leakCheck = true;
  testsupport::ChildResult r = testsupport::RunFunction(
      [&c] {
        const std::string report = RunCase(c);
        std::fwrite(report.data(), 1, report.size(), stdout);
        return 0;
      },
      bounds);
  ASSERT_TRUE(r.Ok()) << r.how << (r.ending == testsupport::Ending::kExited ? " (a sanitizer report or a leak)" : "")
                      << "\n" << r.err;
  EXPECT_LT(r.peakGrowthKb, kPeakGrowthKb);
  EXPECT_EQ(r.err, "");
  Outcome o = Parse(r.out);

  if (c.partitionCount != 0) {
    EXPECT_EQ(o.starts.size(), c.partitionCount);
    EXPECT_EQ(o.letters.substr(0, c.letters.size()), c.letters);
  } else {
    EXPECT_EQ(o.starts, c.starts);
    EXPECT_EQ(o.letters, c.letters);
  }
  ASSERT_EQ(o.listings.size(), c.listings.size());
  for (std::size_t i = 0; i < c.listings.size(); ++i) {
    SCOPED_TRACE("listing of \"" + c.listings[i].path + "\"");
    EXPECT_EQ(o.listings[i].result, c.listings[i].result);
    EXPECT_EQ(o.listings[i].names, c.listings[i].names);
  }
  ASSERT_EQ(o.boxes.size(), c.boxes.size()) << "boxes: " << testing::PrintToString(o.boxes);
  for (std::size_t i = 0; i < c.boxes.size(); ++i) EXPECT_NE(o.boxes[i].find(c.boxes[i]), std::string::npos) << o.boxes[i];
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedInput, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
