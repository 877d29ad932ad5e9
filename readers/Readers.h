// The one place that chooses a partition's reader.
//
// The drive table keeps what each partition's first sector holds
// (PartInfo::Content, read once by the scan). The reader is chosen from that
// first and from the partition's type second: exFAT is read by the exFAT
// reader whatever its type (7, 0x0C, 0x83, a GPT partition), ext2/3/4 (an
// ext superblock, whatever the type) by the ext reader, FAT by the FAT
// reader, NTFS and the types the system lists (7, 0x17) by the system's
// drives, and every other type by the FAT reader, whose open then says why
// the volume is not FAT. Made at the first use and kept in the record
// (PartInfo::Reader) for the rest of the run; a volume that does not open is
// tried again at the next use (VolumeReader::Open).
//
// A new reader is one line in the table of Readers.cpp: which partitions it
// takes and how it is made.
#pragma once

#include "disk/DriveTable.h"
#include "volume/VolumeReader.h"

// The reader of partition, made on first use; null only for a null partition.
VolumeReader* ReaderOf(PartInfo* partition);
