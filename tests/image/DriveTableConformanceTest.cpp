// The partition scan over the image backend, against two independent readers
// of the same images: every record of the drive table carries the start,
// length, type and boot indicator that the partitioning tool reads back, and
// every FAT or NTFS partition the letter and serial number that libblkid's
// view of the image gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "disk/DriveTable.h"
#include "panels/Refresh.h"
#include "platform/ImagePlatform.h"
#include "tests/image/ImageFixture.h"

namespace {

using imagefix::Image;
using imagefix::Layout;
using imagefix::Part;

class RecordingSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int selector) override { entries[selector].clear(); }
  void AppendEntry(int selector, const std::string& text) override { entries[selector].push_back(text); }
  void SetPanelPartition(int panel, PartInfo* partition) override { this->panel[panel] = partition; }
  std::vector<std::string> entries[3];  // by selector 1, 2
  PartInfo* panel[3] = {};              // by panel 1, 2
};

// The backend installed over images, the drive table reset around it and
// every error box recorded.
class Machine {
 public:
  explicit Machine(const std::vector<const Image*>& images) {
    std::vector<platform::ImageSpec> specs;
    for (const Image* i : images) specs.push_back({i->path, i->sectorSize});
    std::string error;
    backend = platform::ImagePlatform::Open(specs, &error);
    EXPECT_NE(backend, nullptr) << error;
    ResetDriveTable();
    if (backend) platform::Install(backend.get());
    platform::SetMessageSink([this](const std::string&, const std::string& text) { boxes.push_back(text); });
  }
  ~Machine() {
    ResetDriveTable();
    platform::SetMessageSink(nullptr);
    platform::Install(nullptr);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  std::unique_ptr<platform::ImagePlatform> backend;
  std::vector<std::string> boxes;
};

std::vector<PartInfo*> Records(const DiskInfo* disk) {
  std::vector<PartInfo*> out;
  for (PartInfo* p = disk->Partitions; p != nullptr; p = p->Next) out.push_back(p);
  return out;
}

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

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DriveTableConformance : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DriveTableConformance, RecordsMatchTheToolsReading) {
  std::vector<const Layout*> layouts;
  std::vector<const Image*> images;
  for (const auto& make : GetParam().disks) {
    const Layout* layout = make();
    std::string skip;
    const Image* img = Built(layout == &imagefix::Mbr512() ? "Sectors512" : "Sectors4096", *layout, &skip);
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
      EXPECT_EQ(p.Type, row.type);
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
                                           DiskCase{"BothDisks", {&Mbr512, &Mbr4096}}),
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

}  // namespace
