// What the partition type byte of an MBR or EBR entry tells the program: the
// file-system name shown for it and where its boot sector keeps the volume
// serial number, for a partition whose bytes no reader knows. The one table
// of type bytes; which reader takes a partition its bytes tell
// (readers/Readers.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "disk/FsNames.h"

// Type bytes the program knows by name.
inline constexpr std::uint8_t kTypeEmpty = 0x00;
inline constexpr std::uint8_t kTypeExtendedChs = 0x05;
inline constexpr std::uint8_t kTypeNtfs = 0x07;        // NTFS (also exFAT, HPFS)
inline constexpr std::uint8_t kTypeFat32Chs = 0x0B;
inline constexpr std::uint8_t kTypeFat32Lba = 0x0C;
inline constexpr std::uint8_t kTypeFat16Lba = 0x0E;
inline constexpr std::uint8_t kTypeExtendedLba = 0x0F;
inline constexpr std::uint8_t kTypeHiddenNtfs = 0x17;
inline constexpr std::uint8_t kTypeExt2 = 0x82;        // shown as ext2
inline constexpr std::uint8_t kTypeExt3 = 0x83;        // shown as ext3
inline constexpr std::uint8_t kTypeLinuxSwap = kTypeExt2;
inline constexpr std::uint8_t kTypeLinux = kTypeExt3;
inline constexpr std::uint8_t kTypeLinuxLvm = 0x8E;
inline constexpr std::uint8_t kTypeGptProtective = 0xEE;  // the one entry of a protective MBR; also GPT's "other"
inline constexpr std::uint8_t kTypeEfiSystem = 0xEF;
inline constexpr std::uint8_t kTypeLinuxRaid = 0xFD;

// Where the volume serial number lies in the boot sector.
struct SerialField {
  std::size_t offset = 0;
  std::size_t bytes = 0;  // 0: the type keeps no serial the program reads
};

struct PartitionKind {
  const char* FsNames::*name;  // the FsNameTable entry shown for the type
  SerialField serial;
};

// The kind of a type byte; every byte has one (unknown types: name Unknown,
// no serial).
const PartitionKind& PartitionKindOf(std::uint8_t type);

// True for the two extended-partition types, whose entries link EBRs.
inline bool IsExtendedType(std::uint8_t type) { return type == kTypeExtendedChs || type == kTypeExtendedLba; }

// A GPT partition type GUID as its 16 bytes lie on disk (the first three
// fields little-endian, the last two as written).
using GptTypeGuid = std::array<std::uint8_t, 16>;

// The type byte a GPT partition gets, so that the rest of the program (name,
// serial offset) treats it as the MBR entry of the same partition: the type
// its content's reader gives (contentType, VolumeIdentity::mbrType; 0 when no
// reader knows the bytes), else the one of its type GUID; 0xEE when neither
// tells. The table is in PartitionTypes.cpp.
std::uint8_t MbrTypeOfGpt(std::uint8_t contentType, std::span<const std::uint8_t, 16> typeGuid);
