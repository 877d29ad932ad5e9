// File attribute bits. The FAT attribute byte of a directory entry and the
// attribute word of a directory enumeration share their low bits, so one set
// of names serves the FAT decoder, the system listings and the panels.
#pragma once

#include <cstdint>

namespace attr {

inline constexpr std::uint32_t kReadOnly = 0x01;
inline constexpr std::uint32_t kHidden = 0x02;
inline constexpr std::uint32_t kSystem = 0x04;
inline constexpr std::uint32_t kVolumeLabel = 0x08;  // FAT: an entry of exactly 0x08 names the volume
inline constexpr std::uint32_t kDirectory = 0x10;
inline constexpr std::uint32_t kArchive = 0x20;
// FAT: an entry of exactly 0x0F (read-only, hidden, system, label) is a
// piece of a long name.
inline constexpr std::uint32_t kLongName = kReadOnly | kHidden | kSystem | kVolumeLabel;

// Attribute word of a directory enumeration only.
inline constexpr std::uint32_t kNormal = 0x80;
inline constexpr std::uint32_t kSparse = 0x200;
inline constexpr std::uint32_t kReparsePoint = 0x400;
inline constexpr std::uint32_t kCompressed = 0x800;

}  // namespace attr
