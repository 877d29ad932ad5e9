#include "disk/PartitionTypes.h"

#include <algorithm>
#include <array>

namespace {

// Boot sector fields holding the volume serial number.
constexpr SerialField kNtfsVolumeSerial = {72, 8};  // 64-bit; the low 4 bytes are the serial
constexpr SerialField kFat32VolumeId = {67, 4};     // BS_VolID of FAT32
constexpr SerialField kFatVolumeId = {39, 4};       // BS_VolID of FAT12/16
constexpr SerialField kNoSerial = {0, 0};

constexpr PartitionKind kUnknown = {&FsNames::Unknown, kNoSerial};

struct Row {
  std::uint8_t type;
  PartitionKind kind;
};

// The FAT12/16 types: every byte of FatTypeList, its closing 0 included (an
// empty entry never reaches a lookup).
constexpr PartitionKind kFat = {&FsNames::Fat, kFatVolumeId};

// Every other type byte not listed here is of kind kUnknown.
constexpr Row kRows[] = {
    {kTypeNtfs, {&FsNames::Ntfs, kNtfsVolumeSerial}},
    {kTypeHiddenNtfs, {&FsNames::Ntfs, kNoSerial}},
    {kTypeFat32Chs, {&FsNames::Fat32, kFat32VolumeId}},
    {kTypeFat32Lba, {&FsNames::Fat32, kFat32VolumeId}},
    {kTypeExt2, {&FsNames::Ext2, kNoSerial}},
    {kTypeExt3, {&FsNames::Ext3, kNoSerial}},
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

// One row: a type GUID and the type byte it gives.
struct GptRow {
  const GptTypeGuid* guid;
  std::uint8_t type;
};

// For a partition whose content no reader knows.
constexpr GptRow kGptRows[] = {
    {&kGuidLinuxData, kTypeLinux},
    {&kGuidLinuxSwap, kTypeLinuxSwap},
    {&kGuidLinuxLvm, kTypeLinuxLvm},
    {&kGuidLinuxRaid, kTypeLinuxRaid},
    {&kGuidEfiSystem, kTypeEfiSystem},  // an EFI system partition that is not FAT
};
constexpr std::uint8_t kGptOther = kTypeGptProtective;

}  // namespace

const PartitionKind& PartitionKindOf(std::uint8_t type) { return kKinds[type]; }

std::uint8_t MbrTypeOfGpt(std::uint8_t contentType, std::span<const std::uint8_t, 16> typeGuid) {
  // The content before the type GUID, so that an EFI system partition
  // formatted FAT32 is listed as FAT32.
  // FAT12 and FAT16 take the LBA type of FAT16 (a GPT partition has no CHS
  // address to keep to).
  if (contentType == 0x01 || contentType == 0x06) return kTypeFat16Lba;
  if (contentType != 0) return contentType;
  for (const GptRow& row : kGptRows) {  // bound: the table's rows
    if (std::equal(row.guid->begin(), row.guid->end(), typeGuid.begin())) return row.type;
  }
  return kGptOther;
}
