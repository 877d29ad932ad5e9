// The partition scan over the image backend, against independent readers of
// the same images (MBR and GPT): every record of the drive table carries the
// start, length, type, boot indicator (GPT: the legacy BIOS bootable
// attribute) and GPT name that the partitioning tool reads back, every FAT,
// exFAT, NTFS and ext4 partition the letter of its place and the serial
// number that blkid reads from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "disk/DriveTable.h"
#include "panels/Refresh.h"
#include "containers/ImagePlatform.h"
#include "tests/image/ImageDriveTable.h"
#include "tests/image/ImageFixture.h"
#include "tests/support/Child.h"

namespace {

using imagefix::Image;
using imagefix::Layout;
using imagefix::Machine;
using imagefix::Part;
using imagefix::Records;

class RecordingSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int selector) override { entries[selector].clear(); }
  void AppendEntry(int selector, const std::string& text) override { entries[selector].push_back(text); }
  void SetPanelPartition(int panel, PartInfo* partition) override { this->panel[panel] = partition; }
  std::vector<std::string> entries[3];  // by selector 1, 2
  PartInfo* panel[3] = {};              // by panel 1, 2
};

const Image* Built(const std::string& name, const Layout& layout, std::string* skip) {
  static std::map<std::string, Image> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return &it->second;
  Image img;
  if (!imagefix::Build(name, layout, &img, skip)) return nullptr;
  return &cache.emplace(name, std::move(img)).first->second;
}

struct DiskCase {
  const char* name;
  std::vector<const Layout* (*)()> disks;
};

const Layout* Mbr512() { return &imagefix::Mbr512(); }
const Layout* Mbr4096() { return &imagefix::Mbr4096(); }
const Layout* Gpt1() { return &imagefix::Gpt1(); }
const Layout* Gpt5() { return &imagefix::Gpt5(); }
const Layout* Gpt5Sectors4096() { return &imagefix::Gpt5Sectors4096(); }
const Layout* Gpt128() { return &imagefix::Gpt128(); }

// The file name of a layout's image, one image per layout.
std::string ImageName(const Layout* layout) {
  const std::pair<const Layout* (*)(), const char*> names[] = {
      {&Mbr512, "Sectors512"}, {&Mbr4096, "Sectors4096"}, {&Gpt1, "Gpt1"},
      {&Gpt5, "Gpt5"},         {&Gpt5Sectors4096, "Gpt5Sectors4096"}, {&Gpt128, "Gpt128"}};
  for (const auto& [make, name] : names)
    if (make() == layout) return name;
  return "unnamed";
}

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DriveTableConformance : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DriveTableConformance, RecordsMatchTheToolsReading) {
  std::vector<const Layout*> layouts;
  std::vector<const Image*> images;
  for (const auto& make : GetParam().disks) {
    const Layout* layout = make();
    std::string skip;
    const Image* img = Built(ImageName(layout), *layout, &skip);
    if (img == nullptr) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL() << "image not built";
    }
    layouts.push_back(layout);
    images.push_back(img);
  }
  Machine machine(images);
  ASSERT_NE(machine.backend, nullptr);
  RecordingSelectors view;
  RefreshDriveTable(view);

  std::vector<std::string> offered;
  PartInfo* lastActive = nullptr;
  int shift = 0;  // letters given to the disks before this one
  for (std::size_t k = 0; k < images.size(); ++k) {
    SCOPED_TRACE("disk " + std::to_string(k));
    const Image& img = *images[k];
    const Layout& layout = *layouts[k];
    const DiskInfo* disk = DiskTable[k];
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->Number, k);
    EXPECT_EQ(disk->SectorSize, img.sectorSize);
    EXPECT_EQ(1u << disk->SectorShift, img.sectorSize);

    const std::vector<PartInfo*> records = Records(disk);
    std::size_t r = 0;
    int letters = 0;
    for (std::size_t i = 0; i < layout.parts.size(); ++i) {
      const imagefix::TableRow& row = img.table[i];
      if (imagefix::IsExtendedType(row.type)) continue;
      const Part& part = layout.parts[i];
      SCOPED_TRACE(part.line);
      ASSERT_LT(r, records.size());
      const PartInfo& p = *records[r++];
      EXPECT_EQ(p.DiskNumber, k);
      EXPECT_EQ(p.StartSector, row.start);
      EXPECT_EQ(p.SectorCount, row.size);
      if (layout.label == "dos") {
        EXPECT_EQ(p.Type, row.type);
        EXPECT_EQ(p.Name, "");
      } else {
        EXPECT_EQ(p.Type, part.gptType) << row.typeGuid;
        EXPECT_EQ(p.Name, row.name);
      }
      EXPECT_EQ(p.ActiveMark, row.bootable ? '+' : '-');
      if (part.letter != 0) ++letters;
      if (part.tableLetter == '?') {
        EXPECT_EQ(p.Serial, 0u);
        EXPECT_EQ(p.Letter, '?');
        continue;
      }
      const char letter = static_cast<char>(part.tableLetter + shift);
      EXPECT_EQ(p.Serial, imagefix::Serial32(part));
      EXPECT_EQ(p.Letter, letter);
      offered.push_back({letter, ':'});
      if (p.ActiveMark == '+') lastActive = records[r - 1];
    }
    EXPECT_EQ(r, records.size()) << "the scan found more partitions than the tool";
    shift += letters;
  }
  EXPECT_EQ(DiskTable[images.size()], nullptr);

  EXPECT_EQ(view.entries[1], offered);
  EXPECT_EQ(view.entries[2], offered);
  ASSERT_NE(lastActive, nullptr);
  EXPECT_EQ(view.panel[1], lastActive);
  EXPECT_EQ(view.panel[2], lastActive);
  EXPECT_TRUE(machine.boxes.empty()) << machine.boxes.front();
  EXPECT_EQ(FindPartitionByLetter('C'), Records(DiskTable[0]).front());
}

