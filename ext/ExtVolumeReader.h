// The reader of an ext2/ext3/ext4 partition behind the one face of every
// volume reader (volume/VolumeReader.h).
//
// The volume is opened from its byte range's read-only device (a window of
// its disk, however the disk was opened) and read by libext2fs in a child
// process of its own (ExtLister.h under child/ChildLister.h): a hostile
// volume that crashes or stalls the library costs that partition only. A
// volume opens when the library opens it and its root folder lists; one that
// does not open is not tried again while its record lives (an
// image does not change while it is open; the drive table built again makes
// a new reader). A volume whose journal needs recovery says so once, in a
// box, when it is first opened; it is read as it stands. A failure that
// tells of the disk at the time (a read that failed or stalled, a child
// that did not answer) is not kept: the next call tries the volume again.
//
// On a failing disk (IoChannel.h): a listing keeps what its blocks give and
// tells the rest in ListResult::damage (a block that does not read, the
// entries of a block from a bad sector or a damaged entry on, a checksum
// that does not match, the inodes that lie in sectors that do not read,
// which are listed with attribute 0x1000 and the kind their entry records);
// every item carries its inode's permission bits (Mode) and modification
// time; an open that fails names the inode: one that cannot be read (with
// the volume bytes it lies in), one of mode 0; a link whose target cannot
// be read says why. A listing's damage and an open's cause come across the
// child as the lister's Detail. A file gives its bytes up to its first
// unreadable sector. The free count is the group descriptors' where a block
// bitmap does not read or fails its checksum.
//
// Names are the stored bytes and are found exactly (ext knows no case
// folding); folders are told apart by their inode numbers; links are listed
// with their target's length, opened as their target's text, and copied as
// links (ReadLink); devices, FIFOs and sockets are listed with attribute
// 0x40 and never opened. The free count is made by the child in one step.
//
// Deleted entries (ListOptions::deleted) are the names a folder's blocks
// still hold (ext/Deleted.h), listed after the live entries, each under a
// name of its own (a live name's deleted twin as "name~2"), with its state
// and its note: overwritten where its inode no longer keeps its bytes (the
// kernel clears a deleted file's extents or block pointers), a guess where
// its block map survived; never exact. A deleted folder whose inode is still
// its own is entered; a deleted file opens where its map is there to read,
// else its note is why not. A folder listed with deleted entries that holds
// none says so once for the volume, in a box: the listing itself is sound.
#pragma once

#include <memory>

#include "volume/ByteRange.h"
#include "volume/VolumeReader.h"

std::unique_ptr<VolumeReader> MakeExtReader(const ByteRange& range);
