#include "exfat/Bitmap.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "exfat/Chain.h"
#include "exfat/VolumeAccess.h"

namespace exfat {

std::uint64_t CountClearBits(std::span<const std::uint8_t> bytes, std::uint64_t bits) {
  if (bits > std::uint64_t{bytes.size()} * 8) bits = std::uint64_t{bytes.size()} * 8;
  const std::size_t whole = static_cast<std::size_t>(bits / 8);
  std::uint64_t set = 0;
  for (std::size_t i = 0; i < whole; ++i) set += std::popcount(static_cast<unsigned>(bytes[i]));  // bound: whole bytes
  const unsigned rest = static_cast<unsigned>(bits % 8);
  // With bits = 13, whole is 1 and rest is 5, so the mask 0x1F keeps the padding bits of the
  // second byte out of the count.
  if (rest != 0) set += std::popcount(static_cast<unsigned>(bytes[whole] & ((1u << rest) - 1)));
  return bits - set;
}

bool PrepareFreeCount(ExfatVolume* volume) {
  const Stream& s = volume->Bitmap;
  const std::uint64_t needed = (std::uint64_t{volume->ClusterCount} + 7) / 8;
  if (s.DataLength < needed) return false;
  // Only the clusters that hold the heap's bits are counted.
  ChainMap map = MapClusters(volume, s.FirstCluster, s.NoFatChain, ClustersFor(volume, needed));
  // A FAT entry of the bitmap that cannot be read ends what is counted
  // there; the bits after it count as used.
  if (map.end != ChainEnd::kWhole && map.end != ChainEnd::kUnreadable) return false;
  volume->FreeCount = FreeCountState{};
  volume->FreeCount.Runs = std::move(map.runs);
  volume->FreeCount.BitsLeft = volume->ClusterCount;
  return true;
}

bool CountFreeStep(ExfatVolume* volume) {
  FreeCountState& c = volume->FreeCount;
  if (c.Done) return true;
  if (c.BitsLeft > 0 && c.RunIndex < c.Runs.size()) {
    const Run& run = c.Runs[c.RunIndex];
    const std::uint64_t runBytes = std::uint64_t{run.count} << volume->ClusterShift;
    // Whole clusters are whole sectors, and so is kFreeStepBytes.
    const std::uint64_t n = runBytes - c.InRun < kFreeStepBytes ? runBytes - c.InRun : kFreeStepBytes;
    const std::uint64_t bits = c.BitsLeft < n * 8 ? c.BitsLeft : n * 8;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(n));
    const std::uint64_t from = ClusterOffset(volume, run.first) + c.InRun;
    AroundResult read;
    if (ReadAroundBytes(volume, from, piece.data(), n, &read)) {
      // Bits of sectors that cannot be read count as used.
      for (const UnreadableRange& r : read.bad)  // bound: the piece's ranges
        std::fill_n(piece.begin() + static_cast<std::ptrdiff_t>(r.offset - from), r.length, std::uint8_t{0xFF});
      c.Clear += CountClearBits(piece, bits);
    }
    c.BitsLeft -= bits;
    c.InRun += n;
    if (c.InRun == runBytes) {
      ++c.RunIndex;
      c.InRun = 0;
    }
    if (c.BitsLeft > 0 && c.RunIndex < c.Runs.size()) return false;
  }
  c.Done = true;
  c.Runs = {};
  volume->FreeClusters = c.Clear;
  volume->FreeMb = static_cast<double>(c.Clear) * volume->ClusterBytes / 1048576.0;
  return true;
}

double CountFreeMb(ExfatVolume* volume) {
  // Bound: every step moves through one more piece of the bitmap's runs.
  while (!CountFreeStep(volume)) {
  }
  return volume->FreeMb;
}

}  // namespace exfat
