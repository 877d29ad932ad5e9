#include "disk/BootSerial.h"

#include <algorithm>
#include <cstddef>

#include "disk/FsNames.h"
#include "disk/LittleEndian.h"
#include "disk/RawAccess.h"

namespace {

// Boot sector fields holding the volume serial number.
constexpr std::size_t kNtfsVolumeSerial = 72;  // 64-bit
constexpr std::size_t kFat32VolumeId = 67;     // 32-bit, BS_VolID of FAT32
constexpr std::size_t kFatVolumeId = 39;       // 32-bit, BS_VolID of FAT12/16

struct SerialField {
  std::size_t offset;
  std::size_t bytes;  // 0: the type keeps no serial we know of
};

SerialField SerialFieldOf(std::uint8_t type) {
  if (type == 7) return {kNtfsVolumeSerial, 8};
  if (type == 11 || type == 12) return {kFat32VolumeId, 4};
  if (IsFatType(type)) return {kFatVolumeId, 4};
  return {0, 0};
}

}  // namespace

std::int32_t ReadBootSerial(DiskInfo* disk, std::uint32_t sector, std::span<std::uint8_t, 8> buffer,
                            std::uint8_t type) {
  if (SeekDiskSector(disk, sector) == -1) return 0;
  SectorBuffer boot = ReadDiskSector(disk);
  if (boot == nullptr) return 0;
  // The buffer holds SectorSize bytes, at least 512; every field lies in the first 80.
  std::span<const std::uint8_t> bytes(boot.get(), disk->SectorSize);
  SerialField f = SerialFieldOf(type);
  if (f.bytes == 0 || !le::Fits(bytes, f.offset, f.bytes)) return 0;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(f.offset), f.bytes, buffer.begin());
  return 1;
}
