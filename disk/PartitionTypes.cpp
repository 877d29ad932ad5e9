#include "disk/PartitionTypes.h"

#include <array>

namespace {

// Boot sector fields holding the volume serial number.
constexpr SerialField kNtfsVolumeSerial = {72, 8};  // 64-bit; the low 4 bytes are the serial
constexpr SerialField kFat32VolumeId = {67, 4};     // BS_VolID of FAT32
constexpr SerialField kFatVolumeId = {39, 4};       // BS_VolID of FAT12/16
constexpr SerialField kNoSerial = {0, 0};

constexpr PartitionKind kUnknown = {&FsNames::Unknown, kNoSerial, ListedBy::kFatReader};

struct Row {
  std::uint8_t type;
  PartitionKind kind;
};

// The FAT12/16 types: every byte of FatTypeList, its closing 0 included (an
// empty entry never reaches a lookup).
constexpr PartitionKind kFat = {&FsNames::Fat, kFatVolumeId, ListedBy::kFatReader};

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

}  // namespace

const PartitionKind& PartitionKindOf(std::uint8_t type) { return kKinds[type]; }
