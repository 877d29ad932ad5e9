// Filling a panel with the listing of one directory of a partition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disk/DriveTable.h"
#include "panels/Panel.h"
#include "panels/PanelView.h"
#include "readers/SystemReader.h"

// Lists the directory path of partition into the panel and renders it.
// path is in the panel path form ("\DOCS\SUB\"); empty means the root. The
// partition's reader (readers/Readers.h: the exFAT reader for an exFAT boot
// sector whatever the type, the system's enumeration for types 7 and 23, the
// FAT reader for every other type) is made on the first listing and kept in
// the partition; a volume that does not open is tried again at the next
// listing. Returns 1 when a new list was installed and rendered; 0 when
// nothing was installed (the panel keeps its list), and also, where the
// reader cannot follow the ".." of a folder right under the root (FAT), when
// the panel's Path names that "..": Path is then cut to "\" for the caller
// to list the root.
// Why nothing was installed goes to *error (may be null; empty when the
// volume did not open, which its reader has already told). A listing that
// holds entries but could not all be read (ListResult::damage) is installed
// all the same, and the damage told: into *damage where the caller takes it,
// else in one box ("D:\DOCS\: ...").
std::int32_t LoadPanel(PanelView& view, Panel& panel, PartInfo* partition, std::string_view path,
                       std::string* error = nullptr, std::string* damage = nullptr);

// The system listing of LoadPanel: every entry the enumeration gives, "." and
// ".." included, in its order. 0 when the partition is null, the pattern does
// not fit kPatternBufferBytes or the enumeration cannot start; the panel is
// then unchanged. An enumeration that breaks off with an error after it
// started keeps the entries gathered until then.
std::int32_t ListBySystem(PanelView& view, Panel& panel, PartInfo* partition, std::string_view path);

// Free space of the partition's drive ("X:") in MB, truncated; 0 on failure.
std::uint32_t FreeMbBySystem(const PartInfo* partition);
