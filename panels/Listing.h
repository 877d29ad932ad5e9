// Filling a panel with the listing of one directory of a partition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disk/DriveTable.h"
#include "panels/Panel.h"
#include "panels/PanelView.h"

// The search pattern "X:\" + path + "*" must fit a buffer of this many bytes
// with its terminator: a path of at most 1,019 characters.
inline constexpr std::size_t kPatternBufferBytes = 1024;

// Lists the directory path of partition into the panel and renders it.
// path is in the panel path form ("\DOCS\SUB\"); empty means the root.
// A partition whose boot sector is exFAT's is listed by the exFAT reader,
// whatever its type (its volume opened on the first listing and kept in
// partition->Exfat; "." and ".." of the path resolved by the lookup).
// Otherwise partitions of types 7 and 23 are listed by the system's directory
// enumeration, every other type by the FAT reader, whose volume is opened on
// the first listing and kept in partition->Volume. Returns 1 when a new list
// was installed and rendered; 0 when nothing was installed (the panel keeps
// its list), and also when the panel's Path names the ".." of a directory
// right under the root: Path is then cut to "\" for the caller to list the
// root.
std::int32_t LoadPanel(PanelView& view, Panel& panel, PartInfo* partition, std::string_view path);

// The system listing of LoadPanel: every entry the enumeration gives, "." and
// ".." included, in its order. 0 when the partition is null, the pattern does
// not fit kPatternBufferBytes or the enumeration cannot start; the panel is
// then unchanged. An enumeration that breaks off with an error after it
// started keeps the entries gathered until then.
std::int32_t ListBySystem(PanelView& view, Panel& panel, PartInfo* partition, std::string_view path);

// Free space of the partition's drive ("X:") in MB, truncated; 0 on failure.
std::uint32_t FreeMbBySystem(const PartInfo* partition);

// The FAT volume of a partition that the FAT reader lists, opened as its
// first listing opens it and kept in partition->Volume (FreeMb set then);
// null for the types the system lists and while the volume does not open.
FatVolume* FatVolumeOf(PartInfo* partition);

// The exFAT volume of a partition whose boot sector is exFAT's, opened as its
// first listing opens it and kept in partition->Exfat; null for every other
// partition and while the volume does not open.
ExfatVolume* ExfatVolumeOf(PartInfo* partition);

// True for the partition types listed by the system (7 and 23).
bool IsSystemListed(std::uint32_t type);
