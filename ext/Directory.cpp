/*
 * Lists ext directories and finds names in them by walking their entries with callbacks over
 * ext2fs. Walk runs the library's iteration, and its callback either gathers entries or stops at
 * the one wanted. A listing then reads each entry's inode in a second pass, while a path is
 * resolved by one lookup and one inode read per name. Errors of the library pass through Fail into
 * the caller's Error.
 */
#include "ext/Directory.h"

#include <cstring>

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

// Walks dir with func; false with the library's text when the walk failed.
bool Walk(const Volume& volume, std::uint32_t dir, int (*func)(ext2_ino_t, int, struct ext2_dir_entry*, int, int,
                                                                    char*, void*),
          void* priv, Error* error) {
  ext2_filsys fs = volume.Fs();
  // An inode that is no directory fails here, before its blocks are taken for entries.
  errcode_t err = ext2fs_check_directory(fs, dir);
  // Flags 0: the library's own inline-data flag is not passed (it is for its
  // internal walks, and breaks those of ordinary directories).
  if (err == 0) err = ext2fs_dir_iterate2(fs, dir, 0, nullptr, func, priv);
  if (err != 0) {
    Fail(error, err);
    return false;
  }
  return true;
}

}  // namespace

bool StatInode(const Volume& volume, std::uint32_t inode, Entry* entry, Error* error) {
  ext2_filsys fs = volume.Fs();
  // Zeroed because an inode of 128 bytes fills only the front of this struct; the fields behind it
  // then read as 0.
  struct ext2_inode_large large {};
  const errcode_t err =
      ext2fs_read_inode2(fs, inode, reinterpret_cast<struct ext2_inode*>(&large), sizeof large, 0);
  if (err != 0) {
    Fail(error, err);
    return false;
  }
  const auto* plain = reinterpret_cast<const struct ext2_inode*>(&large);
  entry->mode = large.i_mode;
  entry->kind = KindOfMode(large.i_mode);
  entry->size = entry->kind == Kind::kFile || entry->kind == Kind::kSymlink ? EXT2_I_SIZE(plain) : 0;
  // Seconds as a signed 32-bit count, widened by two epoch bits of the
  // extra field where the inode is large enough to hold it.
  entry->mtime = static_cast<std::int32_t>(large.i_mtime);
  entry->mtimeNs = 0;
  // The extra field counts only when the inode's own i_extra_isize reaches its end: it lies at
  // byte 136 and takes 4, so 136 + 4 - 128 = 12 bytes are needed.
  const bool extra = EXT2_INODE_SIZE(fs->super) > EXT2_GOOD_OLD_INODE_SIZE &&
                     large.i_extra_isize >= offsetof(struct ext2_inode_large, i_mtime_extra) +
                                                sizeof large.i_mtime_extra - EXT2_GOOD_OLD_INODE_SIZE;
  if (extra) {
    // Widened before the shift, which would otherwise lose the bits. With epoch bits of 1, a
    // stored -2147483648 becomes 2147483648, the first second past the signed 32-bit range.
    entry->mtime += static_cast<std::int64_t>(large.i_mtime_extra & EXT4_EPOCH_MASK) << 32;
    entry->mtimeNs = (large.i_mtime_extra & EXT4_NSEC_MASK) >> EXT4_EPOCH_BITS;
    // The field has 30 bits and can hold up to 1073741823, more than a second's worth.
    if (entry->mtimeNs > 999999999) entry->mtimeNs = 0;
  }
  entry->timed = true;
  return true;
}

// The inodes are read after the walk, not in its callback. *out must come in with no entries,
// since fileTypes is indexed from 0 beside them.
bool ListDirectory(const Volume& volume, std::uint32_t dir, Listing* out, Error* error,
                   std::size_t maxEntries) {
  Gather g{out, maxEntries, {}};
  if (!Walk(volume, dir, GatherEntry, &g, error)) return false;
  // Bound: the entries gathered, at most maxEntries.
  for (std::size_t i = 0; i < out->entries.size(); ++i) {
    Entry& e = out->entries[i];
    // One unreadable inode does not fail the listing: the entry keeps its default size, mode and
    // time, with timed false.
    if (!StatInode(volume, e.inode, &e, nullptr)) e.kind = KindOfFileType(g.fileTypes[i]);
  }
  return true;
}

// *inode is written only for kYes.
Found LookUp(const Volume& volume, std::uint32_t dir, std::string_view name, std::uint32_t* inode,
             Error* error) {
  Match m{name};
  if (!Walk(volume, dir, MatchEntry, &m, error)) return Found::kFailed;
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
