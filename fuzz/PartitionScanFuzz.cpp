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
//
// A mutated GPT almost never keeps its CRC32s right, so most inputs would stop
// at the header check: when bit 0 of the first byte (MBR boot code, which the
// scan never reads) is set, the primary header's array CRC and header CRC are
// computed anew over the input before the scan, and the checks after the CRC
// see what the mutation did.
#include <zlib.h>

#include <algorithm>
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

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The primary GPT header at LBA 1 of image, its CRCs made right where its
// fields let them be computed within the image.
void SealPrimaryGpt(std::vector<std::uint8_t>& image, std::size_t sectorSize) {
  if (image.size() < 2 * sectorSize) return;
  std::uint8_t* h = image.data() + sectorSize;
  if (!std::equal(h, h + 8, "EFI PART")) return;
  const std::uint64_t arrayLba = U32At(h + 72) | static_cast<std::uint64_t>(U32At(h + 76)) << 32;
  const std::uint64_t arrayBytes = std::uint64_t{U32At(h + 80)} * U32At(h + 84);
  if (arrayLba < image.size() / sectorSize && arrayBytes <= image.size() - arrayLba * sectorSize)
    Put32(h + 88, static_cast<std::uint32_t>(
                      crc32(0, image.data() + arrayLba * sectorSize, static_cast<uInt>(arrayBytes))));
  const std::uint32_t headerSize = std::min<std::uint32_t>(U32At(h + 12), static_cast<std::uint32_t>(sectorSize));
  if (headerSize < 20) return;
  Put32(h + 16, 0);
  Put32(h + 16, static_cast<std::uint32_t>(crc32(0, h, headerSize)));
}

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

  std::vector<std::uint8_t> image(data, data + size);
  if (size > 0 && (data[0] & 1) != 0) SealPrimaryGpt(image, fuzz::SectorSizeFor(size));
  fake.disks.push_back(platform::FakePlatform::Memory(std::move(image), fuzz::SectorSizeFor(size)));

  Selectors view;
  RefreshDriveTable(view);
  if (DiskTable[0] == nullptr || DiskTable[1] != nullptr) std::abort();
  if (view.entries[0] != view.entries[1]) std::abort();
  char last = 0;  // the letters are given in list order, each once
  for (PartInfo* p = DiskTable[0]->Partitions; p != nullptr; p = p->Next) {
    const bool labelled = p->Letter >= 'C' && p->Letter <= 'Y';
    if (!labelled && p->Letter != '?' && p->Letter != 0) std::abort();
    if (p->SizeGb != p->SizeMb >> 10 || p->FsName == nullptr) std::abort();
    // A partition nothing reads is '?' exactly when it has no serial.
    if (!labelled && (p->Letter == '?') != (p->Serial == 0)) std::abort();
    if (labelled && p->Letter <= last) std::abort();
    if (labelled) last = p->Letter;
    if (FindPartitionByLetter(p->Letter) == nullptr) std::abort();
  }
  ResetDriveTable();
  return 0;
}
