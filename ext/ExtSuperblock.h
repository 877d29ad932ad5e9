// What an ext2/ext3/ext4 superblock tells the readers' probe: which of the three
// names the volume gets, and the serial number shown for it. The superblock
// lies 1,024 bytes into the partition, so it is no part
// of a 512-byte first sector; its fields read here lie in its first 120 bytes.
#pragma once

#include <cstdint>
#include <span>

inline constexpr std::uint64_t kExtSuperblockOffset = 1024;
inline constexpr std::size_t kExtSuperblockFieldBytes = 120;

enum class ExtKind : std::uint8_t {
  kNone,  // no ext superblock (no 0xEF53 magic, or too short)
  kExt2,  // neither a journal nor any of the features below
  kExt3,  // a journal
  kExt4,  // extents, 64-bit block numbers or flexible block groups
};

struct ExtSuperblock {
  ExtKind kind = ExtKind::kNone;
  // The first 32 bits of the volume's UUID as written ("1b4e28ba-..." gives
  // 0x1B4E28BA), as the system's volume queries give them for ext volumes.
  std::uint32_t serial = 0;
};

// superblock: the bytes from the superblock's start (kExtSuperblockFieldBytes
// at least; fewer give kNone).
ExtSuperblock ExtSuperblockOf(std::span<const std::uint8_t> superblock);
