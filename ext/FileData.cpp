#include "ext/FileData.h"

#include "ext/IoChannel.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

extern "C" {
#include <ext2fs/ext2_err.h>
#include <ext2fs/ext2fs.h>
}

namespace ext {
namespace {

// The most one library read is asked for (its count is an unsigned int).
constexpr std::size_t kMaxLibraryRead = 1u << 24;

// Reads n bytes at offset of an open library file into buffer (n at most
// what is left of the size); the count, or -1 with the text in *error and
// the bytes stored before the failure in *before (may be null).
std::int64_t ReadOpen(ext2_file_t file, std::uint64_t offset, std::uint8_t* buffer, std::size_t n,
                      Error* error, std::size_t* before = nullptr) {
  errcode_t err = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
  std::size_t done = 0;
  // Bound: n bytes in pieces of kMaxLibraryRead; a read that brings nothing ends it.
  while (err == 0 && done < n) {
    const auto want = static_cast<unsigned int>(std::min(n - done, kMaxLibraryRead));
    unsigned int got = 0;
    err = ext2fs_file_read(file, buffer + done, want, &got);
    // A failed read still tells the bytes it stored before its bad block.
    done += std::min<std::size_t>(got, want);
    if (err != 0 || got == 0) break;
  }
  if (before != nullptr) *before = done;
  if (err != 0) {
    Fail(error, err);
    return -1;
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace

std::size_t FileData::PrefixOfBlock(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) {
  ext2_filsys fs = ext2fs_file_get_fs(file_);
  ext2_inode* node = ext2fs_file_get_inode(file_);
  if (fs == nullptr || node == nullptr || n == 0 || (node->i_flags & EXT4_INLINE_DATA_FL) != 0) return 0;
  const std::uint32_t blockBytes = fs->blocksize;
  const std::uint32_t sector = SectorBytes(fs->io);
  // A block smaller than a sector lies in one sector, which failed whole.
  if (blockBytes < sector || blockBytes % sector != 0) return 0;
  blk64_t physical = 0;
  int flags = 0;
  if (ext2fs_bmap2(fs, ext2fs_file_get_inode_num(file_), node, nullptr, 0, offset / blockBytes, &flags,
                   &physical) != 0 ||
      physical == 0 || (flags & BMAP_RET_UNINIT) != 0)
    return 0;
  std::vector<std::uint8_t> block(blockBytes);
  std::uint32_t good = 0;
  std::uint32_t code = 0;
  ReadDataPrefix(fs->io, static_cast<std::uint64_t>(physical) * blockBytes, block.data(), blockBytes, &good, &code);
  const std::uint32_t in = static_cast<std::uint32_t>(offset % blockBytes);
  if (good <= in) return 0;
  const std::size_t take = std::min<std::size_t>(n, good - in);
  std::memcpy(buffer, block.data() + in, take);
  return take;
}

std::unique_ptr<FileData> FileData::Open(const Volume& volume, std::uint32_t inode, Error* error) {
  Entry entry;
  entry.inode = inode;
  if (!StatInode(volume, inode, &entry, error)) return nullptr;
  if (entry.kind != Kind::kFile) {
    Fail(error, "not a regular file");
    return nullptr;
  }
  ext2_file_t file = nullptr;
  const errcode_t err = ext2fs_file_open(volume.Fs(), inode, 0, &file);
  if (err != 0) {
    Fail(error, err);
    return nullptr;
  }
  return std::unique_ptr<FileData>(new FileData(file, std::move(entry)));
}

FileData::~FileData() { ext2fs_file_close(file_); }

std::int64_t FileData::ReadAt(std::uint64_t offset, void* buffer, std::size_t n, Error* error) {
  if (offset >= entry_.size || n == 0) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, entry_.size - offset));
  ext2_filsys fs = ext2fs_file_get_fs(file_);
  std::size_t done = 0;
  std::int64_t got = 0;
  {
    DataReads data(fs->io);
    got = ReadOpen(file_, offset, static_cast<std::uint8_t*>(buffer), want, error, &done);
  }
  if (got < 0) {
    // The library gives whole blocks: the block it could not read may still
    // hold readable sectors before its bad one, which belong to the file.
    DataReads data(fs->io);
    done += PrefixOfBlock(offset + done, static_cast<std::uint8_t*>(buffer) + done, want - done);
    if (done > 0) return static_cast<std::int64_t>(done);
    return -1;
  }
  // The library's count may run past what was asked (the whole inline area):
  // what it wrote beyond want is not the caller's, and never was written.
  return std::min<std::int64_t>(got, static_cast<std::int64_t>(want));
}

bool FileData::HoleAt(std::uint64_t offset, std::uint64_t* end) {
  const std::uint64_t size = entry_.size;
  *end = size;
  if (offset >= size) return false;
  ext2_filsys fs = ext2fs_file_get_fs(file_);
  if (fs == nullptr) return false;
  // The map's blocks are read as data: zeros for a sector of an indirect
  // block that did not read would be holes, and the copy would write zeros.
  DataReads data(fs->io);
  const ext2_inode* node = ext2fs_file_get_inode(file_);
  if (node == nullptr) return false;
  const std::uint64_t block = EXT2_BLOCK_SIZE(fs->super);
  if (block == 0 || (node->i_flags & EXT4_INLINE_DATA_FL) != 0) return false;
  const std::uint64_t from = offset / block;
  const std::uint64_t last = (size - 1) / block;  // the file's last block
  std::uint64_t until = last + 1;
  const bool hole = (node->i_flags & EXT4_EXTENTS_FL) != 0 ? ExtentRegion(from, &until) : MapRegion(from, last, &until);
  // A region ends past from (each answer moves on) and at the size at most.
  if (until <= from) return false;
  *end = until > last ? size : until * block;
  return hole;
}

bool FileData::ExtentRegion(std::uint64_t from, std::uint64_t* until) {
  ext2_filsys fs = ext2fs_file_get_fs(file_);
  ext2_extent_handle_t handle = nullptr;
  if (ext2fs_extent_open2(fs, ext2fs_file_get_inode_num(file_), ext2fs_file_get_inode(file_), &handle) != 0) {
    *until = 0;  // the tree does not read: data to the end
    return false;
  }
  const auto unwritten = [](const ext2fs_extent& e) { return (e.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0; };
  bool hole = true;
  std::uint64_t at = from + 1;  // the region's end as far as seen
  ext2fs_extent e {};
  const errcode_t found = ext2fs_extent_goto2(handle, 0, from);
  if (found == 0 && ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &e) == 0 && e.e_lblk <= from &&
      from - e.e_lblk < e.e_len) {
    hole = unwritten(e);
    at = e.e_lblk + e.e_len;
  } else if (found != EXT2_ET_EXTENT_NOT_FOUND) {
    ext2fs_extent_free(handle);
    *until = 0;  // a tree that does not read, or an answer that cannot be: data to the end
    return false;
  } else if (ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &e) != 0) {
    // No extent at all: a hole to the end. Anything else that leaves the
    // handle nowhere: data to the end.
    ext2_extent_info info {};
    const bool empty = ext2fs_extent_get_info(handle, &info) == 0 && info.max_depth == 0 && info.num_entries == 0;
    ext2fs_extent_free(handle);
    *until = empty ? std::numeric_limits<std::uint64_t>::max() : 0;
    return empty;
  }
  // In a hole the handle is left at the extent before it, or at the first
  // extent when the hole comes first; from there the leaves follow in
  // order. An extent takes the region on when it starts where the region
  // ends (or past it, the gap being a hole, in a hole) and is of its kind.
  const auto takes = [&](const ext2fs_extent& next) {
    if (next.e_len == 0 || next.e_lblk + next.e_len <= at) return true;  // behind the region: passed over
    if (next.e_lblk < at) return false;  // overlapping extents: the region ends where it was seen
    if (next.e_lblk > at) {
      if (!hole) return false;
      at = next.e_lblk;
    }
    if (unwritten(next) != hole) return false;
    at = next.e_lblk + next.e_len;
    return true;
  };
  bool ended = false;
  if (found != 0) ended = !takes(e);
  // Bound: kMaxExtentScan leaves; the tree's end stops it before.
  for (int i = 0; i < kMaxExtentScan && !ended; ++i) {
    const errcode_t next = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &e);
    if (next == EXT2_ET_EXTENT_NO_NEXT) {
      // Past the last extent nothing is mapped: a hole goes on to the end.
      if (hole) at = std::numeric_limits<std::uint64_t>::max();
      break;
    }
    if (next != 0) break;  // answers what was seen
    ended = !takes(e);
  }
  ext2fs_extent_free(handle);
  *until = at;
  return hole;
}

