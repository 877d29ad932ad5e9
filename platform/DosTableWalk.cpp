#include "platform/DosTableWalk.h"

#include <array>
#include <cstddef>
#include <span>
#include <unordered_set>

namespace platform {
namespace {

// Little-endian loads over a byte view that read 0 past its end, as the disk
// layer's (disk/LittleEndian.h, which lies above this layer).
using Bytes = std::span<const std::uint8_t>;
bool Fits(Bytes b, std::size_t offset, std::size_t width) { return offset <= b.size() && b.size() - offset >= width; }
std::uint32_t Le(Bytes b, std::size_t offset, std::size_t width) {
  if (!Fits(b, offset, width)) return 0;
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[offset + i];
  return v;
}

// MBR / EBR sector layout; only the first 512 bytes of a sector are examined.
constexpr std::size_t kTableBytes = 512;
constexpr std::size_t kPartitionEntries = 446;  // four entries of 16 bytes
constexpr std::size_t kPartitionEntryBytes = 16;
constexpr std::size_t kPartitionEntryCount = 4;
constexpr std::size_t kBootSignatureAt = 510;
constexpr std::uint16_t kBootSignature = 0xAA55;

// Fields of one partition entry, from the entry's start.
constexpr std::size_t kPartitionType = 4;
constexpr std::size_t kFirstSector = 8;
constexpr std::size_t kSectorCount = 12;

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
               std::array<RawEntry, kPartitionEntryCount>* entries) {
  std::array<std::uint8_t, kTableBytes> bytes{};
  const std::uint64_t at = sector * sectorSize;  // below 2^33 * 2^15: no overflow
  if (at >= image.Size() || image.Size() - at < kTableBytes) return false;
  std::uint32_t code = 0;
  if (image.ReadAt(at, bytes.data(), bytes.size(), &code) != static_cast<std::int64_t>(bytes.size())) return false;
  const Bytes view(bytes);
  if (Le(view, kBootSignatureAt, 2) != kBootSignature) return false;
  for (std::size_t i = 0; i < kPartitionEntryCount; ++i) {
    const std::size_t e = kPartitionEntries + kPartitionEntryBytes * i;
    (*entries)[i] = {static_cast<std::uint8_t>(Le(view, e + kPartitionType, 1)), Le(view, e + kFirstSector, 4),
                     Le(view, e + kSectorCount, 4)};
  }
  return true;
}

}  // namespace

DosTableWalk WalkDosTable(ByteSource& image, std::uint32_t sectorSize, std::uint32_t maxLinks) {
  DosTableWalk walk;
  std::array<RawEntry, kPartitionEntryCount> mbr{};
  if (!ReadTable(image, 0, sectorSize, &mbr)) return walk;
  walk.signed_ = true;

  std::vector<DosEntry> logicals;
  int nextLogical = kFirstLogicalNumber;
  for (std::size_t slot = 0; slot < kPartitionEntryCount; ++slot) {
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
      std::array<RawEntry, kPartitionEntryCount> table{};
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
