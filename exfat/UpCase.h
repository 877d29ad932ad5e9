// The up-case table: the upper case of every UTF-16 unit, by which exFAT
// compares names. Stored compressed: a unit 0xFFFF followed by a count stands
// for that many units that are their own upper case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "exfat/ExfatVolume.h"

namespace exfat {

inline constexpr std::uint32_t kUpCaseUnits = 65536;
// A table lists at most every unit once: 128 KiB uncompressed.
inline constexpr std::uint64_t kMaxUpCaseBytes = kUpCaseUnits * 2;

// The 32-bit checksum of a table's bytes (TableChecksum of its directory entry).
std::uint32_t TableChecksum(std::span<const std::uint8_t> bytes);

// The 65,536-unit table that the stored bytes give; units the table does not
// reach are their own upper case. Empty when the bytes do not hold whole
// units or the table runs past 65,536 units.
std::vector<char16_t> DecodeUpCase(std::span<const std::uint8_t> bytes);

// The checksum of the default table in its compressed form, as the format
// gives it and as most volumes keep it.
inline constexpr std::uint32_t kDefaultUpCaseChecksum = 0xE619D30D;

// The format's default up-case table, 65,536 units: what most volumes keep,
// and what stands in where a volume's own table cannot be used.
const std::vector<char16_t>& DefaultUpCase();

// Reads the volume's table (UpCaseStream) into UpCase: true when it was read,
// its checksum equals expectedChecksum and it decodes. A chain that meets a
// FAT entry that cannot be read is taken as consecutive clusters, as the
// format's tools write it, and kept only when the checksum holds. Otherwise UpCase is
// the default table and *why (may be null) tells what failed, to follow
// "the up-case table ": "cannot be read (bytes ... cannot be read: ...)",
// "cannot be followed (...)", "fails its checksum", ...
bool LoadUpCase(ExfatVolume* volume, std::uint32_t expectedChecksum, std::string* why = nullptr);

inline char16_t UpperOf(const ExfatVolume* volume, char16_t unit) { return volume->UpCase[unit]; }

}  // namespace exfat
