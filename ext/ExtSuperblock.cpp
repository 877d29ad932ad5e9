#include "ext/ExtSuperblock.h"

#include "format/LittleEndian.h"

namespace {

// Superblock fields by their offsets from its start.
constexpr std::size_t kMagic = 0x38;           // u16
constexpr std::size_t kFeatureCompat = 0x5C;   // u32
constexpr std::size_t kFeatureIncompat = 0x60; // u32
constexpr std::size_t kUuid = 0x68;            // 16 bytes

constexpr std::uint16_t kExtMagic = 0xEF53;
constexpr std::uint32_t kCompatHasJournal = 0x0004;
constexpr std::uint32_t kIncompatExtents = 0x0040;
constexpr std::uint32_t kIncompat64Bit = 0x0080;
constexpr std::uint32_t kIncompatFlexBg = 0x0200;

}  // namespace

ExtSuperblock ExtSuperblockOf(std::span<const std::uint8_t> superblock) {
  ExtSuperblock sb;
  if (superblock.size() < kExtSuperblockFieldBytes || le::U16(superblock, kMagic) != kExtMagic) return sb;
  const std::uint32_t incompat = le::U32(superblock, kFeatureIncompat);
  if ((incompat & (kIncompatExtents | kIncompat64Bit | kIncompatFlexBg)) != 0)
    sb.kind = ExtKind::kExt4;
  else if ((le::U32(superblock, kFeatureCompat) & kCompatHasJournal) != 0)
    sb.kind = ExtKind::kExt3;
  else
    sb.kind = ExtKind::kExt2;
  // The UUID's bytes in the order it is written: the first four, big-endian.
  sb.serial = std::uint32_t{superblock[kUuid]} << 24 | std::uint32_t{superblock[kUuid + 1]} << 16 |
              std::uint32_t{superblock[kUuid + 2]} << 8 | superblock[kUuid + 3];
  return sb;
}
