#include "ext/FileData.h"

#include <algorithm>
#include <cstring>
#include <limits>

extern "C" {
#include <ext2fs/ext2_err.h>
#include <ext2fs/ext2fs.h>
}

namespace ext {
namespace {

// The most one library read is asked for (its count is an unsigned int).
constexpr std::size_t kMaxLibraryRead = 1u << 24;

// Reads n bytes at offset of an open library file into buffer (n at most
// what is left of the size); the count, or -1 with the text in *error.
std::int64_t ReadOpen(ext2_file_t file, std::uint64_t offset, std::uint8_t* buffer, std::size_t n,
                      Error* error) {
  errcode_t err = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
  std::size_t done = 0;
  // Bound: n bytes in pieces of kMaxLibraryRead; a read that brings nothing ends it.
  while (err == 0 && done < n) {
    const auto want = static_cast<unsigned int>(std::min(n - done, kMaxLibraryRead));
    unsigned int got = 0;
    err = ext2fs_file_read(file, buffer + done, want, &got);
    if (err != 0 || got == 0) break;
    done += std::min<std::size_t>(got, want);
  }
  if (err != 0) {
    Fail(error, err);
    return -1;
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace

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
  const std::int64_t got = ReadOpen(file_, offset, static_cast<std::uint8_t*>(buffer), want, error);
  if (got < 0) return -1;
  // The library's count may run past what was asked (the whole inline area):
  // what it wrote beyond want is not the caller's, and never was written.
  return std::min<std::int64_t>(got, static_cast<std::int64_t>(want));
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
    Fail(error, "link target of " + std::to_string(size) + " bytes");
    return false;
  }
  target->assign(static_cast<std::size_t>(size), '\0');
  if (ext2fs_is_fast_symlink(&node)) {
    // The target lies in the block map's 60 bytes.
    if (size > sizeof node.i_block) {
      Fail(error, "damaged fast link");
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
  const std::int64_t got =
      ReadOpen(file, 0, reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::size_t>(size), error);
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
