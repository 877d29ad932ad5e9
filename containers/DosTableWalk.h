// A bounded walk of the DOS partition table (MBR and EBR chains) of an image,
// made before libblkid is given the image. libblkid follows an EBR chain to
// its end and checks each new partition against every one it holds, so a
// chain of 65,536 links keeps it busy for minutes; the image backend hands it
// only tables whose chains this walk sees end within a bound.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/SectorDevice.h"

namespace platform {

// EBRs one chain may have for libblkid to be given the table: as many as the
// drive table's own scan reads (kMaxExtendedBootRecords). With at most four
// partitions an EBR, libblkid then checks a few thousand partitions at most.
inline constexpr std::uint32_t kMaxBlkidChainLinks = 1024;

// One entry of the table as libblkid numbers it: primaries 1 to 4 by their
// slot, logical partitions from 5 in chain order.
struct DosEntry {
  int number = 0;
  std::uint64_t firstSector = 0;  // absolute, in the image's sectors
  std::uint64_t sectors = 0;
  bool extended = false;          // a container of logical partitions (types 5, 0x0F, 0x85)
};

struct DosTableWalk {
  bool signed_ = false;         // sector 0 ends in 0xAA55
  bool chainsEnded = true;      // every chain ended within maxLinks EBRs
  std::vector<DosEntry> entries;  // the MBR's entries, then the chains' data partitions
};

// Walks the table of image (size bytes, sectors of sectorSize bytes) the way
// libblkid follows it: in the MBR every entry with a type and a size; in an
// EBR its data entries (a data entry counts from the EBR's own sector) and
// its first extended entry with a size as the link (counting from the start
// of the MBR's extended partition; a link of 0 ends the chain). A chain ends
// at an EBR past the end of the image, without 0xAA55, without a link, or
// already read; after maxLinks EBRs the walk gives up and chainsEnded is false.
DosTableWalk WalkDosTable(ByteSource& image, std::uint32_t sectorSize, std::uint32_t maxLinks);

}  // namespace platform
