#include "ext/Deleted.h"

#include <algorithm>
#include <map>
#include <utility>

extern "C" {
#include <ext2fs/ext2_err.h>
#include <ext2fs/ext2fs.h>
}

#include "ext/FreeBlocks.h"
#include "platform/Platform.h"

namespace ext {
namespace {

const char* KindWord(Kind k) {
  switch (k) {
    case Kind::kFile: return "a file";
    case Kind::kDirectory: return "a folder";
    case Kind::kSymlink: return "a symbolic link";
    case Kind::kCharDevice:
    case Kind::kBlockDevice: return "a device";
    case Kind::kFifo: return "a FIFO";
    case Kind::kSocket: return "a socket";
    case Kind::kUnknown: break;
  }
  return "no known kind of file";
}

struct BlockWalk {
  std::vector<blk64_t> blocks;  // data and map blocks, in the map's order
  std::uint64_t limit = 0;
  bool cut = false;
};

int GatherMapBlock(ext2_filsys, blk64_t* blocknr, e2_blkcnt_t, blk64_t, int, void* priv) {
  auto* walk = static_cast<BlockWalk*>(priv);
  if (walk->blocks.size() >= walk->limit) {
    walk->cut = true;
    return BLOCK_ABORT;
  }
  walk->blocks.push_back(*blocknr);
  return 0;
}

bool LoadBitmap(const Volume& volume, BlockBitmap* bitmap) {
  if (!bitmap->loaded) {
    bitmap->loaded = true;
    FreeCount count;
    Error why;
    if (!count.Start(volume, &why)) bitmap->failure = why.text;
  }
  return bitmap->failure.empty();
}

// The blocks of a run of sorted block numbers as the notes give them.
std::string BlockRange(blk64_t first, blk64_t last) {
  return first == last ? "block " + std::to_string(first)
                       : "blocks " + std::to_string(first) + " to " + std::to_string(last);
}

// Judges the entry by its inode (the header's rules); the blocks of a map
// that survives go to *blocks.
void Judge(const Volume& volume, BlockBitmap* bitmap, Kind recorded, DeletedEntry* e, std::vector<blk64_t>* blocks) {
  ext2_filsys fs = volume.Fs();
  e->state = platform::kDeletedOverwritten;
  e->kind = recorded;
  const std::string inode = "inode " + std::to_string(e->inode);
  if (e->inode == 0) {
    e->note = "the entry's inode number was cleared: its bytes cannot be found";
    return;
  }
  if (e->inode > fs->super->s_inodes_count) {
    e->note = "the entry's inode number " + std::to_string(e->inode) + " lies past the volume's inodes";
    return;
  }
  Entry stat;
  Error why;
  if (!StatInode(volume, e->inode, &stat, &why)) {
    e->note = "its " + inode + " cannot be read: " + why.text;
    return;
  }
  struct ext2_inode node {};
  const errcode_t err = ext2fs_read_inode(fs, e->inode, &node);
  if (err != 0) {
    e->note = "its " + inode + " cannot be read: " + LibraryText(err);
    return;
  }
  if (node.i_links_count != 0 || node.i_dtime == 0) {
    e->note = node.i_mode == 0 ? "its " + inode + " holds no file now: its bytes cannot be found"
                               : "its " + inode + " is in use again (by another file, or by this one under "
                                                  "another name): its bytes are that file's";
    return;
  }
  if (recorded != Kind::kUnknown && stat.kind != recorded) {
    e->note = "its " + inode + " holds " + KindWord(stat.kind) + " deleted since, not " + KindWord(recorded) +
              ": its bytes cannot be found";
    return;
  }
  e->own = true;
  e->kind = stat.kind;
  e->size = stat.size;
  e->mode = stat.mode;
  e->mtime = stat.mtime;
  const bool extents = (node.i_flags & EXT4_EXTENTS_FL) != 0;
  if ((node.i_flags & EXT4_INLINE_DATA_FL) != 0 ||
      (stat.kind == Kind::kSymlink && ext2fs_inode_has_valid_blocks2(fs, &node) == 0)) {
    // The bytes lie in the inode itself, which no later file has taken.
    e->state = platform::kDeletedGuess;
    e->note = "its bytes are those its inode still holds";
    e->opens = stat.kind == Kind::kFile;
    return;
  }
  // An extent tree's header holds its count of entries in its second half.
  const std::uint64_t length = EXT2_I_SIZE(&node);  // a folder's too
  const bool cleared = length == 0 || (extents ? (node.i_block[0] >> 16) == 0
                                                  : std::all_of(std::begin(node.i_block), std::end(node.i_block),
                                                                [](std::uint32_t b) { return b == 0; }));
  if (cleared) {
    e->note = extents ? "ext4 cleared its extents at deletion: its bytes cannot be found"
                      : "its block map was cleared at deletion: its bytes cannot be found";
    return;
  }
  // Bound: the blocks its size needs, and a map block for each 256 of them
  // and a few more; a map that holds more is no longer this file's.
  const std::uint64_t bytes = fs->blocksize;
  const std::uint64_t data = (length + bytes - 1) / bytes;
  BlockWalk walk;
  walk.limit = data + data / 256 + 16;
  const errcode_t walked = ext2fs_block_iterate3(fs, e->inode, BLOCK_FLAG_READ_ONLY, nullptr, GatherMapBlock, &walk);
  if (walked != 0 && !walk.cut) {
    e->note = "its block map cannot be read: " + LibraryText(walked);
    return;
  }
  if (walk.cut) {
    e->note = "its block map holds more blocks than its size of " + std::to_string(length) +
              " bytes needs: it is no longer this file's";
    return;
  }
  const blk64_t first = fs->super->s_first_data_block;
  const blk64_t end = ext2fs_blocks_count(fs->super);
  for (const blk64_t b : walk.blocks)  // bound: the blocks gathered
    if (b < first || b >= end) {
      e->note = "its block map names block " + std::to_string(b) + ", outside the volume: it is no longer this file's";
      return;
    }
  if (!LoadBitmap(volume, bitmap)) {
    e->state = platform::kDeletedGuess;
    e->note = "its block map survived its deletion, but whether its blocks are free is not known: " +
              bitmap->failure;
    e->opens = stat.kind == Kind::kFile;
    *blocks = std::move(walk.blocks);
    return;
  }
  std::size_t used = 0;
  for (const blk64_t b : walk.blocks) used += ext2fs_test_block_bitmap2(fs->block_map, b) != 0 ? 1 : 0;  // bound: the blocks
  e->opens = stat.kind == Kind::kFile;
  if (used != 0) {
    e->note = std::to_string(used) + " of its " + std::to_string(walk.blocks.size()) +
              " blocks are in use again: its bytes are partly another file's";
    return;
  }
  e->state = platform::kDeletedGuess;
  e->note = "its block map survived its deletion and its blocks are free, but a file written and deleted since "
            "may have held them";
  *blocks = std::move(walk.blocks);
}

// Two entries of other inodes whose maps share blocks: each note names the
// other, with the blocks they share.
void NoteShared(const std::string& folder, std::vector<DeletedEntry>* out,
                const std::vector<std::vector<blk64_t>>& blocks) {
  std::map<blk64_t, std::size_t> owner;  // block -> the first entry that claims it
  std::map<std::pair<std::size_t, std::size_t>, std::vector<blk64_t>> shared;
  for (std::size_t i = 0; i < blocks.size(); ++i)  // bound: the entries and their blocks
    for (const blk64_t b : blocks[i]) {
      const auto [at, fresh] = owner.emplace(b, i);
      if (!fresh && (*out)[at->second].inode != (*out)[i].inode) shared[{at->second, i}].push_back(b);
    }
  for (auto& [pair, list] : shared) {  // bound: the pairs that share
    std::sort(list.begin(), list.end());
    const std::string range = BlockRange(list.front(), list.back());
    const char* const verb = list.front() == list.back() ? " is" : " are";
    const auto tell = [&, verb](std::size_t who, std::size_t other) {
      DeletedEntry& e = (*out)[who];
      e.note += "; " + range + verb + " claimed by the deleted entry " + folder + (*out)[other].name + " too";
    };
    tell(pair.first, pair.second);
    tell(pair.second, pair.first);
  }
}

}  // namespace

bool ListDeletedIn(const Volume& volume, std::uint32_t dir, bool inside, const std::string& folder,
                   BlockBitmap* bitmap, std::vector<DeletedEntry>* out, std::string* damage, Error* error) {
  out->clear();
  std::vector<Remnant> remnants;
  if (inside) {
    // A deleted folder's entries were all removed with it, live-looking or not.
    Listing listing;
    if (!ListDirectory(volume, dir, &listing, error)) return false;
    for (const Entry& e : listing.entries) remnants.push_back({e.name, e.inode, Kind::kUnknown});  // bound: the listing
  }
  std::string passed;
  if (!ListRemnants(volume, dir, &remnants, &passed, error)) return false;
  *damage = std::move(passed);
  std::vector<std::vector<blk64_t>> blocks(remnants.size());
  out->reserve(remnants.size());
  for (std::size_t i = 0; i < remnants.size(); ++i) {  // bound: the remnants, at most a directory's entries
    DeletedEntry e;
    e.name = std::move(remnants[i].name);
    e.inode = remnants[i].inode;
    Judge(volume, bitmap, remnants[i].kind, &e, &blocks[i]);
    out->push_back(std::move(e));
  }
  NoteShared(folder, out, blocks);
  return true;
}

}  // namespace ext
