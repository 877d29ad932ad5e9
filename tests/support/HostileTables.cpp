#include "tests/support/HostileTables.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace hostile {
namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kEntriesAt = 446;
constexpr std::size_t kEntryBytes = 16;
// Relative first sectors of the data entries past the end: 2^28 sectors
// (128 GiB) on, distinct for every entry of the chain.
constexpr std::uint32_t kFarAway = 1u << 28;

void Le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Entry(std::vector<std::uint8_t>& disk, std::uint32_t sector, int slot, std::uint8_t boot, std::uint8_t type,
           std::uint32_t first, std::uint32_t count) {
  std::uint8_t* e = disk.data() + std::size_t{sector} * kSector + kEntriesAt + kEntryBytes * slot;
  e[0] = boot;
  e[4] = type;
  Le32(e + 8, first);
  Le32(e + 12, count);
}

void Sign(std::vector<std::uint8_t>& disk, std::uint32_t sector) {
  disk[std::size_t{sector} * kSector + 510] = 0x55;
  disk[std::size_t{sector} * kSector + 511] = 0xAA;
}

}  // namespace

std::vector<std::uint8_t> EbrChainDisk(std::uint32_t links, DataEntries data, const std::vector<std::uint8_t>& primary) {
  // Four sectors after the last EBR, where its data entries inside the chain point.
  const std::uint32_t sectors = kChainStart + links + 4;
  std::vector<std::uint8_t> disk(std::size_t{sectors} * kSector, 0);
  std::copy_n(primary.begin(), std::min(primary.size(), std::size_t{kPrimarySectors} * kSector),
              disk.begin() + std::size_t{kPrimaryStart} * kSector);
  Entry(disk, 0, 0, 0x80, 0x06, kPrimaryStart, kPrimarySectors);
  Entry(disk, 0, 1, 0x00, 0x0F, kChainStart, links + 4);
  Sign(disk, 0);
  for (std::uint32_t k = 0; k < links; ++k) {
    const std::uint32_t ebr = kChainStart + k;
    for (int i = 0; i < 3; ++i) {
      if (data == DataEntries::kInsideTheChain)
        Entry(disk, ebr, i, 0, 0x83, 1 + static_cast<std::uint32_t>(i), 1);  // from the EBR's own sector
      else
        Entry(disk, ebr, i, 0, 0x06, kFarAway + 3 * k + static_cast<std::uint32_t>(i), 8);
    }
    // The link counts from the start of the extended partition.
    if (k + 1 < links) Entry(disk, ebr, 3, 0, 0x05, k + 1, 1);
    Sign(disk, ebr);
  }
  return disk;
}

bool WriteDiskFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace hostile
