// Path lookup from the root, and the root listing.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "fat/FatVolume.h"
#include "volume/FileItem.h"

// First cluster of the directory named by a path relative to the root
// ("DOCS\SUB\" or "DOCS\SUB"), or 0 when a component is missing, is not a
// directory, or a directory on the way cannot be read.
std::uint32_t FindPath(FatVolume* volume, const char* path);
// A new list of the root directory, from the root buffer read at open; null
// when it has no listed entry or the volume has no root buffer.
FileItem* ListRoot(FatVolume* volume);
// The volume's label as the root buffer read at open holds it (its label
// entry); empty when there is none or the volume has no root buffer.
std::string RootLabel(const FatVolume* volume);

namespace fat {
// The root's entries in its buffer: a fixed root's RootEntries entries (its
// buffer runs on into the first data cluster, which holds no entries of the
// root), the whole chain on FAT32; empty when the volume has no root buffer.
std::span<const std::uint8_t> RootDirectoryEntries(const FatVolume* volume);
}  // namespace fat
