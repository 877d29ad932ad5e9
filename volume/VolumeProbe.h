// What the readers say of the first bytes of a byte range: whether one of
// them takes the volume there, and what it is called and numbered by. The
// partition scan asks this of every partition, and of a disk without a
// partition table, through the one prober the readers' table installs
// (readers/Readers.h); the scan itself knows no file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct VolumeIdentity {
  // The row of the readers' table that takes the volume; -1 when none does,
  // or when two rows claim the same bytes (refused: which one is right cannot
  // be told).
  int reader = -1;
  // The name shown for the volume, trailing blanks included; null when the
  // name of the partition type is shown.
  const char* fsName = nullptr;
  std::uint32_t serial = 0;      // the volume's serial number; 0 when it keeps none
  std::uint32_t sectorSize = 0;  // the bytes per sector its own fields give; 0 when they give none
  // The type byte an MBR entry of the volume carries (a disk formatted whole,
  // a GPT partition); 0 when the bytes tell none.
  std::uint8_t mbrType = 0;
  // The file system names itself at byte 3, where an MBR keeps boot code
  // (NTFS, exFAT, BitLocker): its sector 0 is never read as a partition table.
  bool namedAtBoot = false;
  // A row of the table claims the bytes, whether or not its reader reads
  // them (BitLocker is known by name, read by nothing).
  bool known = false;
  bool Known() const { return known; }
};

// The bytes a probe is given: the range's first 2,048 bytes (the first
// sector where sectors are larger), enough for a boot sector and an ext
// superblock 1,024 bytes in. Fewer where the range or the read is shorter.
inline constexpr std::size_t kProbeBytes = 2048;

// type: the partition's MBR type byte, 0 for a disk without a table.
using VolumeProber = VolumeIdentity (*)(std::span<const std::uint8_t> bytes, std::uint8_t type);

// Installs the prober; until one is, nothing is known of any volume.
void SetVolumeProber(VolumeProber prober);
VolumeIdentity ProbeVolume(std::span<const std::uint8_t> bytes, std::uint8_t type);
