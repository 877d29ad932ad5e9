// In-memory disks and a recording pair of drive selectors for the partition
// scan tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "panels/Refresh.h"
#include "platform/FakePlatform.h"
#include "tests/support/SparseSource.h"

namespace fixture {

// One partition entry of an MBR or EBR.
struct Entry {
  std::uint8_t boot;  // boot indicator
  std::uint8_t type;
  std::uint32_t first;  // first sector as stored (relative)
  std::uint32_t count;
};

// Writes MBR/EBR sectors and boot sector fields of a disk. The disk's bytes
// are sparse, so that tables can sit at sector 20,971,520 without 10 GiB of
// memory.
class DiskBuilder {
 public:
  explicit DiskBuilder(std::uint32_t sectorSize = 512);
  // An MBR or EBR at sector: entries in slots 0, 1, ... and the 0xAA55 signature.
  DiskBuilder& Table(std::uint32_t sector, const std::vector<Entry>& entries);
  // Bytes at an offset of a sector's first 512 bytes.
  DiskBuilder& Bytes(std::uint32_t sector, std::size_t offset, const std::vector<std::uint8_t>& bytes);
  // A 32-bit little-endian value at an offset of a sector.
  DiskBuilder& Le32(std::uint32_t sector, std::size_t offset, std::uint32_t value);
  // A volume's bytes (as far as its size) from a sector on.
  DiskBuilder& Volume(std::uint32_t sector, const testsupport::SparseSource& volume);
  platform::FakeMedium Medium() const;
  std::uint32_t SectorSize() const { return sectorSize_; }

 private:
  std::uint32_t sectorSize_;
  std::shared_ptr<testsupport::SparseSource> source_;
};

// The two drive selectors and the two panels, as the refresh leaves them,
// with every call in order ("clear 1", "append 2 C:", "panel 1").
class RecordingSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int selector) override;
  void AppendEntry(int selector, const std::string& text) override;
  void SetPanelPartition(int panel, PartInfo* partition) override;

  std::vector<std::string> calls;
  std::vector<std::string> entries[3];  // by selector 1, 2
  PartInfo* panel[3] = {};              // by panel 1, 2
};

// A machine of fake disks and drives with the drive table reset around it.
class Machine {
 public:
  Machine() { ResetDriveTable(); }
  ~Machine() { ResetDriveTable(); }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  platform::FakePlatform& fake() { return session_.fake; }
  const std::vector<platform::FakeSession::Box>& boxes() const { return session_.boxes; }
  std::vector<std::string> BoxTexts() const;

  Machine& AddDisk(const DiskBuilder& disk) { return AddDisk(disk.Medium()); }
  Machine& AddDisk(platform::FakeMedium medium);
  // A mounted drive with a volume serial number.
  Machine& Mount(char letter, std::uint32_t serial, std::uint32_t type = platform::kDriveFixed);

  void Refresh() { RefreshDriveTable(view); }
  // Opens disk 0 into DiskTable[0] and returns what ScanPartitions returned.
  std::int32_t ScanDisk0();

  // The records of disk n's list, in order.
  std::vector<PartInfo*> Partitions(std::size_t n) const;
  // The 512-byte sector numbers of every device read, in order.
  std::vector<std::uint64_t> ReadSectors() const;

  RecordingSelectors view;

 private:
  platform::FakeSession session_;
};

// StartSector of each record, and the Letter of each as a string ('\0' as '0').
std::vector<std::uint32_t> StartSectors(const std::vector<PartInfo*>& parts);
std::string Letters(const std::vector<PartInfo*>& parts);

}  // namespace fixture
