// The bytes of a file of an ext volume, and the target of a symbolic link,
// read through libext2fs' file calls (extents, indirect blocks, inline data;
// holes and uninitialised extents read as zeros).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ext/Directory.h"
#include "ext/ExtVolume.h"

struct ext2_file;

namespace ext {

// The longest link target read: the longest path the system resolves.
inline constexpr std::uint64_t kMaxLinkTarget = 4096;

class FileData {
 public:
  // Opens the regular file inode of volume, which must outlive the file. Null
  // with the reason in *error when the inode does not read or is no regular
  // file.
  static std::unique_ptr<FileData> Open(const Volume& volume, std::uint32_t inode, Error* error);
  ~FileData();
  FileData(const FileData&) = delete;
  FileData& operator=(const FileData&) = delete;

  // The inode's size, all 64 bits.
  std::uint64_t Size() const { return entry_.size; }
  const Entry& Stat() const { return entry_; }
  // Reads up to n bytes at offset: the count stored, min(n, Size() - offset)
  // (0 at or past the size), or -1 with the library's text in *error. Never
  // more than the size: libext2fs 1.47.0 hands out the whole 60-byte inline
  // area of an inline-data file whatever its size. A block that does not
  // read gives its sectors before the bad one: the count is short then, up
  // to the first byte that cannot be read, and a read from there fails
  // (never zeros for what the disk did not give); reads past it go on.
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n, Error* error);
  // Whether the bytes from offset (below Size()) lie in a hole, up to *end
  // (past offset, at most Size()). Holes are the blocks no extent or block
  // pointer maps, and the unwritten (uninitialised) extents, which read as
  // zeros; whole blocks either way. Inline data, and a map that does not
  // read, is data to the end; a block map is looked at for kMaxMapScan
  // blocks an answer, an extent tree for kMaxExtentScan extents.
  bool HoleAt(std::uint64_t offset, std::uint64_t* end);
  static constexpr std::uint64_t kMaxMapScan = 32768;
  static constexpr int kMaxExtentScan = 32768;

 private:
  FileData(ext2_file* file, Entry entry) : file_(file), entry_(std::move(entry)) {}
  // In blocks: the region at block from, its kind, and its end (past from).
  bool ExtentRegion(std::uint64_t from, std::uint64_t* until);
  bool MapRegion(std::uint64_t from, std::uint64_t last, std::uint64_t* until);
  // Up to n bytes of the file from offset, within the block there, that read
  // from the disk sector by sector before the first bad sector; the count.
  std::size_t PrefixOfBlock(std::uint64_t offset, std::uint8_t* buffer, std::size_t n);
  ext2_file* file_;
  Entry entry_;
};

// The target of the symbolic link inode, as stored (bytes, no terminator):
// kept in the inode itself (a fast link), in its inline data or in a data
// block. False with the reason in *error: no link, a target longer than
// kMaxLinkTarget, a read that failed.
bool ReadLinkTarget(const Volume& volume, std::uint32_t inode, std::string* target, Error* error);

}  // namespace ext
