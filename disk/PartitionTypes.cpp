#include "disk/PartitionTypes.h"

#include <algorithm>
#include <array>

namespace {

// Boot sector fields holding the volume serial number.
constexpr SerialField kNtfsVolumeSerial = {72, 8};  // 64-bit; the low 4 bytes are the serial
constexpr SerialField kFat32VolumeId = {67, 4};     // BS_VolID of FAT32
constexpr SerialField kFatVolumeId = {39, 4};       // BS_VolID of FAT12/16
constexpr SerialField kExfatVolumeSerial = {100, 4};  // VolumeSerialNumber of exFAT
constexpr SerialField kNoSerial = {0, 0};

constexpr PartitionKind kUnknown = {&FsNames::Unknown, kNoSerial, ListedBy::kFatReader};

struct Row {
  std::uint8_t type;
  PartitionKind kind;
};

// The FAT12/16 types: every byte of FatTypeList, its closing 0 included (an
// empty entry never reaches a lookup).
constexpr PartitionKind kFat = {&FsNames::Fat, kFatVolumeId, ListedBy::kFatReader};

// exFAT shares type 7 with NTFS and is found under FAT32's and Linux's types
// too; only its boot sector tells it apart. The exFAT reader lists it.
constexpr PartitionKind kExfat = {&FsNames::Exfat, kExfatVolumeSerial, ListedBy::kExfatReader};

// A BitLocker volume, type 7 as NTFS: its contents are encrypted, so it
// keeps no serial the program reads (hence no letter) and nothing lists it.
constexpr PartitionKind kBitLocker = {&FsNames::BitLocker, kNoSerial, ListedBy::kSystem};

// Every other type byte not listed here is of kind kUnknown.
constexpr Row kRows[] = {
    {kTypeNtfs, {&FsNames::Ntfs, kNtfsVolumeSerial, ListedBy::kSystem}},
    {kTypeHiddenNtfs, {&FsNames::Ntfs, kNoSerial, ListedBy::kSystem}},
    {kTypeFat32Chs, {&FsNames::Fat32, kFat32VolumeId, ListedBy::kFatReader}},
    {kTypeFat32Lba, {&FsNames::Fat32, kFat32VolumeId, ListedBy::kFatReader}},
    {kTypeExt2, {&FsNames::Ext2, kNoSerial, ListedBy::kFatReader}},
    {kTypeExt3, {&FsNames::Ext3, kNoSerial, ListedBy::kFatReader}},
};

constexpr std::array<PartitionKind, 256> MakeKinds() {
  std::array<PartitionKind, 256> kinds{};
  for (PartitionKind& k : kinds) k = kUnknown;
  for (std::uint8_t t : FatTypeList) kinds[t] = kFat;
  for (const Row& r : kRows) kinds[r.type] = r.kind;
  return kinds;
}

constexpr std::array<PartitionKind, 256> kKinds = MakeKinds();

// A GUID from its text form ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B") into
// its on-disk bytes: the first three groups are stored little-endian.
constexpr GptTypeGuid Guid(const char (&text)[37]) {
  auto hex = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  std::array<std::uint8_t, 16> bytes{};  // in text order
  for (std::size_t i = 0, n = 0; i < 36; ++i) {
    if (text[i] == '-') continue;
    bytes[n / 2] = static_cast<std::uint8_t>(bytes[n / 2] << 4 | hex(text[i]));
    ++n;
  }
  return {bytes[3], bytes[2], bytes[1], bytes[0], bytes[5], bytes[4], bytes[7], bytes[6],
          bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]};
}

constexpr GptTypeGuid kGuidLinuxData = Guid("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
constexpr GptTypeGuid kGuidLinuxSwap = Guid("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
constexpr GptTypeGuid kGuidLinuxLvm = Guid("E6D6D379-F507-44C2-A23C-238F2A3DF928");
constexpr GptTypeGuid kGuidLinuxRaid = Guid("A19D880F-05FC-4D3B-A006-743F0F84911E");
constexpr GptTypeGuid kGuidEfiSystem = Guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

// One row: a boot sector content (kOther: any), a type GUID (null: any).
struct GptRow {
  BootContent content;
  const GptTypeGuid* guid;
  std::uint8_t type;
};

// The first row that matches wins: the boot sector before the type GUID, so
// that an EFI system partition formatted FAT32 is listed as FAT32.
constexpr GptRow kGptRows[] = {
    {BootContent::kFat12Or16, nullptr, kTypeFat16Lba},
    {BootContent::kFat32, nullptr, kTypeFat32Lba},
    {BootContent::kNtfs, nullptr, kTypeNtfs},
    {BootContent::kExfat, nullptr, kTypeNtfs},  // exFAT's MBR type is NTFS's
    {BootContent::kBitLocker, nullptr, kTypeNtfs},  // and BitLocker's
    {BootContent::kOther, &kGuidLinuxData, kTypeLinux},
    {BootContent::kOther, &kGuidLinuxSwap, kTypeLinuxSwap},
    {BootContent::kOther, &kGuidLinuxLvm, kTypeLinuxLvm},
    {BootContent::kOther, &kGuidLinuxRaid, kTypeLinuxRaid},
    {BootContent::kOther, &kGuidEfiSystem, kTypeEfiSystem},  // an EFI system partition that is not FAT
};
constexpr std::uint8_t kGptOther = kTypeGptProtective;

}  // namespace

const PartitionKind& PartitionKindOf(std::uint8_t type, BootContent content) {
  if (content == BootContent::kExfat) return kExfat;
  if (type == kTypeNtfs && content == BootContent::kBitLocker) return kBitLocker;
  return PartitionKindOf(type);
}

const PartitionKind& PartitionKindOf(std::uint8_t type) { return kKinds[type]; }

std::uint8_t MbrTypeOfGpt(BootContent content, std::span<const std::uint8_t, 16> typeGuid) {
  for (const GptRow& row : kGptRows) {
    if (row.content != BootContent::kOther && row.content != content) continue;
    if (row.guid != nullptr && !std::equal(row.guid->begin(), row.guid->end(), typeGuid.begin())) continue;
    return row.type;
  }
  return kGptOther;
}
