#include "ext/FreeBlocks.h"

#include <algorithm>
#include <bit>

#include "ext/IoChannel.h"

extern "C" {
#include <ext2fs/ext2_err.h>
#include <ext2fs/ext2fs.h>
}

namespace ext {

bool FreeCount::Start(const Volume& volume, Error* error) {
  ext2_filsys fs = volume.Fs();
  const errcode_t err = ext2fs_read_block_bitmap(fs);
  if (err != 0) {
    Fail(error, err);
    return false;
  }
  // A bitmap block read in part has zeros, free blocks, for its bad sectors.
  // Bound: the volume's groups.
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    if (ext2fs_bg_flags_test(fs, g, EXT2_BG_BLOCK_UNINIT)) continue;  // made by the library, not read
    const std::uint64_t at = static_cast<std::uint64_t>(ext2fs_block_bitmap_loc(fs, g)) * fs->blocksize;
    std::uint32_t code = 0;
    if (Unreadable(fs->io, at, fs->blocksize, &code)) {
      Fail(error, "the block bitmap of group " + std::to_string(g) + " cannot be read in part: " +
                      LibraryText(LibraryCodeOf(code)));
      return false;
    }
  }
  first_ = fs->super->s_first_data_block;
  end_ = ext2fs_blocks_count(fs->super);
  if (end_ < first_) end_ = first_;
  next_ = first_;
  free_ = 0;
  return true;
}

bool FreeCount::Step(const Volume& volume, bool* done, Error* error, std::uint64_t blocks) {
  ext2_filsys fs = volume.Fs();
  if (next_ < end_ && blocks > 0) {
    // The bitmap has one bit per cluster (a block where clusters are not
    // used); a step takes whole clusters.
    const unsigned shift = static_cast<unsigned>(fs->cluster_ratio_bits);
    const std::uint64_t ratio = std::uint64_t{1} << shift;
    const std::uint64_t firstCluster = next_ >> shift;
    const std::uint64_t lastCluster = (end_ - 1) >> shift;
    const std::uint64_t clusters =
        std::min(std::max<std::uint64_t>(blocks >> shift, 1), lastCluster - firstCluster + 1);
    bits_.assign(static_cast<std::size_t>((clusters + 7) / 8), 0);
    const errcode_t err = ext2fs_get_block_bitmap_range2(fs->block_map, firstCluster,
                                                         static_cast<unsigned int>(clusters), bits_.data());
    if (err != 0) {
      Fail(error, err);
      return false;
    }
    // Bits past the last cluster of the step in its last byte are not counted.
    if (clusters % 8 != 0) bits_.back() |= static_cast<std::uint8_t>(0xFF << (clusters % 8));
    std::uint64_t used = 0;
    for (std::uint8_t b : bits_) used += static_cast<std::uint64_t>(std::popcount(b));
    const std::uint64_t clearBits = bits_.size() * 8 - used;
    free_ += clearBits * ratio;
    next_ = std::min(end_, (firstCluster + clusters) << shift);
  }
  *done = next_ >= end_;
  return true;
}

std::uint64_t DescriptorFreeBlocks(const Volume& volume) {
  ext2_filsys fs = volume.Fs();
  std::uint64_t clusters = 0;
  // Bound: the volume's groups, whose descriptors the open has read.
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) clusters += ext2fs_bg_free_blocks_count(fs, g);
  const std::uint64_t blocks = clusters << fs->cluster_ratio_bits;
  return std::min(blocks, volume.BlockCount());
}

bool CountFree(const Volume& volume, FreeBytes* out, Error* error) {
  FreeCount count;
  std::uint64_t freeBlocks = 0;
  Error bitmaps;
  bool done = false;
  if (count.Start(volume, &bitmaps)) {
    // Bound: each step counts kFreeStepBlocks more blocks of the volume.
    while (!done)
      if (!count.Step(volume, &done, error)) return false;
    freeBlocks = count.FreeBlocks();
  } else {
    // A bitmap that does not read or fails its checksum: the groups'
    // descriptors, checked at the open, still count their free blocks.
    freeBlocks = DescriptorFreeBlocks(volume);
    out->fromDescriptors = true;
    out->why = bitmaps.text;
  }
  const std::uint64_t block = volume.BlockBytes();
  out->total = volume.BlockCount() * block;
  out->free = freeBlocks * block;
  const std::uint64_t reserved = std::min(volume.ReservedBlocks(), freeBlocks);
  out->available = (freeBlocks - reserved) * block;
  return true;
}

}  // namespace ext
