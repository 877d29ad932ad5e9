/*
 * Passes the bytes from the superblock on to the decoder and maps the resulting kind to a volume
 * identity, leaving the output untouched on failure.
 */
#include "ext/ExtProbe.h"

#include "ext/ExtSuperblock.h"

namespace {
constexpr std::uint8_t kTypeLinux = 0x83;
}

bool ProbeExt(std::span<const std::uint8_t> bytes, std::uint8_t /*type*/, VolumeIdentity* out) {
  // At least 1024 + 120 = 1144 bytes; a shorter range could put subspan's offset past its end,
  // which is undefined.
  if (bytes.size() < kExtSuperblockOffset + kExtSuperblockFieldBytes) return false;
  const ExtSuperblock sb = ExtSuperblockOf(bytes.subspan(kExtSuperblockOffset));
  switch (sb.kind) {
    case ExtKind::kNone: return false;
    case ExtKind::kExt4: out->fsName = "ext4  "; break;
    case ExtKind::kExt3: out->fsName = "ext3  "; break;
    case ExtKind::kExt2: out->fsName = "ext2  "; break;
  }
  out->serial = sb.serial;
  out->sectorSize = 0;
  out->mbrType = kTypeLinux;
  out->namedAtBoot = false;
  return true;
}
