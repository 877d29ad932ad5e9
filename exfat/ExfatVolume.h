// An open exFAT volume: the record the raw exFAT reader works on.
//
// The reader opens a volume raw, checks its main boot region once, finds the
// allocation bitmap and the up-case table among the root directory's entries,
// and then reads directories and files cluster run by cluster run, decoding
// their entry sets itself. It never writes to a volume.
//
// Damage on the volume is a result, never a crash: a boot region that makes no
// sense fails the open, an entry set that fails its checks is passed over.
// A failing disk costs only what it cannot give: the volume's structures are
// read around the sectors that fail (VolumeAccess.h), a directory keeps what
// it read before a chain broke or looped and names the rest, a FAT sector
// that fails leaves its own entries unknown and ends only the chains that
// need them, and the format's default up-case table stands in for one that
// cannot be read.
//
// The operations are declared beside the code that implements them:
// BootSector.h, VolumeAccess.h, FatTable.h, Chain.h, UpCase.h, Bitmap.h,
// EntrySet.h, Name.h, PathLookup.h and FileRuns.h; ExfatReader.h includes
// them all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "volume/ReadAround.h"

namespace exfat {

inline constexpr std::uint32_t kFirstCluster = 2;

// Where the data of a file, a directory or a system stream lies: its first
// cluster and its length, contiguous from there when NoFatChain is set, else
// along the FAT.
struct Stream {
  std::uint32_t FirstCluster = 0;
  std::uint64_t DataLength = 0;       // bytes
  std::uint64_t ValidDataLength = 0;  // bytes written; the rest reads as zeros
  bool NoFatChain = false;
};

// Clusters first .. first + count - 1.
struct Run {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// A range of the volume's structures that could not be read, and how it
// failed (exfat/VolumeAccess.h).
struct KnownUnreadable {
  UnreadableRange range;
  std::uint32_t code = 0;
};

// The free count over the allocation bitmap, made in steps (exfat/Bitmap.h).
struct FreeCountState {
  std::vector<Run> Runs;        // the clusters of the bitmap's first ClusterCount bits
  std::size_t RunIndex = 0;     // the run the next step reads
  std::uint64_t InRun = 0;      // bytes of that run already counted
  std::uint64_t BitsLeft = 0;   // bits still to count
  std::uint64_t Clear = 0;      // clear bits counted so far
  bool Done = false;
};

// The clusters the deleted entries seen so far would be read from
// (exfat/Deleted.h): who claims which, so that two deleted entries whose
// clusters meet are both told a guess, however far apart they were listed.
struct ClaimOwner {
  std::string Path;       // the entry as it was listed: \OLD\B.TXT
  std::string Note;       // which others claim its clusters too; empty while none does
  unsigned Clashes = 0;
  bool Recorded = true;   // false: the record was full, its clusters are not kept
};
struct ClaimedPiece {
  std::uint32_t End = 0;  // one past the piece's last cluster
  std::uint32_t Owner = 0;
};
struct Claims {
  std::map<std::uint64_t, std::uint32_t> ByEntry;  // the entry's place (ClaimKey) -> Owners
  std::vector<ClaimOwner> Owners;
  std::map<std::uint32_t, ClaimedPiece> Pieces;    // by first cluster; pieces never overlap
};

}  // namespace exfat

struct ExfatVolume {
  char Letter = 0;
  platform::Handle Handle = nullptr;    // the raw volume, owned
  std::uint32_t DeviceSectorBytes = 0;  // as the system reports it for the drive

  // From the boot sector, checked once at open (exfat/BootSector.h).
  std::uint32_t SectorShift = 0;        // BytesPerSectorShift, 9..12
  std::uint32_t ClusterShift = 0;       // bytes per cluster as a shift: sector + sectors-per-cluster shifts, at most 25
  std::uint32_t BytesPerSector = 0;
  std::uint32_t ClusterBytes = 0;
  std::uint64_t VolumeLength = 0;       // sectors
  std::uint64_t FatStart = 0;           // first sector of the FAT in use
  std::uint64_t OtherFatStart = 0;      // first sector of the other FAT (TexFAT, NumberOfFats 2); 0 when none
  std::uint32_t FatLength = 0;          // sectors of one FAT
  std::uint32_t HeapOffset = 0;         // first sector of cluster 2
  std::uint32_t ClusterCount = 0;       // clusters of the heap: valid numbers are 2 .. ClusterCount + 1
  std::uint32_t RootCluster = 0;
  std::uint32_t Serial = 0;

  // Found among the root directory's entries at open.
  exfat::Stream Bitmap;
  exfat::Stream UpCaseStream;
  std::vector<char16_t> UpCase;         // 65,536 units: the upper case of every unit
  // Why the volume's own table does not stand (it cannot be read or fails
  // its checksum) and the default table of the format stands in; empty when
  // the volume's table is used.
  std::string UpCaseNote;

  // The root directory, read at open.
  std::unique_ptr<std::uint8_t[]> Root;
  std::uint64_t RootBytes = 0;
  std::string RootDamage;               // what of the root could not be read; empty when whole

  // Clear bits of the bitmap over ClusterCount, and as MB; set when the free
  // count is done (FreeCount.Done).
  std::uint64_t FreeClusters = 0;
  double FreeMb = 0;
  exfat::FreeCountState FreeCount;

  // One block of the FAT, read when an entry outside it is asked for
  // (exfat/FatTable.h).
  std::vector<std::uint8_t> FatBlock;
  std::uint64_t FatBlockFirst = ~std::uint64_t{0};  // first entry the block holds; none yet
  AroundResult FatBlockRead;            // the block's sectors that could not be read (zeros in FatBlock)

  // The ranges of the volume's structures that failed, not read again
  // (exfat/VolumeAccess.h).
  std::vector<exfat::KnownUnreadable> KnownUnreadable;

  // The clusters of the deleted entries listed so far (exfat/Deleted.h).
  exfat::Claims Claims;

  ExfatVolume() = default;
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;
  ~ExfatVolume() { platform::CloseHandle(Handle); }
};
