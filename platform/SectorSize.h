// The sector sizes a disk or volume may have: the powers of two from 512 to
// 32,768 bytes. Smaller sectors do not exist on disks with MBR tables, and no
// device reports larger ones.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t kMinSectorSize = 512;
inline constexpr std::uint32_t kMaxSectorSize = 32768;

inline constexpr bool IsSectorSize(std::uint32_t bytes) {
  return bytes >= kMinSectorSize && bytes <= kMaxSectorSize && (bytes & (bytes - 1)) == 0;
}

// log2 of a sector size: the position of its highest set bit (9 for 512,
// 12 for 4,096); 0 for 0 and 1.
inline constexpr std::int32_t SectorShiftOf(std::uint32_t bytes) {
  std::int32_t n = 0;
  while (bytes > 1) {  // bound: 31 halvings
    bytes >>= 1;
    ++n;
  }
  return n;
}

}  // namespace platform