bool FileData::MapRegion(std::uint64_t from, std::uint64_t last, std::uint64_t* until) {
  ext2_filsys fs = ext2fs_file_get_fs(file_);
  const ext2_ino_t number = ext2fs_file_get_inode_num(file_);
  ext2_inode* node = ext2fs_file_get_inode(file_);
  std::vector<char> scratch(static_cast<std::size_t>(EXT2_BLOCK_SIZE(fs->super)) * 3);
  const auto mapped = [&](std::uint64_t b, bool* isHole) {
    blk64_t physical = 0;
    int flags = 0;
    if (ext2fs_bmap2(fs, number, node, scratch.data(), 0, b, &flags, &physical) != 0) return false;
    *isHole = physical == 0;
    return true;
  };
  bool hole = false;
  if (!mapped(from, &hole)) {
    *until = 0;
    return false;
  }
  std::uint64_t at = from + 1;
  // Bound: kMaxMapScan blocks, and the file's last block.
  for (; at <= last && at - from < kMaxMapScan; ++at) {
    bool next = false;
    if (!mapped(at, &next) || next != hole) break;
  }
  *until = at;
  return hole;
}

bool ReadLinkTarget(const Volume& volume, std::uint32_t inode, std::string* target, Error* error) {
  ext2_filsys fs = volume.Fs();
  struct ext2_inode node {};
  errcode_t err = ext2fs_read_inode(fs, inode, &node);
  if (err != 0) {
    Fail(error, err);
    return false;
  }
  if (!LINUX_S_ISLNK(node.i_mode)) {
    Fail(error, "not a symbolic link");
    return false;
  }
  const std::uint64_t size = EXT2_I_SIZE(&node);
  if (size > kMaxLinkTarget) {
    Fail(error, "the link's target is " + std::to_string(size) + " bytes long, more than the " +
                    std::to_string(kMaxLinkTarget) + " a link holds");
    return false;
  }
  target->assign(static_cast<std::size_t>(size), '\0');
  if (ext2fs_is_fast_symlink(&node)) {
    // The target lies in the block map's 60 bytes.
    if (size > sizeof node.i_block) {
      Fail(error, "the link keeps its target in its inode, which holds " + std::to_string(sizeof node.i_block) +
                      " bytes, not the " + std::to_string(size) + " its size says");
      return false;
    }
    std::memcpy(target->data(), node.i_block, static_cast<std::size_t>(size));
    return true;
  }
  ext2_file_t file = nullptr;
  err = ext2fs_file_open(fs, inode, 0, &file);
  if (err != 0) {
    Fail(error, err);
    return false;
  }
  // A buffer of the whole inline area at least: the library may fill it all.
  std::string bytes(std::max<std::size_t>(target->size(), EXT4_MIN_INLINE_DATA_SIZE), '\0');
  std::int64_t got = 0;
  {
    DataReads data(fs->io);  // a target is the link's data: never zeros for it
    got = ReadOpen(file, 0, reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::size_t>(size), error);
  }
  ext2fs_file_close(file);
  if (got < 0) return false;
  if (static_cast<std::uint64_t>(got) < size) {
    Fail(error, "link target ends after " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
    return false;
  }
  std::memcpy(target->data(), bytes.data(), static_cast<std::size_t>(size));
  return true;
}

}  // namespace ext
