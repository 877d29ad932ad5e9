// The partition scan of an arbitrary disk image: the input is disk 0, read
// through the whole refresh (MBR, EBR chain, boot sector serials, drive
// letters, the selectors' entries).
//
// So that letters get matched, the fake mounts drives whose serial numbers
// come from the image itself: the 32-bit values at the serial offsets of the
// FAT12/16 (39), FAT32 (67) and NTFS (72) boot sectors, taken from every
// sector that carries the 0xAA55 signature, in sector order, become the
// serials of drives C: to Y:. Some of them are made CD-ROM drives or drives
// whose serial query fails, and A:, B: and Z: get serials too, which the scan
// must never match.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "panels/Refresh.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::uint32_t U32At(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

class Selectors final : public DriveSelectors {
 public:
  void ClearEntries(int selector) override { entries[selector & 1].clear(); }
  void AppendEntry(int selector, const std::string& text) override {
    if (text.size() != 2 || text[1] != ':') std::abort();
    entries[selector & 1].push_back(text);
  }
  void SetPanelPartition(int, PartInfo* partition) override {
    if (partition == nullptr || partition->ActiveMark != '+') std::abort();
  }
  std::vector<std::string> entries[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Session session;
  platform::FakePlatform& fake = session.Fake();

  // Serials of the mounted drives, read from the image's signed sectors.
  std::vector<std::uint32_t> serials;
  for (std::size_t at = 0; at + 512 <= size && serials.size() < 23; at += 512) {
    const std::uint8_t* s = data + at;
    if (s[510] != 0x55 || s[511] != 0xAA) continue;
    for (std::size_t offset : {39u, 67u, 72u}) {
      std::uint32_t serial = U32At(s + offset);
      if (serial != 0 && serials.size() < 23) serials.push_back(serial);
    }
  }
  for (std::size_t i = 0; i < serials.size(); ++i) {
    platform::FakeDrive drive;
    drive.serial = serials[i];
    if (serials[i] % 13 == 0) drive.type = platform::kDriveCdrom;
    if (serials[i] % 17 == 0) drive.serial.reset();  // the query fails
    fake.drives[static_cast<char>('C' + i)] = drive;
  }
  if (!serials.empty()) {
    for (char never : {'A', 'B', 'Z'}) {
      platform::FakeDrive drive;
      drive.serial = serials.front();
      fake.drives[never] = drive;
    }
  }

  fake.disks.push_back(platform::FakePlatform::Memory(std::vector<std::uint8_t>(data, data + size),
                                                      fuzz::SectorSizeFor(size)));

  Selectors view;
  RefreshDriveTable(view);
  if (DiskTable[0] == nullptr || DiskTable[1] != nullptr) std::abort();
  if (view.entries[0] != view.entries[1]) std::abort();
  for (PartInfo* p = DiskTable[0]->Partitions; p != nullptr; p = p->Next) {
    bool letter = p->Letter == '?' || p->Letter == 0 || (p->Letter >= 'C' && p->Letter <= 'Y');
    if (!letter || p->SizeGb != p->SizeMb >> 10 || p->FsName == nullptr) std::abort();
    if ((p->Letter == '?') != (p->Serial == 0)) std::abort();
    if (FindPartitionByLetter(p->Letter) == nullptr) std::abort();
  }
  ResetDriveTable();
  return 0;
}
