#include "exfat/BootSector.h"

#include <cstring>
#include <string>
#include <vector>

#include "format/LittleEndian.h"
#include "format/MbrLayout.h"
#include "disk/RawAccess.h"
#include "exfat/Bitmap.h"
#include "exfat/Chain.h"
#include "exfat/EntrySet.h"
#include "exfat/UpCase.h"
#include "exfat/VolumeAccess.h"
#include "platform/SectorSize.h"
#include "volume/HeldFile.h"

namespace exfat {
namespace {

// Boot sector fields, by their offsets in sector 0.
constexpr std::size_t kFileSystemName = 3;
constexpr std::size_t kMustBeZero = 11;
constexpr std::size_t kMustBeZeroBytes = 53;
constexpr std::size_t kVolumeLength = 72;
constexpr std::size_t kFatOffset = 80;
constexpr std::size_t kFatLength = 84;
constexpr std::size_t kClusterHeapOffset = 88;
constexpr std::size_t kClusterCount = 92;
constexpr std::size_t kFirstClusterOfRootDirectory = 96;
constexpr std::size_t kVolumeSerialNumber = 100;
constexpr std::size_t kVolumeFlags = 106;
constexpr std::size_t kBytesPerSectorShift = 108;
constexpr std::size_t kSectorsPerClusterShift = 109;
constexpr std::size_t kNumberOfFats = 110;
constexpr std::size_t kPercentInUse = 112;

constexpr char kName[] = "EXFAT   ";
constexpr std::uint32_t kMinSectorShift = 9;
constexpr std::uint32_t kMaxSectorShift = 12;
constexpr std::uint32_t kMaxClusterShift = 25;            // 32 MiB
constexpr std::uint32_t kMinFatOffset = 24;               // after the main and backup boot regions
constexpr std::uint32_t kMaxClusterCount = 0xFFFFFFF5;    // the cluster numbers below the marks
constexpr std::uint16_t kActiveFatFlag = 0x0001;

// What the reader takes from a boot sector, in CPU order.
struct BootSector {
  std::uint64_t volumeLength = 0;
  std::uint32_t fatOffset = 0;
  std::uint32_t fatLength = 0;
  std::uint32_t heapOffset = 0;
  std::uint32_t clusterCount = 0;
  std::uint32_t rootCluster = 0;
  std::uint32_t serial = 0;
  std::uint16_t volumeFlags = 0;
  std::uint32_t sectorShift = 0;
  std::uint32_t clusterShift = 0;  // sectors per cluster, as a shift
  std::uint8_t fatCount = 0;
};

BootSector Decode(le::Bytes b) {
  BootSector boot;
  boot.volumeLength = le::U64(b, kVolumeLength);
  boot.fatOffset = le::U32(b, kFatOffset);
  boot.fatLength = le::U32(b, kFatLength);
  boot.heapOffset = le::U32(b, kClusterHeapOffset);
  boot.clusterCount = le::U32(b, kClusterCount);
  boot.rootCluster = le::U32(b, kFirstClusterOfRootDirectory);
  boot.serial = le::U32(b, kVolumeSerialNumber);
  boot.volumeFlags = le::U16(b, kVolumeFlags);
  boot.sectorShift = le::U8(b, kBytesPerSectorShift);
  boot.clusterShift = le::U8(b, kSectorsPerClusterShift);
  boot.fatCount = le::U8(b, kNumberOfFats);
  return boot;
}

// False when the values make no sense as a volume of deviceBytes bytes
// (Device::kUnknownSize when the system cannot tell). Every region must lie
// in order inside the volume, the volume inside the device, and the FAT must
// hold an entry for every cluster of the heap.
bool Check(const BootSector& boot, std::uint64_t deviceBytes) {
  if (boot.sectorShift < kMinSectorShift || boot.sectorShift > kMaxSectorShift) return false;
  if (boot.clusterShift > kMaxClusterShift - boot.sectorShift) return false;
  if (boot.fatCount != 1 && boot.fatCount != 2) return false;
  // Sector counts are taken in 64 bits; none can overflow there.
  if (boot.volumeLength == 0 || boot.volumeLength > (~std::uint64_t{0} >> boot.sectorShift)) return false;
  if (deviceBytes != platform::Device::kUnknownSize && (boot.volumeLength << boot.sectorShift) > deviceBytes)
    return false;
  if (boot.fatOffset < kMinFatOffset || boot.fatLength == 0) return false;
  const std::uint64_t fatsEnd = boot.fatOffset + std::uint64_t{boot.fatLength} * boot.fatCount;
  if (boot.heapOffset < fatsEnd || boot.heapOffset >= boot.volumeLength) return false;
  if (boot.clusterCount == 0 || boot.clusterCount > kMaxClusterCount) return false;
  if (boot.clusterCount > (boot.volumeLength - boot.heapOffset) >> boot.clusterShift) return false;
  if ((std::uint64_t{boot.clusterCount} + kFirstCluster) * 4 > std::uint64_t{boot.fatLength} << boot.sectorShift)
    return false;
  if (boot.rootCluster < kFirstCluster || boot.rootCluster - kFirstCluster >= boot.clusterCount) return false;
  return true;
}

// The main boot region starts at sector 0, its backup at sector 12; each is
// twelve sectors, the last of them the checksum sector.
constexpr std::uint32_t kMainRegion = 0;
constexpr std::uint32_t kBackupRegion = 12;
constexpr std::uint32_t kRegionSectors = kChecksumSector + 1;

enum class Region { kGood, kChecksumWrong, kUnreadable, kNonsense };

// The boot region from sector at, in sectors of 2^shift bytes: its checksum
// sector checked against sectors 0..10, then its boot sector decoded and
// checked against the device (an exFAT name, the signature, the bytes that
// must be zero, the same sector size, Check). Reads whole sectors through
// the volume's handle; nothing is written.
Region ReadBootRegion(ExfatVolume* volume, std::uint32_t shift, std::uint32_t at, BootSector* out,
                      std::string* why) {
  const std::size_t sector = std::size_t{1} << shift;
  std::vector<std::uint8_t> region(sector * kRegionSectors);
  volume->SectorShift = shift;  // ReadBytes takes whole sectors of this size
  auto nonsense = [why](const char* text) {
    *why = text;
    return Region::kNonsense;
  };
  AroundResult read;
  ReadAroundBytes(volume, std::uint64_t{at} << shift, region.data(), region.size(), &read);
  if (!read.Whole() || read.delivered < region.size()) {
    *why = "the exFAT boot region cannot be read";
    if (!read.Whole()) *why += " (" + DescribeUnreadable(read) + ")";
    return Region::kUnreadable;
  }
  const std::uint32_t sum = BootChecksum(region, static_cast<std::uint32_t>(sector));
  le::Bytes checksums = std::span(region).subspan(sector * kChecksumSector);
  for (std::size_t i = 0; i < checksums.size(); i += 4) {  // bound: one sector of 32-bit values
    if (le::U32(checksums, i) != sum) {
      *why = "exFAT boot region checksum does not match";
      return Region::kChecksumWrong;
    }
  }
  le::Bytes first = std::span(region).first(sector);
  if (!IsExfatBootSector(first) || !mbr::HasSignature(first)) return nonsense("not an exFAT boot sector");
  // The 53 bytes after the name are zero on every exFAT volume (they keep FAT
  // drivers from taking it for theirs).
  for (std::size_t i = 0; i < kMustBeZeroBytes; ++i)  // bound: 53 bytes
    if (first[kMustBeZero + i] != 0) return nonsense("exFAT boot sector: the bytes after the name are not zero");
  const BootSector boot = Decode(first);
  if (boot.sectorShift != shift || !Check(boot, volume->Handle->Size()))
    return nonsense("the exFAT boot sector's geometry makes no sense");
  *out = boot;
  return Region::kGood;
}

}  // namespace

bool IsExfatBootSector(std::span<const std::uint8_t> sector) {
  return le::Fits(sector, kFileSystemName, 8) && std::memcmp(sector.data() + kFileSystemName, kName, 8) == 0;
}

std::uint32_t BootChecksum(std::span<const std::uint8_t> region, std::uint32_t bytesPerSector) {
  std::uint32_t sum = 0;
  const std::size_t bytes = std::size_t{bytesPerSector} * kChecksumSector;
  for (std::size_t i = 0; i < bytes && i < region.size(); ++i) {  // bound: the eleven sectors
    if (i == kVolumeFlags || i == kVolumeFlags + 1 || i == kPercentInUse) continue;
    sum = ((sum & 1) != 0 ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  return sum;
}

}  // namespace exfat

ExfatVolume* OpenExfatVolume(const ByteRange& range, std::string* why) {
  using namespace exfat;
  auto fail = [why](const char* text) -> ExfatVolume* {
    if (why != nullptr) *why = text;
    return nullptr;
  };
  auto volume = std::make_unique<ExfatVolume>();
  volume->Letter = range.letter;
  volume->Handle = range.Open().release();
  if (volume->Handle == nullptr) {
    const std::uint32_t code = platform::LastError();
    ShowSystemError("# Error at CreateFile: ", code);
    if (why != nullptr) *why = "the volume does not open: " + platform::ErrorText(code);
    return nullptr;
  }
  // From here every failure releases the record, which closes the handle.
  volume->DeviceSectorBytes = range.sectorSize;
  if (!platform::IsSectorSize(volume->DeviceSectorBytes)) return fail("the device tells no usable sector size");

  // The fresh handle stands at sector 0; one device sector holds the fields.
  // Where it cannot be read, the backup boot sector (sector 12, of a size
  // the fields then tell) gives them.
  std::vector<std::uint8_t> first(volume->DeviceSectorBytes);
  if (!platform::ReadFile(volume->Handle, first.data(), volume->DeviceSectorBytes, nullptr)) {
    const std::uint32_t code = platform::LastError();
    bool found = false;
    // Bound: the four volume sector sizes, 512 to 4096 bytes.
    for (std::uint32_t shift = kMinSectorShift; shift <= kMaxSectorShift && !found; ++shift) {
      if ((1u << shift) < volume->DeviceSectorBytes) continue;
      found = platform::SetFilePointer(volume->Handle, std::uint64_t{kBackupRegion} << shift) &&
              platform::ReadFile(volume->Handle, first.data(), volume->DeviceSectorBytes, nullptr) &&
              IsExfatBootSector(first) && le::U8(first, kBytesPerSectorShift) == shift;
    }
    if (!found) {
      ShowSystemError("# Error at ReadFile: ", code);
      return fail(("the boot sector cannot be read: " + ErrorCodeText(code)).c_str());
    }
  }
  if (!IsExfatBootSector(first) || !mbr::HasSignature(first)) return fail("not an exFAT boot sector");
  const std::uint32_t shift = le::U8(first, kBytesPerSectorShift);
  if (shift < kMinSectorShift || shift > kMaxSectorShift) return fail("the exFAT boot sector's geometry makes no sense");
  // Every read is whole volume sectors, so they must be whole device sectors.
  if ((1u << shift) < volume->DeviceSectorBytes) return fail("the exFAT sector is smaller than the device's");
  // The main boot region; when its checksum does not hold (a sector of it
  // damaged, or written halfway), its backup, read as it stands: nothing is
  // written back. A main region whose checksum holds is taken or refused as
  // it is.
  BootSector boot;
  std::string reason;
  Region main = ReadBootRegion(volume.get(), shift, kMainRegion, &boot, &reason);
  if (main == Region::kChecksumWrong || main == Region::kUnreadable) {
    std::string backupReason;
    main = ReadBootRegion(volume.get(), shift, kBackupRegion, &boot, &backupReason);
    if (main != Region::kGood) reason += ", nor does its backup hold (" + backupReason + ")";
  }
  if (main != Region::kGood) return fail(reason.c_str());

  volume->SectorShift = boot.sectorShift;
  volume->ClusterShift = boot.sectorShift + boot.clusterShift;
  volume->BytesPerSector = 1u << boot.sectorShift;
  volume->ClusterBytes = 1u << volume->ClusterShift;
  volume->VolumeLength = boot.volumeLength;
  const std::uint32_t activeFat = boot.fatCount == 2 && (boot.volumeFlags & kActiveFatFlag) != 0 ? 1 : 0;
  volume->FatStart = boot.fatOffset + std::uint64_t{boot.fatLength} * activeFat;
  volume->FatLength = boot.fatLength;
  volume->HeapOffset = boot.heapOffset;
  volume->ClusterCount = boot.clusterCount;
  volume->RootCluster = boot.rootCluster;
  volume->Serial = boot.serial;

  if (boot.fatCount == 2) volume->OtherFatStart = boot.fatOffset + std::uint64_t{boot.fatLength} * (1 - activeFat);

  // The root is read as far as it can be: a FAT sector or a sector of its
  // own that cannot be read costs the entries it holds, not the volume.
  std::string rootDamage;
  volume->Root = ReadDirectory(volume.get(), nullptr, &volume->RootBytes, &rootDamage);
  if (volume->Root == nullptr) {
    reason = "the exFAT root folder cannot be read";
    if (!rootDamage.empty()) reason += ": " + rootDamage;
    return fail(reason.c_str());
  }
  volume->RootDamage = rootDamage;
  Stream bitmap, upCase;
  std::uint32_t upCaseChecksum = 0;
  const SystemEntries found = FindSystemEntries(std::span<const std::uint8_t>(volume->Root.get(), volume->RootBytes),
                                                activeFat, &bitmap, &upCase, &upCaseChecksum);
  // An entry that a lost sector of the root may have held is no damage of
  // the volume: the default table stands in for the up-case table, and the
  // free count takes the clusters as used.
  if ((!found.bitmap || !found.upCase) && rootDamage.empty())
    return fail("the exFAT root folder lacks a sound allocation bitmap or up-case table entry");
  std::string upCaseWhy;
  if (!found.upCase) {
    volume->UpCase = DefaultUpCase();
    volume->UpCaseNote = "the up-case table's entry cannot be read; names fold by the default table";
  } else {
    volume->UpCaseStream = upCase;
    if (!LoadUpCase(volume.get(), upCaseChecksum, &upCaseWhy))
      volume->UpCaseNote = "the up-case table " + upCaseWhy + "; names fold by the default table";
  }
  if (found.bitmap) {
    volume->Bitmap = bitmap;
    if (!PrepareFreeCount(volume.get())) return fail("the exFAT allocation bitmap cannot be followed");
  } else {
    volume->FreeCount = FreeCountState{};
    volume->FreeCount.BitsLeft = volume->ClusterCount;
  }
  return volume.release();
}
