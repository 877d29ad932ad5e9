#include "readers/Readers.h"

#include <algorithm>
#include <string_view>

#include "exfat/ExfatProbe.h"
#include "exfat/ExfatVolumeReader.h"
#include "ext/ExtProbe.h"
#include "ext/ExtVolumeReader.h"
#include "fat/FatProbe.h"
#include "fat/FatVolumeReader.h"
#include "format/LittleEndian.h"
#include "ntfs/NtfsProbe.h"
#include "ntfs/NtfsVolumeReader.h"
#include "platform/SectorSize.h"
#include "readers/SystemReader.h"

namespace {

constexpr std::size_t kOemName = 3;

bool OemNameIs(std::span<const std::uint8_t> boot, std::string_view name) {
  if (!le::Fits(boot, kOemName, name.size())) return false;
  return std::equal(name.begin(), name.end(), boot.begin() + kOemName);
}

// NTFS, named by its type where that is NTFS's (7 and 0x17 are "NTFS  ").
bool ProbeNtfs(std::span<const std::uint8_t> boot, std::uint8_t type, VolumeIdentity* out) {
  if (!ntfs::IsNtfsBoot(boot)) return false;
  out->fsName = type == 0x07 || type == 0x17 ? nullptr : "NTFS  ";
  out->serial = ntfs::NtfsSerial(boot);
  out->sectorSize = ntfs::NtfsSectorSize(boot);
  out->mbrType = 0x07;
  out->namedAtBoot = true;
  return true;
}

// A BitLocker volume, type 7 as NTFS, "-FVE-FS-" at 3: its contents are
// encrypted, so nothing reads it; it is named so and keeps no serial.
bool ProbeBitLocker(std::span<const std::uint8_t> boot, std::uint8_t /*type*/, VolumeIdentity* out) {
  if (!OemNameIs(boot, "-FVE-FS-")) return false;
  out->fsName = "BitLkr";  // six characters, as NTFS and FAT32 are
  out->serial = 0;
  const std::uint32_t bytes = le::U16(boot, 11);
  out->sectorSize = platform::IsSectorSize(bytes) ? bytes : 0;
  out->mbrType = 0x07;
  out->namedAtBoot = true;
  return true;
}

struct Row {
  const char* name;
  bool (*probe)(std::span<const std::uint8_t> bytes, std::uint8_t type, VolumeIdentity* out);
  // Null: the volume is known by name, but nothing reads it.
  std::unique_ptr<VolumeReader> (*make)(const ByteRange& range);
};

// Every row is asked; the order only tells the rows apart in ReaderRow.
constexpr Row kRows[] = {
    {"FAT", ProbeFat, MakeFatReader},
    {"exFAT", ProbeExfat, MakeExfatReader},
    {"ext", ProbeExt, MakeExtReader},
    {"NTFS", ProbeNtfs, MakeNtfsReader},
    {"BitLocker", ProbeBitLocker, nullptr},
};
constexpr int kRowCount = static_cast<int>(std::size(kRows));

struct Installer {
  Installer() { InstallReaders(); }
} installer;

}  // namespace

void InstallReaders() { SetVolumeProber(IdentifyVolume); }

VolumeIdentity IdentifyVolume(std::span<const std::uint8_t> bytes, std::uint8_t type) {
  VolumeIdentity found;
  int claims = 0;
  for (int i = 0; i < kRowCount; ++i) {  // bound: the table's rows
    VolumeIdentity id;
    if (!kRows[i].probe(bytes, type, &id)) continue;
    ++claims;
    id.known = true;
    id.reader = kRows[i].make != nullptr ? i : -1;
    found = id;
  }
  // Two readers that both claim the bytes: which is right cannot be told.
  if (claims > 1) return VolumeIdentity{};
  return found;
}

const char* ReaderName(int row) { return row >= 0 && row < kRowCount ? kRows[row].name : ""; }

ByteRange RangeOf(const PartInfo& p) {
  ByteRange r = p.Range;
  r.letter = p.Letter;
  return r;
}

VolumeReader* ReaderOf(PartInfo* partition) {
  if (partition == nullptr) return nullptr;
  if (partition->Reader == nullptr) {
    const int row = partition->ReaderRow;
    if (row >= 0 && row < kRowCount && kRows[row].make != nullptr) {
      partition->Reader = kRows[row].make(RangeOf(*partition));
    } else if (partition->MountRoot.size() == 2) {
      partition->Reader = MakeSystemReader(partition->MountRoot[0], partition->Letter);
    } else {
      // Nothing reads the bytes: the FAT reader's open says why they are not
      // FAT, as good an answer as any.
      partition->Reader = MakeFatReader(RangeOf(*partition));
    }
  }
  return partition->Reader.get();
}
