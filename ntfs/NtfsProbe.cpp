#include "ntfs/NtfsProbe.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "format/LittleEndian.h"

namespace ntfs {
namespace {

// Boot sector fields, by their offsets in the volume's first sector.
constexpr std::size_t kOemId = 3;               // 8 bytes
constexpr std::size_t kBytesPerSector = 11;     // 2 bytes
constexpr std::size_t kSectorsPerCluster = 13;  // 1 byte
constexpr std::size_t kMftCluster = 48;         // 8 bytes
constexpr std::size_t kClustersPerRecord = 64;  // 1 byte, signed
constexpr std::size_t kVolumeSerial = 72;       // 8 bytes; the low 4 are the serial shown
constexpr std::string_view kNtfsOem = "NTFS    ";

// The sector sizes a volume may have (platform::IsSectorSize: the probe
// depends on nothing beyond format/).
constexpr std::uint32_t kMinSectorSize = 512;
constexpr std::uint32_t kMaxSectorSize = 32768;

constexpr std::uint64_t kMaxClusterBytes = std::uint64_t{2} << 20;
constexpr std::uint64_t kMinRecordBytes = 512;  // one block of the update sequence
constexpr std::uint64_t kMaxRecordBytes = 65536;

constexpr bool PowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool IsNtfsBoot(std::span<const std::uint8_t> boot) {
  if (!le::Fits(boot, kOemId, kNtfsOem.size())) return false;
  return std::equal(kNtfsOem.begin(), kNtfsOem.end(), boot.begin() + kOemId);
}

std::uint32_t NtfsSerial(std::span<const std::uint8_t> boot) {
  // All 8 bytes of the field, as the drive table reads it (disk/BootSerial.cpp).
  if (!le::Fits(boot, kVolumeSerial, 8)) return 0;
  return le::U32(boot, kVolumeSerial);
}

std::uint32_t NtfsSectorSize(std::span<const std::uint8_t> boot) {
  const std::uint32_t bytes = le::U16(boot, kBytesPerSector);  // 0 for a view too short
  return bytes >= kMinSectorSize && bytes <= kMaxSectorSize && PowerOfTwo(bytes) ? bytes : 0;
}

bool MftPlaceOf(std::span<const std::uint8_t> boot, MftPlace* out) {
  const std::uint64_t sector = NtfsSectorSize(boot);
  if (sector == 0) return false;
  // Above 128 the field is the negated power of two (clusters of 64 KiB and more).
  const std::uint8_t perCluster = le::U8(boot, kSectorsPerCluster);
  std::uint64_t sectors = perCluster;
  if (perCluster > 128) {
    const unsigned shift = 256u - perCluster;
    if (shift > 31) return false;
    sectors = std::uint64_t{1} << shift;
  }
  if (!PowerOfTwo(sectors)) return false;  // also 0
  const std::uint64_t cluster = sector * sectors;  // both below 2^32: no overflow
  if (cluster > kMaxClusterBytes) return false;
  // A positive count is clusters per record; a negative one the record's
  // bytes as a power of two (records smaller than a cluster).
  const auto perRecord = static_cast<std::int8_t>(le::U8(boot, kClustersPerRecord));
  std::uint64_t record = 0;
  if (perRecord > 0) {
    record = static_cast<std::uint64_t>(perRecord) * cluster;
  } else {
    const unsigned shift = static_cast<unsigned>(-perRecord);
    if (shift == 0 || shift > 31) return false;  // 0 names no size
    record = std::uint64_t{1} << shift;
  }
  if (!PowerOfTwo(record) || record < kMinRecordBytes || record > kMaxRecordBytes) return false;
  const std::uint64_t lcn = le::U64(boot, kMftCluster);
  if (lcn > ~std::uint64_t{0} / cluster) return false;
  out->offset = lcn * cluster;
  out->recordBytes = static_cast<std::uint32_t>(record);
  return true;
}

}  // namespace ntfs
