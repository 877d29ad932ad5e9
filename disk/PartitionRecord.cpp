#include "disk/PartitionRecord.h"

#include <algorithm>

#include "disk/BootSerial.h"
#include "disk/DriveLetters.h"
#include "disk/FsNames.h"
#include "disk/PartitionTypes.h"
#include "volume/ReadAround.h"

namespace {

// Size in MB of 1,048,576 bytes: count * sectorSize >> 20, exact. The
// product is taken in two parts so that no 64-bit count can overflow it:
// (count >> 20) * sectorSize stays below 2^59, and the low 20 bits times a
// sector size of at most 2^15 below 2^35.
std::uint64_t SizeInMb(std::uint64_t count, std::uint32_t sectorSize) {
  constexpr std::uint64_t kLow = (std::uint64_t{1} << 20) - 1;
  return (count >> 20) * sectorSize + (((count & kLow) * sectorSize) >> 20);
}

// The partition's bytes, where the sector numbers fit 64 bits as bytes.
bool ByteSpan(std::uint64_t start, std::uint64_t count, std::uint32_t unit, std::uint64_t* offset,
              std::uint64_t* length) {
  if (unit == 0 || start > ~std::uint64_t{0} / unit || count > ~std::uint64_t{0} / unit) return false;
  *offset = start * unit;
  *length = count * unit;
  return true;
}

}  // namespace

SectorBuffer ReadPartitionBoot(DiskInfo* disk, std::uint64_t sector) {
  if (SeekDiskSector(disk, sector) == -1) return nullptr;
  return ReadDiskSector(disk);
}

std::span<const std::uint8_t> PartitionStart::Boot() const {
  return bytes != nullptr ? std::span<const std::uint8_t>(bytes.get(), sectorBytes) : std::span<const std::uint8_t>();
}

std::span<const std::uint8_t> PartitionStart::Bytes() const {
  return bytes != nullptr ? std::span<const std::uint8_t>(bytes.get(), size) : std::span<const std::uint8_t>();
}

PartitionStart ReadPartitionStart(DiskInfo* disk, std::uint64_t sector) {
  PartitionStart start;
  const std::uint32_t sectorBytes = disk->SectorSize;
  if (sectorBytes != 0 && sectorBytes < kProbeBytes) {
    // Whole sectors: sizes below 2,048 divide it.
    if (SeekDiskSector(disk, sector) == -1) return start;
    SectorBuffer bytes(new std::uint8_t[kProbeBytes]);
    const std::uint64_t offset = disk->Handle->Position();
    bool read = platform::ReadFile(disk->Handle, bytes.get(), kProbeBytes, nullptr);
    const std::uint32_t code = platform::LastError();
    // A bad sector costs only itself: the probes see zeros there and the
    // rest as it is (an ext superblock past a bad boot block); a first sector
    // that fails is still reported. A refused size (sectors larger than
    // probed) and a read that did not answer in time are not split: the
    // first sector alone is read then, below.
    AroundResult around;
    if (!read && code != platform::kErrorInvalidParameter && code != platform::kErrorTimeout &&
        ReadAround(*disk->Handle, offset, bytes.get(), kProbeBytes, sectorBytes, &around)) {
      if (!around.bad.empty() && around.bad.front().offset < offset + sectorBytes)
        ShowSystemError(nullptr, around.code);
      read = true;
    }
    if (read) {
      start.bytes = std::move(bytes);
      start.size = kProbeBytes;
      start.sectorBytes = sectorBytes;
      return start;
    }
    // Nothing of it reads: the first sector alone, which reports it.
  }
  start.bytes = ReadPartitionBoot(disk, sector);
  if (start.bytes != nullptr) start.size = start.sectorBytes = disk->SectorSize;
  return start;
}

PartInfo* NewPartition(DiskInfo* disk, std::uint32_t sectorSize, std::uint8_t type, std::uint8_t bootIndicator,
                       std::uint64_t start, std::uint64_t count, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> boot = bytes.first(std::min<std::size_t>(bytes.size(), sectorSize));
  const VolumeIdentity identity = bytes.empty() ? VolumeIdentity{} : ProbeVolume(bytes, type);
  // What no reader knows keeps the name of its type and the serial where
  // its type keeps one.
  const char* fsName = identity.fsName != nullptr ? identity.fsName : FsNameOf(type);
  const std::uint32_t serial = identity.Known() ? identity.serial : BootSerialOf(boot, PartitionKindOf(type));

  auto* p = new PartInfo{};
  p->DiskNumber = disk->Number;
  p->ActiveMark = bootIndicator != 0 ? '+' : '-';
  p->StartSector = start;
  p->SectorCount = count;
  p->Type = type;
  p->FsName = fsName;
  p->Serial = serial;
  p->ReaderRow = identity.reader;
  p->SizeMb = SizeInMb(count, sectorSize);
  p->SizeGb = p->SizeMb >> 10;

  // Where the system has these very bytes mounted; a backend that cannot
  // tell by place is asked by serial number, as a drive's volume tells it.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  if (ByteSpan(start, count, sectorSize, &offset, &length))
    p->Range = RangeOfDisk(disk->Handle, offset, length, sectorSize);
  if (platform::Installed() && p->Range.open) {
    platform::Platform& system = platform::Current();
    platform::MountedDrive mount;
    if (system.MountedFrom(disk->Number, offset, length, &mount)) {
      p->MountRoot = mount.root;
      p->MountPoint = mount.mountPoint;
    } else if (!system.TellsMountsByPlace() && serial != 0) {
      const char letter = LetterBySerial(serial);
      if (letter != 0) p->MountRoot = {letter, ':'};
    }
  }
  return p;
}
