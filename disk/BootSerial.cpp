#include "disk/BootSerial.h"

#include <algorithm>
#include <cstddef>

#include "disk/LittleEndian.h"
#include "disk/PartitionTypes.h"
#include "disk/RawAccess.h"

std::int32_t ReadBootSerial(DiskInfo* disk, std::uint64_t sector, std::span<std::uint8_t, 8> buffer,
                            std::uint8_t type, const char** fsName) {
  if (SeekDiskSector(disk, sector) == -1) return 0;
  SectorBuffer boot = ReadDiskSector(disk);
  if (boot == nullptr) return 0;
  // The buffer holds SectorSize bytes, at least 512; every field lies in the first 104.
  std::span<const std::uint8_t> bytes(boot.get(), disk->SectorSize);
  // Only type 7 is told by its content (exFAT or NTFS).
  const BootContent content = type == kTypeNtfs ? BootContentOf(bytes) : BootContent::kOther;
  const PartitionKind& kind = PartitionKindOf(type, content);
  if (fsName != nullptr) *fsName = FsNameTable.*(kind.name);
  const SerialField f = kind.serial;
  if (f.bytes == 0 || !le::Fits(bytes, f.offset, f.bytes)) return 0;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(f.offset), f.bytes, buffer.begin());
  return 1;
}