INSTANTIATE_TEST_SUITE_P(Images, DriveTableConformance,
                         ::testing::Values(DiskCase{"Sectors512", {&Mbr512}}, DiskCase{"Sectors4096", {&Mbr4096}},
                                           DiskCase{"BothDisks", {&Mbr512, &Mbr4096}},
                                           DiskCase{"GptOneEntryArray", {&Gpt1}}, DiskCase{"GptFive", {&Gpt5}},
                                           DiskCase{"GptFiveSectors4096", {&Gpt5Sectors4096}},
                                           DiskCase{"Gpt128Entries", {&Gpt128}},
                                           DiskCase{"GptBesideMbr", {&Gpt5, &Mbr512, &Gpt1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DriveTableConformance, TruncatedImageKeepsWhatSurvived) {
  Image img;
  std::string skip;
  if (!imagefix::BuildTruncated(&img, &skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "image not built";
  }
  Machine machine({&img});
  ASSERT_NE(machine.backend, nullptr);
  RecordingSelectors view;
  RefreshDriveTable(view);
  ASSERT_NE(DiskTable[0], nullptr);
  // The second EBR lay past the cut: it reads as zeros, without a
  // signature, and the chain ends there without a message.
  const std::vector<PartInfo*> records = Records(DiskTable[0]);
  ASSERT_EQ(records.size(), 2u);
  const Layout& layout = imagefix::Truncated();
  for (std::size_t r = 0; r < records.size(); ++r) {
    const std::size_t i = r == 0 ? 0 : 2;  // the rows of the two records
    SCOPED_TRACE(layout.parts[i].line);
    EXPECT_EQ(records[r]->StartSector, img.table[i].start);
    EXPECT_EQ(records[r]->SectorCount, img.table[i].size);
    EXPECT_EQ(records[r]->Serial, imagefix::Serial32(layout.parts[i]));
    EXPECT_EQ(records[r]->Letter, layout.parts[i].tableLetter);
  }
  EXPECT_EQ(view.entries[1], (std::vector<std::string>{"C:", "D:"}));
  EXPECT_TRUE(machine.boxes.empty()) << machine.boxes.front();
}

// exFAT shares type 7 with NTFS: its boot sector ("EXFAT   " at 3) names it,
// its serial number lies at 100, and it gets a letter, as the FAT and NTFS
// partitions around it do.
TEST(DriveTableConformance, ExfatPartitionIsNamedAndGetsItsSerialAndLetter) {
  Layout layout;
  layout.bytes = 64ull << 20;
  layout.parts = {{"size=16M, type=6", imagefix::Fs::kFat16, 0x1234ABCD, 'C', 'C'},
                  {"size=16M, type=7", imagefix::Fs::kExfat, 0, 'D', 'D'},
                  {"size=16M, type=7", imagefix::Fs::kNtfs, 0x1122334455667788, 'E', 'E'}};
  std::string skip;
  const Image* img = Built("Exfat", layout, &skip);
  if (img == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "image not built";
  }
  Machine machine({img});
  ASSERT_NE(machine.backend, nullptr);
  RecordingSelectors view;
  RefreshDriveTable(view);
  ASSERT_NE(DiskTable[0], nullptr);
  const std::vector<PartInfo*> records = Records(DiskTable[0]);
  ASSERT_EQ(records.size(), 3u);

  const std::vector<std::uint8_t> serial = imagefix::FileBytes(img->path, img->table[1].start * 512 + 100, 4);
  ASSERT_EQ(serial.size(), 4u);
  const std::uint32_t expect = serial[0] | serial[1] << 8 | serial[2] << 16 | static_cast<std::uint32_t>(serial[3]) << 24;
  EXPECT_NE(expect, 0u);
  EXPECT_EQ(records[1]->Type, 7u);
  EXPECT_STREQ(records[1]->FsName, "exFAT ");
  EXPECT_EQ(records[1]->Serial, expect);
  EXPECT_EQ(records[1]->Letter, 'D');

  EXPECT_STREQ(records[0]->FsName, "FAT  ");
  EXPECT_EQ(records[0]->Letter, 'C');
  EXPECT_STREQ(records[2]->FsName, "NTFS  ");
  EXPECT_EQ(records[2]->Serial, 0x55667788u);
  EXPECT_EQ(records[2]->Letter, 'E');
  EXPECT_EQ(view.entries[1], (std::vector<std::string>{"C:", "D:", "E:"}));
  EXPECT_TRUE(machine.boxes.empty()) << machine.boxes.front();
}

// The 32-bit serial number of a blkid UUID, for each kind of volume: "ABCD-1234"
// of FAT and exFAT (high half first), the 16 hex digits of NTFS (their low
// half), an ext UUID's first eight hex digits; 0 for anything else.
std::uint32_t SerialOfUuid(const std::string& type, const std::string& uuid) {
  auto hex = [](const std::string& digits) -> std::uint32_t {
    if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return 0;
    return static_cast<std::uint32_t>(std::stoull(digits.substr(digits.size() > 8 ? digits.size() - 8 : 0), nullptr, 16));
  };
  if ((type == "vfat" || type == "exfat") && uuid.size() == 9 && uuid[4] == '-')
    return hex(uuid.substr(0, 4) + uuid.substr(5));
  if (type == "ntfs" && uuid.size() == 16) return hex(uuid);
  if ((type == "ext2" || type == "ext3" || type == "ext4") && uuid.size() == 36 && uuid[8] == '-')
    return hex(uuid.substr(0, 8));
  return 0;
}

// What blkid reads of length bytes at offset of image: TYPE and UUID.
struct Probed {
  std::string type, uuid;
};
Probed Blkid(const std::string& image, std::uint64_t offset, std::uint64_t length) {
  const testsupport::ChildResult r = testsupport::RunProgram(
      {"blkid", "-p", "-o", "export", "--offset", std::to_string(offset), "--size", std::to_string(length), image});
  Probed p;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("TYPE=", 0) == 0) p.type = line.substr(5);
    if (line.rfind("UUID=", 0) == 0) p.uuid = line.substr(5);
  }
  return p;
}

// The serial number of each kind of volume the drive table shows is the one
// blkid reads from its partition.
TEST(DriveTableConformance, SerialsAreThoseBlkidReads) {
  if (testsupport::FindTool("blkid").empty()) GTEST_SKIP() << "blkid is missing";
  Layout layout;
  layout.bytes = 160ull << 20;
  layout.parts = {{"size=16M, type=6", imagefix::Fs::kFat16, 0x1234ABCD, 'C', 'C'},
                  {"size=16M, type=7", imagefix::Fs::kExfat, 0, 'D', 'D'},
                  {"size=16M, type=7", imagefix::Fs::kNtfs, 0x1122334455667788, 'E', 'E'},
                  {"type=5", imagefix::Fs::kNone, 0, 0, 0},
                  {"size=16M, type=83", imagefix::Fs::kExt4, 0x0B5F1E0C, 'F', 'F'},
                  {"size=40M, type=c", imagefix::Fs::kFat32, 0xFA7320C0, 'G', 'G'}};
  std::string skip;
  const Image* img = Built("FiveKinds", layout, &skip);
  if (img == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "image not built";
  }
  Machine machine({img});
  ASSERT_NE(machine.backend, nullptr) << machine.error;
  machine.Scan();
  const std::vector<PartInfo*> records = Records(DiskTable[0]);
  ASSERT_EQ(records.size(), 5u);
  const std::size_t rows[] = {0, 1, 2, 4, 5};  // the layout's row of each record
  const char* const types[] = {"vfat", "exfat", "ntfs", "ext4", "vfat"};
  for (std::size_t r = 0; r < records.size(); ++r) {
    const PartInfo& p = *records[r];
    const Part& part = layout.parts[rows[r]];
    SCOPED_TRACE(part.line);
    EXPECT_EQ(p.Letter, part.letter);
    EXPECT_EQ(p.StartSector, img->table[rows[r]].start);
    const Probed blkid = Blkid(img->path, p.Range.offset, p.Range.length);
    EXPECT_EQ(blkid.type, types[r]);
    EXPECT_NE(p.Serial, 0u);
    EXPECT_EQ(p.Serial, SerialOfUuid(blkid.type, blkid.uuid)) << blkid.uuid;
    if (part.fs != imagefix::Fs::kExfat) EXPECT_EQ(p.Serial, imagefix::Serial32(part));
  }
  EXPECT_TRUE(machine.boxes.empty()) << machine.boxes.front();
}

}  // namespace

namespace {

// A copy of an image with damage done by a shell command on $IMG.
bool Damaged(const Image& from, const std::string& name, const std::string& command, Image* out) {
  *out = from;
  out->path = imagefix::WorkDir() + "/" + name + ".img";
  const std::string sh = "cp --sparse=always '" + from.path + "' '" + out->path + "' && IMG='" + out->path +
                         "' PATH=\"$PATH:/usr/sbin:/sbin\" sh -c '" + command + "'";
  return std::system(sh.c_str()) == 0;
}

// Damage to the GPT of the five-partition image, and what the scan reads then.
struct GptDamage {
  const char* name;
  const char* command;  // on $IMG; dd writes one byte or sector, sgdisk rewrites the MBR
  bool gptHolds;        // the records of the undamaged table; else the 0xEE record alone
};

void PrintTo(const GptDamage& d, std::ostream* os) { *os << d.name; }

class GptDamageConformance : public ::testing::TestWithParam<GptDamage> {};

TEST_P(GptDamageConformance, RecordsAsTheToolsReadThem) {
  std::string skip;
  const Image* img = Built("Gpt5", imagefix::Gpt5(), &skip);
  if (img == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "image not built";
  }
  if (std::string(GetParam().command).find("sgdisk") != std::string::npos &&
      std::system("PATH=\"$PATH:/usr/sbin:/sbin\" command -v sgdisk >/dev/null") != 0)
    GTEST_SKIP() << "sgdisk (gdisk) is missing";
  Image damaged;
  ASSERT_TRUE(Damaged(*img, GetParam().name, GetParam().command, &damaged));
  if (std::string(GetParam().name) == "HybridMbr") {
    // The tool's hybrid: the 0xEE entry beside MBR entries of partitions 1 and 3.
    const std::vector<std::uint8_t> mbr = imagefix::FileBytes(damaged.path, 446, 64);
    ASSERT_EQ(mbr.size(), 64u);
    int data = 0, protective = 0;
    for (int i = 0; i < 4; ++i) (mbr[16 * i + 4] == 0xEE ? protective : data) += mbr[16 * i + 4] != 0;
    EXPECT_EQ(protective, 1);
    EXPECT_EQ(data, 2);
  }
  Machine machine({&damaged});
  ASSERT_NE(machine.backend, nullptr);
  RecordingSelectors view;
  RefreshDriveTable(view);
  const std::vector<PartInfo*> records = Records(DiskTable[0]);
  if (!GetParam().gptHolds) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Type, 0xEEu);
    EXPECT_EQ(records[0]->StartSector, 1u);
  } else {
    ASSERT_EQ(records.size(), img->table.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(img->table[i].name);
      EXPECT_EQ(records[i]->StartSector, img->table[i].start);
      EXPECT_EQ(records[i]->SectorCount, img->table[i].size);
      EXPECT_EQ(records[i]->Name, img->table[i].name);
      EXPECT_EQ(records[i]->Letter, imagefix::Gpt5().parts[i].tableLetter);
    }
  }
  EXPECT_TRUE(machine.boxes.empty()) << machine.boxes.front();
}

// Byte 16 of LBA 1 is the primary header's CRC; LBA 2 holds the first entries
// of the primary array; the backup header is the image's last sector.
const GptDamage kGptDamage[] = {
    {"PrimaryHeaderCrc", "printf x | dd of=$IMG bs=1 seek=528 conv=notrunc status=none", true},
    {"PrimaryArrayCrc", "printf x | dd of=$IMG bs=1 seek=1100 conv=notrunc status=none", true},
    // Both CRCs zeroed whole: an "x" written over one byte left a header
    // intact in the runs where that byte of its CRC was already an "x".
    {"BothHeaders",
     "dd if=/dev/zero of=$IMG bs=1 seek=528 count=4 conv=notrunc status=none && "
     "dd if=/dev/zero of=$IMG bs=1 seek=$(($(stat -c %s $IMG) - 512 + 16)) count=4 conv=notrunc status=none",
     false},
    {"HybridMbr", "sgdisk -h 1:3 $IMG >/dev/null", true},
};

INSTANTIATE_TEST_SUITE_P(Images, GptDamageConformance, ::testing::ValuesIn(kGptDamage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
