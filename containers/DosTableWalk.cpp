#include "containers/DosTableWalk.h"

#include <array>
#include <cstddef>
#include <span>
#include <unordered_set>

#include "format/MbrLayout.h"

namespace platform {
namespace {

constexpr int kFirstLogicalNumber = 5;

struct RawEntry {
  std::uint8_t type;
  std::uint32_t first;
  std::uint32_t count;
};

// libblkid follows Linux here: 0x85 is the Linux extended partition.
bool IsExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The table sector at sector, or false when it lies past the end, cannot be
// read or lacks 0xAA55.
bool ReadTable(ByteSource& image, std::uint64_t sector, std::uint32_t sectorSize,
               std::array<RawEntry, mbr::kEntryCount>* entries) {
  std::array<std::uint8_t, mbr::kTableBytes> bytes{};
  const std::uint64_t at = sector * sectorSize;  // below 2^33 * 2^15: no overflow
  if (at >= image.Size() || image.Size() - at < mbr::kTableBytes) return false;
  std::uint32_t code = 0;
  if (image.ReadAt(at, bytes.data(), bytes.size(), &code) != static_cast<std::int64_t>(bytes.size())) return false;
  if (!mbr::HasSignature(bytes)) return false;
  for (std::size_t i = 0; i < mbr::kEntryCount; ++i) {
    const mbr::Entry e = mbr::EntryAt(bytes, i);
    (*entries)[i] = {e.type, e.firstSector, e.sectorCount};
  }
  return true;
}

}  // namespace

DosTableWalk WalkDosTable(ByteSource& image, std::uint32_t sectorSize, std::uint32_t maxLinks) {
  DosTableWalk walk;
  std::array<RawEntry, mbr::kEntryCount> mbr{};
  if (!ReadTable(image, 0, sectorSize, &mbr)) return walk;
  walk.signed_ = true;

  std::vector<DosEntry> logicals;
  int nextLogical = kFirstLogicalNumber;
  for (std::size_t slot = 0; slot < mbr::kEntryCount; ++slot) {
    const RawEntry& p = mbr[slot];
    if (p.type == 0 || p.count == 0) continue;
    walk.entries.push_back({static_cast<int>(slot) + 1, p.first, p.count, IsExtended(p.type)});
    if (!IsExtended(p.type) || p.first == 0) continue;

    // The chain of this extended partition. A data entry counts from its own
    // EBR; the link counts from the start of the extended partition.
    // Bound: maxLinks EBRs, and never one sector twice.
    const std::uint64_t base = p.first;
    std::uint64_t ebr = base;
    std::unordered_set<std::uint64_t> visited;
    for (std::uint32_t links = 0;; ++links) {
      if (links == maxLinks) {
        walk.chainsEnded = false;
        break;
      }
      std::array<RawEntry, mbr::kEntryCount> table{};
      if (!visited.insert(ebr).second || !ReadTable(image, ebr, sectorSize, &table)) break;
      for (const RawEntry& e : table)
        if (e.type != 0 && e.count != 0 && !IsExtended(e.type))
          logicals.push_back({nextLogical++, ebr + e.first, e.count, false});
      const RawEntry* link = nullptr;
      for (const RawEntry& e : table)
        if (e.count != 0 && IsExtended(e.type)) {
          link = &e;
          break;
        }
      if (link == nullptr || link->first == 0) break;
      ebr = base + link->first;
    }
  }
  walk.entries.insert(walk.entries.end(), logicals.begin(), logicals.end());
  return walk;
}

}  // namespace platform
