#include "ext/Directory.h"

#include <algorithm>
#include <cstring>

#include "ext/IoChannel.h"
#include "format/LittleEndian.h"

extern "C" {
#include <ext2fs/ext2_err.h>
#include <ext2fs/ext2fs.h>
}

namespace ext {
namespace {

Kind KindOfMode(std::uint16_t mode) {
  if (LINUX_S_ISREG(mode)) return Kind::kFile;
  if (LINUX_S_ISDIR(mode)) return Kind::kDirectory;
  if (LINUX_S_ISLNK(mode)) return Kind::kSymlink;
  if (LINUX_S_ISCHR(mode)) return Kind::kCharDevice;
  if (LINUX_S_ISBLK(mode)) return Kind::kBlockDevice;
  if (LINUX_S_ISFIFO(mode)) return Kind::kFifo;
  if (LINUX_S_ISSOCK(mode)) return Kind::kSocket;
  return Kind::kUnknown;
}

// The kind a directory entry records (the filetype feature), for an inode
// that cannot be read.
Kind KindOfFileType(int type) {
  switch (type) {
    case EXT2_FT_REG_FILE: return Kind::kFile;
    case EXT2_FT_DIR: return Kind::kDirectory;
    case EXT2_FT_SYMLINK: return Kind::kSymlink;
    case EXT2_FT_CHRDEV: return Kind::kCharDevice;
    case EXT2_FT_BLKDEV: return Kind::kBlockDevice;
    case EXT2_FT_FIFO: return Kind::kFifo;
    case EXT2_FT_SOCK: return Kind::kSocket;
    default: return Kind::kUnknown;
  }
}

// The length decides first: the stored name has no terminating zero.
bool IsDotName(const char* name, int len) {
  return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

// What GatherEntry needs between calls. fileTypes grows in step with out->entries, so one index
// serves both.
struct Gather {
  Listing* out;
  std::size_t limit;
  std::vector<int> fileTypes;  // beside out->entries
};

// Called by the library for each entry: 0 goes on, DIRENT_ABORT ends the walk without making it an
// error.
int GatherEntry(ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* priv) {
  auto* g = static_cast<Gather*>(priv);
  const int len = ext2fs_dirent_name_len(dirent);
  if (IsDotName(dirent->name, len)) {
    if (len == 2) g->out->parent = dirent->inode;
    return 0;
  }
  if (len == 0) return 0;  // a damaged entry: no name to list it by
  if (g->out->entries.size() >= g->limit) {
    // Set only when one more entry arrives: with a limit of 3, a directory of three names is not
    // capped, one of four is.
    g->out->capped = true;
    return DIRENT_ABORT;
  }
  Entry e;
  e.name.assign(dirent->name, static_cast<std::size_t>(len));
  e.inode = dirent->inode;
  g->out->entries.push_back(std::move(e));
  g->fileTypes.push_back(ext2fs_dirent_file_type(dirent));
  return 0;
}

struct Match {
  std::string_view wanted;
  std::uint32_t inode = 0;
  bool hit = false;
};

int MatchEntry(ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* priv) {
  auto* m = static_cast<Match*>(priv);
  const int len = ext2fs_dirent_name_len(dirent);
  if (IsDotName(dirent->name, len)) return 0;
  // The lengths are compared first, so memcmp stays inside both names and "doc" does not match
  // "docs".
  if (static_cast<std::size_t>(len) != m->wanted.size() || std::memcmp(dirent->name, m->wanted.data(), m->wanted.size()) != 0)
    return 0;
  m->inode = dirent->inode;
  m->hit = true;
  return DIRENT_ABORT;
}

using EntryFunc = int (*)(ext2_ino_t, int, struct ext2_dir_entry*, int, int, char*, void*);

// The damage clauses of one walk, counted past kMaxDamageNamed.
class Damage {
 public:
  void Add(std::string clause) {
    ++count_;
    if (count_ <= kMaxDamageNamed) clauses_.push_back(std::move(clause));
  }
  std::string Text() const {
    std::string text;
    for (const std::string& c : clauses_) text += (text.empty() ? "" : "; ") + c;
    if (count_ > kMaxDamageNamed) text += "; and " + std::to_string(count_ - kMaxDamageNamed) + " more";
    return text;
  }

 private:
  std::vector<std::string> clauses_;
  std::size_t count_ = 0;
};

std::string Bytes(std::uint64_t from, std::uint64_t length) {
  return "volume bytes " + std::to_string(from) + " to " + std::to_string(from + length - 1);
}

// The text of a device's failure code, as the library gives the errno it
// stands for.
std::string DeviceText(std::uint32_t code) { return LibraryText(LibraryCodeOf(code)); }

// One directory block: logical number, physical block.
struct DirBlock {
  std::uint64_t logical = 0;
  blk64_t physical = 0;
};

struct BlockList {
  std::vector<DirBlock> blocks;
  std::vector<blk64_t> map;  // the blocks of the block map itself (indirect, extent tree)
  std::uint64_t limit = 0;
  bool cut = false;          // the map held more blocks than limit
};

// The largest entry: 8 bytes, a name of 255 and the padding to 4.
constexpr std::uint64_t kMaxEntryBytes = 264;

int GatherBlock(ext2_filsys, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t, int, void* priv) {
  auto* list = static_cast<BlockList*>(priv);
  if (blockcnt < 0) {
    if (list->map.size() < list->limit) list->map.push_back(*blocknr);
    return 0;
  }
  if (list->blocks.size() >= list->limit) {
    list->cut = true;
    return BLOCK_ABORT;
  }
  list->blocks.push_back({static_cast<std::uint64_t>(blockcnt), *blocknr});
  return 0;
}

// A directory entry's fields (ext2_dir_entry_2).
constexpr std::size_t kDeInode = 0;
constexpr std::size_t kDeRecLen = 4;
constexpr std::size_t kDeNameLen = 6;
constexpr std::size_t kDeFileType = 7;
constexpr std::size_t kDeName = 8;

std::uint32_t EntryBytes(std::uint32_t nameLen) { return (kDeName + nameLen + 3) & ~3u; }

// The remnants in block[from, to) (the bytes a record passed over), at
// offsets that are a multiple of 4 as every entry's; to is at most the
// block's size.
void ScanPassedOver(ext2_filsys fs, le::Bytes block, std::uint32_t from, std::uint32_t to,
                    std::vector<Remnant>* out) {
  const bool typed = ext2fs_has_feature_filetype(fs->super) != 0;
  const std::uint64_t inodes = fs->super->s_inodes_count;
  std::uint32_t at = (from + 3) & ~3u;
  // Bound: every pass moves at least 4 bytes on.
  while (at + kDeName < to) {
    const std::uint32_t inode = le::U32(block, at + kDeInode);
    const std::uint32_t recLen = le::U16(block, at + kDeRecLen);
    const std::uint32_t nameLen = le::U8(block, at + kDeNameLen);
    const std::uint8_t type = le::U8(block, at + kDeFileType);
    bool entry = inode != 0 && inode <= inodes && nameLen != 0 && at + kDeName + nameLen <= to &&
                 recLen >= kDeName + nameLen && recLen % 4 == 0 && recLen <= block.size() - at &&
                 (!typed || (type >= EXT2_FT_REG_FILE && type <= EXT2_FT_SYMLINK));
    for (std::uint32_t k = 0; entry && k < nameLen; ++k) {  // bound: the name's bytes
      const std::uint8_t c = block[at + kDeName + k];
      entry = c != 0 && c != '/';
    }
    if (!entry) {
      at += 4;
      continue;
    }
    Remnant r;
    r.name.assign(reinterpret_cast<const char*>(block.data()) + at + kDeName, nameLen);
    r.inode = inode;
    r.kind = typed ? KindOfFileType(type) : Kind::kUnknown;
    out->push_back(std::move(r));
    at += EntryBytes(nameLen);
  }
}

// Walks the entries of one block read into buf (blockBytes long) with func,
// up to stopAt (the first byte that is no entry's: zeros for sectors that
// did not read, else the block's end). True unless func asked to stop.
// With remnants, the names deleted entries left are gathered there instead
// (indexRoot: the block is a hashed directory's first, its index behind "..").
bool WalkBlock(ext2_filsys fs, std::uint32_t dir, const DirBlock& b, char* buf, std::uint32_t blockBytes,
               std::uint32_t stopAt, EntryFunc func, void* priv, Damage* damage,
               std::vector<Remnant>* remnants = nullptr, bool indexRoot = false) {
  std::uint32_t offset = 0;
  // Bound: each entry is at least 8 bytes long, so at most blockBytes / 8 of them.
  while (offset + 8 <= blockBytes) {
    auto* dirent = reinterpret_cast<struct ext2_dir_entry*>(buf + offset);
    unsigned int recLen = 0;
    const int nameLen = ext2fs_dirent_name_len(dirent);
    if (offset + 8 > stopAt) return true;
    if (ext2fs_get_rec_len(fs, dirent, &recLen) != 0 || recLen < 8 || recLen % 4 != 0 ||
        recLen > blockBytes - offset || static_cast<unsigned>(nameLen) + 8 > recLen) {
      damage->Add("block " + std::to_string(b.logical) + " of the folder has a damaged entry at its byte " +
                  std::to_string(offset) + " (record length " + std::to_string(recLen) + ", name length " +
                  std::to_string(nameLen) + "): the rest of the block is skipped");
      return true;
    }
    // An entry that reaches into zeros of a sector that did not read.
    if (offset + 8 + static_cast<std::uint32_t>(nameLen) > stopAt) return true;
    if (remnants != nullptr) {
      const le::Bytes block(reinterpret_cast<const std::uint8_t*>(buf), std::min(stopAt, blockBytes));
      // The first entry of a block, removed: its inode number cleared, its
      // name kept ("." never: a directory's first entry stays).
      if (dirent->inode == 0 && nameLen != 0 && !IsDotName(dirent->name, nameLen)) {
        Remnant r;
        r.name.assign(dirent->name, static_cast<std::size_t>(nameLen));
        r.kind = ext2fs_has_feature_filetype(fs->super) != 0 ? KindOfFileType(ext2fs_dirent_file_type(dirent))
                                                             : Kind::kUnknown;
        remnants->push_back(std::move(r));
      }
      // Passed over on purpose, holding no entries: a hashed directory's
      // index (behind ".." of its first block, and behind the empty entry
      // that opens each index block), a block's checksum tail, a block never
      // written.
      const bool index = (dirent->inode == 0 && nameLen == 0) || (indexRoot && IsDotName(dirent->name, nameLen));
      if (!index)
        ScanPassedOver(fs, block, offset + EntryBytes(nameLen), std::min(offset + recLen, stopAt), remnants);
    }
    if (dirent->inode != 0 && remnants == nullptr) {
      const int r = func(dir, 0, dirent, static_cast<int>(offset), static_cast<int>(blockBytes), buf, priv);
      if ((r & DIRENT_ABORT) != 0) return false;
    }
    offset += recLen;
  }
  return true;
}

// Walks dir with func (ListDirectory's header tells how damage is met); false
// with the reason when dir cannot be walked at all. With remnants, gathers
// the names deleted entries left instead (func is not called).
bool Walk(const Volume& volume, std::uint32_t dir, EntryFunc func, void* priv, Error* error, Damage* damage,
          std::vector<Remnant>* remnants = nullptr) {
  ext2_filsys fs = volume.Fs();
  // The inode first: one in a sector that did not read is named as such,
  // not as no directory.
  Entry self;
  if (!StatInode(volume, dir, &self, error)) return false;
  errcode_t err = ext2fs_check_directory(fs, dir);
  struct ext2_inode node {};
  if (err == 0) err = ext2fs_read_inode(fs, dir, &node);
  if (err != 0) {
    Fail(error, err);
    return false;
  }
  if ((node.i_flags & EXT4_INLINE_DATA_FL) != 0) {
    if (remnants != nullptr) return true;
    // Flags 0: the library's own inline-data flag is not passed (it is for
    // its internal walks, and breaks those of ordinary directories).
    err = ext2fs_dir_iterate2(fs, dir, 0, nullptr, func, priv);
    if (err != 0) {
      Fail(error, err);
      return false;
    }
    return true;
  }
  const std::uint32_t blockBytes = fs->blocksize;
  // Bound: the blocks the directory's size holds, and no more than the
  // entry limit of the longest entries takes.
  BlockList list;
  const std::uint64_t sized = (EXT2_I_SIZE(&node) + blockBytes - 1) / blockBytes;
  list.limit = std::min<std::uint64_t>(sized, (kMaxEntries + 2) * kMaxEntryBytes / blockBytes + 1);
  err = ext2fs_block_iterate3(fs, dir, BLOCK_FLAG_READ_ONLY, nullptr, GatherBlock, &list);
  if (list.cut)
    damage->Add("the folder maps more blocks than its size of " + std::to_string(EXT2_I_SIZE(&node)) +
                " bytes holds: those past its block " + std::to_string(list.limit) + " are left out");
  // A block of the map read in part maps nothing where its zeros stand: the
  // directory blocks it held are missing, and that is told.
  for (const blk64_t m : list.map) {  // bound: the map's blocks, at most list.limit
    const std::uint64_t at = static_cast<std::uint64_t>(m) * blockBytes;
    std::uint32_t code = 0;
    if (Unreadable(fs->io, at, blockBytes, &code))
      damage->Add("a block of the folder's block map (" + Bytes(at, blockBytes) + ") cannot be read in part: " +
                  DeviceText(code) + "; the folder's blocks it maps are missing");
  }
  if (err != 0) {
    if (list.blocks.empty()) {
      Fail(error, err);
      return false;
    }
    damage->Add("the folder's block map breaks off after " + std::to_string(list.blocks.size()) +
                " blocks: " + LibraryText(err));
  }
  std::vector<char> buf(blockBytes);
  for (const DirBlock& b : list.blocks) {  // bound: the blocks gathered, at most list.limit
    const std::uint64_t at = static_cast<std::uint64_t>(b.physical) * blockBytes;
    err = ext2fs_read_dir_block4(fs, b.physical, buf.data(), 0, dir);
    if (err != 0 && err != EXT2_ET_DIR_CSUM_INVALID) {
      damage->Add("block " + std::to_string(b.logical) + " of the folder (" + Bytes(at, blockBytes) +
                  ") cannot be read: " + LibraryText(err));
      continue;
    }
    std::uint32_t stopAt = blockBytes;
    const std::vector<UnreadableRange> holes = UnreadableIn(fs->io, at, blockBytes);
    if (!holes.empty()) {
      std::uint32_t code = 0;
      Unreadable(fs->io, holes.front().offset, holes.front().length, &code);
      stopAt = holes.front().offset > at ? static_cast<std::uint32_t>(holes.front().offset - at) : 0;
      std::string ranges;
      for (const UnreadableRange& h : holes) ranges += (ranges.empty() ? "" : ", ") + Bytes(h.offset, h.length);
      damage->Add("block " + std::to_string(b.logical) + " of the folder cannot be read in part (" + ranges +
                  ": " + DeviceText(code) + "): its entries from byte " + std::to_string(stopAt) +
                  " on are skipped");
    } else if (err == EXT2_ET_DIR_CSUM_INVALID) {
      damage->Add("block " + std::to_string(b.logical) + " of the folder (" + Bytes(at, blockBytes) +
                  ") does not match its checksum: its entries are listed as they stand");
    }
    const bool indexRoot = (node.i_flags & EXT2_INDEX_FL) != 0 && b.logical == 0;
    if (!WalkBlock(fs, dir, b, buf.data(), blockBytes, stopAt, func, priv, damage, remnants, indexRoot)) break;
  }
  return true;
}

}  // namespace

bool StatInode(const Volume& volume, std::uint32_t inode, Entry* entry, Error* error) {
  ext2_filsys fs = volume.Fs();
  // On a disk with sectors that did not read, an inode is read from its
  // block each time: the library's cache may hold it from a read that gave
  // zeros for it, after a later read of the block forgot them.
  if (AnyUnreadable(fs->io)) ext2fs_flush_icache(fs);
  struct ext2_inode_large large {};
  const errcode_t err =
      ext2fs_read_inode2(fs, inode, reinterpret_cast<struct ext2_inode*>(&large), sizeof large, 0);
  if (err != 0) {
    Fail(error, err);
    return false;
  }
  // The library was handed zeros where the inode's sector did not read, and
  // an inode of zeros passes its checksum: it is no inode of mode 0.
  const std::uint64_t perGroup = fs->super->s_inodes_per_group;
  const std::uint64_t inodeBytes = EXT2_INODE_SIZE(fs->super);
  if (perGroup != 0 && inode != 0) {
    const auto group = static_cast<dgrp_t>((inode - 1) / perGroup);
    const std::uint64_t at = static_cast<std::uint64_t>(ext2fs_inode_table_loc(fs, group)) * fs->blocksize +
                             (inode - 1) % perGroup * inodeBytes;
    std::uint32_t code = 0;
    if (Unreadable(fs->io, at, inodeBytes, &code)) {
      if (error != nullptr) {
        error->code = LibraryCodeOf(code);
        error->text = "inode " + std::to_string(inode) + " lies in " + Bytes(at, inodeBytes) +
                      ", which cannot be read: " + DeviceText(code);
      }
      return false;
    }
  }
  const auto* plain = reinterpret_cast<const struct ext2_inode*>(&large);
  entry->mode = large.i_mode;
  entry->kind = KindOfMode(large.i_mode);
  entry->size = entry->kind == Kind::kFile || entry->kind == Kind::kSymlink ? EXT2_I_SIZE(plain) : 0;
  // Seconds as a signed 32-bit count, widened by two epoch bits of the
  // extra field where the inode is large enough to hold it.
  entry->mtime = static_cast<std::int32_t>(large.i_mtime);
  entry->mtimeNs = 0;
  const bool extra = EXT2_INODE_SIZE(fs->super) > EXT2_GOOD_OLD_INODE_SIZE &&
                     large.i_extra_isize >= offsetof(struct ext2_inode_large, i_mtime_extra) +
                                                sizeof large.i_mtime_extra - EXT2_GOOD_OLD_INODE_SIZE;
  if (extra) {
    entry->mtime += static_cast<std::int64_t>(large.i_mtime_extra & EXT4_EPOCH_MASK) << 32;
    entry->mtimeNs = (large.i_mtime_extra & EXT4_NSEC_MASK) >> EXT4_EPOCH_BITS;
    if (entry->mtimeNs > 999999999) entry->mtimeNs = 0;
  }
  entry->timed = true;
  return true;
}

bool ListDirectory(const Volume& volume, std::uint32_t dir, Listing* out, Error* error,
                   std::size_t maxEntries) {
  Gather g{out, maxEntries, {}};
  Damage damage;
  if (!Walk(volume, dir, GatherEntry, &g, error, &damage)) return false;
  // Bound: the entries gathered, at most maxEntries.
  for (std::size_t i = 0; i < out->entries.size(); ++i) {
    Entry& e = out->entries[i];
    Error why;
    if (!StatInode(volume, e.inode, &e, &why)) {
      e.kind = KindOfFileType(g.fileTypes[i]);
      e.unreadable = true;
      damage.Add("the inode of " + e.name + " cannot be read: " + why.text);
    }
  }
  out->damage = damage.Text();
  return true;
}

bool ListRemnants(const Volume& volume, std::uint32_t dir, std::vector<Remnant>* out, std::string* damage,
                  Error* error) {
  Damage told;
  if (!Walk(volume, dir, nullptr, nullptr, error, &told, out)) return false;
  *damage = told.Text();
  return true;
}

Found LookUp(const Volume& volume, std::uint32_t dir, std::string_view name, std::uint32_t* inode,
             Error* error) {
  Match m{name};
  Damage damage;
  if (!Walk(volume, dir, MatchEntry, &m, error, &damage)) return Found::kFailed;
  if (!m.hit) return Found::kNo;
  *inode = m.inode;
  return Found::kYes;
}

// No components give the root itself. *inode is set only after the last name has resolved.
Found ResolveDirectory(const Volume& volume, const std::vector<std::string>& components, std::uint32_t* inode,
                       Error* error) {
  std::uint32_t at = kRootInode;
  // Bound: one step per component.
  for (const std::string& name : components) {
    std::uint32_t next = 0;
    const Found f = LookUp(volume, at, name, &next, error);
    if (f != Found::kYes) return f;
    Entry e;
    if (!StatInode(volume, next, &e, error)) return Found::kFailed;
    // Links are not followed: a symlink that points to a directory ends the path with kNo.
    if (e.kind != Kind::kDirectory) return Found::kNo;
    at = next;
  }
  *inode = at;
  return Found::kYes;
}

}  // namespace ext
