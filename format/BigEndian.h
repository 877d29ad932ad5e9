// Big-endian loads from a byte view (the fields of qcow, qcow2 and VHD), with
// the rule of the little-endian ones: a field that does not lie wholly inside
// the view reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/LittleEndian.h"

namespace be {

using Bytes = le::Bytes;

inline std::uint32_t U32(Bytes b, std::size_t offset) {
  if (!le::Fits(b, offset, 4)) return 0;
  return (static_cast<std::uint32_t>(b[offset]) << 24) | (static_cast<std::uint32_t>(b[offset + 1]) << 16) |
         (static_cast<std::uint32_t>(b[offset + 2]) << 8) | b[offset + 3];
}

inline std::uint64_t U64(Bytes b, std::size_t offset) {
  if (!le::Fits(b, offset, 8)) return 0;
  return (static_cast<std::uint64_t>(U32(b, offset)) << 32) | U32(b, offset + 4);
}

}  // namespace be
