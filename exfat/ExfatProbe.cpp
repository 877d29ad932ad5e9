#include "exfat/ExfatProbe.h"

#include "exfat/BootSector.h"
#include "format/LittleEndian.h"
#include "platform/SectorSize.h"

namespace {

constexpr std::size_t kVolumeSerialNumber = 100;
constexpr std::size_t kBytesPerSectorShift = 108;
constexpr std::uint8_t kTypeExfat = 0x07;  // exFAT's MBR type is NTFS's

}  // namespace

bool ProbeExfat(std::span<const std::uint8_t> boot, std::uint8_t /*type*/, VolumeIdentity* out) {
  if (!exfat::IsExfatBootSector(boot)) return false;
  out->fsName = "exFAT ";  // six characters, as NTFS, FAT32, ext2 and ext3 are
  out->serial = le::U32(boot, kVolumeSerialNumber);
  const std::uint8_t shift = le::U8(boot, kBytesPerSectorShift);
  out->sectorSize = shift <= 15 && platform::IsSectorSize(std::uint32_t{1} << shift) ? std::uint32_t{1} << shift : 0;
  out->mbrType = kTypeExfat;
  out->namedAtBoot = true;
  return true;
}
