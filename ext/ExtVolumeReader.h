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
// box, when it is first opened; it is read as it stands.
//
// Names are the stored bytes and are found exactly (ext knows no case
// folding); folders are told apart by their inode numbers; links are listed
// with their target's length, opened as their target's text, and copied as
// links (ReadLink); devices, FIFOs and sockets are listed with attribute
// 0x40 and never opened. The free count is made by the child in one step.
#pragma once

#include <memory>

#include "volume/ByteRange.h"
#include "volume/VolumeReader.h"

std::unique_ptr<VolumeReader> MakeExtReader(const ByteRange& range);
