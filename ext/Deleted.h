// Deleted entries of an ext volume: the names a folder's blocks still hold
// (Directory.h's remnants), each judged by what its inode keeps.
//
// An ext file system keeps far less of a deleted file than FAT does. The
// kernel clears a deleted file's block map and size with it (ext4 empties
// its extent tree, ext2 and ext3 zero its block pointers), so such an entry
// is overwritten: its bytes cannot be found. An inode whose block map
// survived (a tool that only marked it free, an old kernel) is at best a
// guess: its blocks may be free, but no record tells whether a file written
// and deleted since held them. An entry never comes back exact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ext/Directory.h"
#include "ext/ExtVolume.h"

namespace ext {

struct DeletedEntry {
  std::string name;         // as stored
  std::uint32_t inode = 0;  // as the entry keeps it; 0 where it was cleared
  Kind kind = Kind::kUnknown;  // the inode's where it is the entry's, else the entry's
  std::uint64_t size = 0;   // the inode's size where it is the entry's
  std::uint16_t mode = 0;
  std::int64_t mtime = 0;   // seconds since 1970-01-01 UTC; 0 when unknown
  std::uint8_t state = 0;   // platform::kDeletedGuess or kDeletedOverwritten
  std::string note;         // the state in words (FileItem::StateNote)
  bool opens = false;       // a regular file whose block map is there to read
  bool own = false;         // the inode is still this entry's (deleted, of its kind): a folder can be entered
};

// The free blocks as the volume's block bitmaps tell them, read once for a
// volume and kept (the volume is only ever read): failure holds why they
// cannot tell, and is told in the notes of the entries that needed them.
struct BlockBitmap {
  bool loaded = false;
  std::string failure;
};

// The deleted entries of directory dir in the order of its blocks: its
// remnants, and, where dir is itself a deleted folder (inside), its every
// entry. folder is the directory as the notes name it ("\DOCS\"). Each
// entry's state (Deleted.h's header):
// - its inode number is cleared, outside the volume, or its inode does not
//   read: overwritten, the note says which;
// - its inode is in use (links, or no deletion time) or holds another kind
//   of file than the entry records: overwritten, taken by another file;
// - its inode's block map or size was cleared: overwritten, "ext4 cleared
//   its extents at deletion: its bytes cannot be found" (or the block map's
//   words on ext2 and ext3);
// - its map survives: overwritten when some of its blocks are in use again
//   (how many said), else a guess; two entries of the folder whose maps
//   share blocks each name the other in their notes.
// The damage of dir's blocks in *damage. False with the reason in *error as
// ListDirectory.
bool ListDeletedIn(const Volume& volume, std::uint32_t dir, bool inside, const std::string& folder,
                   BlockBitmap* bitmap, std::vector<DeletedEntry>* out, std::string* damage, Error* error);

}  // namespace ext
