// Little-endian loads from a byte view. A field that does not lie wholly
// inside the view reads as 0, so a short buffer is damage, never an overrun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace le {

using Bytes = std::span<const std::uint8_t>;

inline bool Fits(Bytes b, std::size_t offset, std::size_t width) {
  return offset <= b.size() && b.size() - offset >= width;
}

inline std::uint8_t U8(Bytes b, std::size_t offset) { return Fits(b, offset, 1) ? b[offset] : 0; }

inline std::uint16_t U16(Bytes b, std::size_t offset) {
  if (!Fits(b, offset, 2)) return 0;
  return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
}

inline std::uint32_t U32(Bytes b, std::size_t offset) {
  if (!Fits(b, offset, 4)) return 0;
  return static_cast<std::uint32_t>(b[offset]) | (static_cast<std::uint32_t>(b[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(b[offset + 2]) << 16) | (static_cast<std::uint32_t>(b[offset + 3]) << 24);
}

inline std::uint64_t U64(Bytes b, std::size_t offset) {
  if (!Fits(b, offset, 8)) return 0;
  return static_cast<std::uint64_t>(U32(b, offset)) | (static_cast<std::uint64_t>(U32(b, offset + 4)) << 32);
}

}  // namespace le
