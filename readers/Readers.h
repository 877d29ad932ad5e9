// The one table of readers: which reader takes which byte range.
//
// Each row is a reader folder's probe over the first bytes of a range (and
// the partition's type, where that matters) and how its reader is made from
// the range. The partition scan asks the table of every partition once
// (volume/VolumeProbe.h, installed here); a range that two rows claim is
// refused, as the bytes cannot tell which is right. A partition's reader is
// made from its byte range on its disk at the first use and kept in the
// record (PartInfo::Reader) for the rest of the run; a volume that does not
// open is tried again at the next use (VolumeReader::Open). A partition no
// reader takes but the system has mounted is read through the system's
// directory listing of its mount (readers/SystemReader.h).
//
// A new reader is one folder with its probe and its reader, and one line in
// the table of Readers.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "disk/DriveTable.h"
#include "volume/ByteRange.h"
#include "volume/VolumeProbe.h"
#include "volume/VolumeReader.h"

// Installs the table's probe for the partition scan (SetVolumeProber). Done
// by this library's own start-up as well; calling it again does no harm.
void InstallReaders();

// What the table says of bytes (a range's first bytes, kProbeBytes of them
// where the range is that long) of a partition of type (0 for none).
VolumeIdentity IdentifyVolume(std::span<const std::uint8_t> bytes, std::uint8_t type);

// The name of the reader of row (ReaderRow), "FAT", "exFAT", ...; "" for -1.
const char* ReaderName(int row);

// The byte range of partition on its disk, labelled with its letter.
ByteRange RangeOf(const PartInfo& partition);

// The reader of partition, made on first use; null only for a null
// partition.
VolumeReader* ReaderOf(PartInfo* partition);
