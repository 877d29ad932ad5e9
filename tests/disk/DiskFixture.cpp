/*
 * Builds in-memory disks byte by byte and runs the drive table code over them. DiskBuilder's
 * writers turn a sector and an offset into a position in one sparse source, and Medium hands that
 * source out as a device. Machine collects such media and mounted drives in its fake session; a
 * refresh or ScanDisk0 then fills the global DiskTable, which Partitions reads back for
 * StartSectors and Letters. Add disks and drives before scanning, and use the returned record
 * pointers before the table is reset.
 */
#include "tests/disk/DiskFixture.h"

#include "disk/PartitionTable.h"

namespace fixture {

namespace {
constexpr std::uint64_t kDiskBytes = std::uint64_t{1} << 45;  // room for any 32-bit sector of 4,096 bytes
constexpr std::size_t kEntriesAt = 446;
constexpr std::size_t kEntryBytes = 16;
}  // namespace

DiskBuilder::DiskBuilder(std::uint32_t sectorSize)
    : sectorSize_(sectorSize), source_(std::make_shared<testsupport::SparseSource>(kDiskBytes)) {}

DiskBuilder& DiskBuilder::Bytes(std::uint32_t sector, std::size_t offset, const std::vector<std::uint8_t>& bytes) {
  source_->Write(std::uint64_t{sector} * sectorSize_ + offset, bytes);
  return *this;
}

DiskBuilder& DiskBuilder::Volume(std::uint32_t sector, const testsupport::SparseSource& volume) {
  volume.CopyInto(*source_, std::uint64_t{sector} * sectorSize_);
  return *this;
}

DiskBuilder& DiskBuilder::Le32(std::uint32_t sector, std::size_t offset, std::uint32_t v) {
  return Bytes(sector, offset,
               {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 24)});
}

DiskBuilder& DiskBuilder::Table(std::uint32_t sector, const std::vector<Entry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // Slots start at 446, 462, 478 and 494, so four entries end exactly at 510, where the
    // signature goes; a fifth would collide with it.
    const std::size_t at = kEntriesAt + kEntryBytes * i;
    Bytes(sector, at, {e.boot});
    Bytes(sector, at + 4, {e.type});
    Le32(sector, at + 8, e.first);
    Le32(sector, at + 12, e.count);
  }
  return Bytes(sector, 510, {0x55, 0xAA});
}

platform::FakeMedium DiskBuilder::Medium() const {
  platform::FakeMedium m;
  // The medium shares the builder's source instead of copying it, so bytes written through the
  // builder afterwards show up in this medium too.
  m.source = source_;
  m.sectorSize = sectorSize_;
  return m;
}

void RecordingSelectors::ClearEntries(int selector) {
  calls.push_back("clear " + std::to_string(selector));
  entries[selector].clear();
}

void RecordingSelectors::AppendEntry(int selector, const std::string& text) {
  calls.push_back("append " + std::to_string(selector) + " " + text);
  entries[selector].push_back(text);
}

void RecordingSelectors::SetPanelPartition(int p, PartInfo* partition) {
  calls.push_back("panel " + std::to_string(p));
  panel[p] = partition;
}

std::vector<std::string> Machine::BoxTexts() const {
  std::vector<std::string> texts;
  for (const auto& b : session_.boxes) texts.push_back(b.text);
  return texts;
}

Machine& Machine::AddDisk(platform::FakeMedium medium) {
  fake().disks.push_back(std::move(medium));
  return *this;
}

Machine& Machine::Mount(char letter, std::uint32_t serial, std::uint32_t type) {
  platform::FakeDrive d;
  d.type = type;
  d.serial = serial;
  // Mounting a letter again replaces its earlier drive.
  fake().drives[letter] = d;
  return *this;
}

std::int32_t Machine::ScanDisk0() {
  auto* disk = new DiskInfo{};
  disk->Handle = platform::CreateFileA("\\\\.\\PHYSICALDRIVE0");
  DiskTable[0] = disk;  // freed by ResetDriveTable
  return ScanPartitions(disk, &disk->Partitions);
}

std::vector<PartInfo*> Machine::Partitions(std::size_t n) const {
  std::vector<PartInfo*> parts;
  // A disk that was not opened gives an empty list, the same as a disk without partitions.
  if (DiskTable[n] == nullptr) return parts;
  for (PartInfo* p = DiskTable[n]->Partitions; p != nullptr; p = p->Next) parts.push_back(p);
  return parts;
}

std::vector<std::uint64_t> Machine::ReadSectors() const {
  std::vector<std::uint64_t> sectors;
  // The divisor stays 512 whatever the medium's sector size: a read at byte 4096 counts as sector
  // 8 even on a disk with 4,096-byte sectors.
  for (const auto& r : session_.fake.reads) sectors.push_back(r.position / 512);
  return sectors;
}

std::vector<std::uint32_t> StartSectors(const std::vector<PartInfo*>& parts) {
  std::vector<std::uint32_t> starts;
  for (const PartInfo* p : parts) starts.push_back(p->StartSector);
  return starts;
}

std::string Letters(const std::vector<PartInfo*>& parts) {
  std::string letters;
  // Mapping the zero letter to a printable one lets tests compare with a plain literal such as
  // "CD?0".
  for (const PartInfo* p : parts) letters += p->Letter == 0 ? '0' : p->Letter;
  return letters;
}

}  // namespace fixture
