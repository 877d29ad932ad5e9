// The reader of an NTFS partition behind the one face of every volume reader
// (volume/VolumeReader.h), made from the partition's byte range.
//
// The range's device is opened once, at the first use; its first sector must
// carry the NTFS OEM id (NtfsProbe.h), and the volume is then mounted by
// libntfs-3g in a child process of its own (NtfsLister.h under
// child/ChildLister.h), reading the bytes behind the device (a
// platform::SectorDevice's source, or the device itself). A hostile volume
// that crashes the library at its mount costs that partition only; a read
// that stalls past the read bound, or a crash after the mount, costs the one
// call (a new child mounts the volume for the next). A volume that does not
// open is not tried again while the reader lives (an image does not change
// while it is open; the drive table built again makes a new reader).
//
// What it gives is what the system's drives gave for an NTFS partition of an
// image (readers/SystemReader.cpp):
// - List: the live entries in the order of the file name index ("." and ".."
//   first below the root, none at the root), with ListOptions::deleted the
//   deleted ones after them, each with its Recovery state and its
//   StateNote (a deleted folder: only its "." and ".."; at the root the
//   orphans' folder, NtfsLister.h's kOrphanFolder, where there are any);
//   an empty root is no error; a listing that breaks
//   off keeps what it gathered; what could not be read (an index block, an
//   entry's MFT record) is told in ListResult::damage beside the entries;
//   every entry has its write time (FileItem::Timed);
// - Find: each name exactly first, then without regard to case (CaseFold.h),
//   deleted entries too with ListOptions::deleted, each by the name it is
//   listed with (a suffixed "report~2.txt", "Old~2\" too);
// - Open: live and deleted files, holes as the runlist keeps them, the last
//   write time; messages name the file by the range's letter ("C:\DOCS\A.TXT",
//   or "\DOCS\A.TXT" without a letter), and a record that cannot be read by
//   its number; a read gives the bytes before a bad sector and fails at it;
// - no folder identities (Traits().folderIds false), the free space at once
//   (FreeKnown() always), the label of $Volume once the volume is open.
#pragma once

#include <memory>

#include "volume/ByteRange.h"
#include "volume/VolumeReader.h"

// The reader of the NTFS volume in range. Nothing is read until the first
// call; range.open is called once then.
std::unique_ptr<VolumeReader> MakeNtfsReader(const ByteRange& range);
