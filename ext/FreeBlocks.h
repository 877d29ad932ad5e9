// Free space of an ext volume from its block bitmaps, counted in steps so
// that a caller can show progress on a volume of billions of blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ext/ExtVolume.h"

namespace ext {

// Blocks one step looks at, at most (2 MiB of bitmap).
inline constexpr std::uint64_t kFreeStepBlocks = std::uint64_t{1} << 24;

class FreeCount {
 public:
  // Reads the block bitmaps of every group (the library builds them of
  // uninitialised groups). False with the library's text in *error, or when
  // a bitmap block had sectors that did not read (zeros would count free).
  bool Start(const Volume& volume, Error* error);
  // Counts the next blocks (at most kFreeStepBlocks, or the given bound);
  // true once the whole volume is counted. False with *error set when the
  // count cannot go on.
  bool Step(const Volume& volume, bool* done, Error* error, std::uint64_t blocks = kFreeStepBlocks);
  // Free blocks of the counted part: the clear bits of the bitmaps, whole
  // clusters on a volume of clusters; the volume's free blocks once done.
  std::uint64_t FreeBlocks() const { return free_; }
  // Blocks counted so far, and the blocks there are to count.
  std::uint64_t Counted() const { return next_ - first_; }
  std::uint64_t ToCount() const { return end_ - first_; }

 private:
  std::uint64_t first_ = 0;  // the first block of the bitmaps
  std::uint64_t next_ = 0;
  std::uint64_t end_ = 0;    // one past the last block
  std::uint64_t free_ = 0;
  std::vector<std::uint8_t> bits_;  // one step's bits
};

// The free blocks the group descriptors record, summed (the figure the
// kernel starts from), at most the volume's blocks.
std::uint64_t DescriptorFreeBlocks(const Volume& volume);

// The whole count in one go: free blocks × block size, for the caller past
// the reserved blocks and in total; from the group descriptors where the
// block bitmaps do not read or fail their checksums. False with *error set.
struct FreeBytes {
  std::uint64_t total = 0;     // blocks × block size
  std::uint64_t free = 0;
  std::uint64_t available = 0; // free less the blocks reserved for the superuser
  bool fromDescriptors = false;  // the bitmaps did not read: why says why
  std::string why;
};
bool CountFree(const Volume& volume, FreeBytes* out, Error* error);

}  // namespace ext
