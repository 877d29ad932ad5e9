// The input of the NTFS target: a volume written as runs of 512-byte
// sectors, so that a volume made by mkntfs (megabytes of zeros, a log file of
// 0xFF bytes, the 128 KiB upcase table) is a seed of a few dozen KiB, and
// the fuzzer mutates the sectors that matter.
//
//   u32 LE   the volume's length in sectors (clamped to 1 .. kMaxVolumeSectors)
//   then runs, to the end of the input:
//   u32 LE   first sector
//   u16 LE   sectors
//   u8       kind: 0 the run's bytes follow (cut short by the input's end),
//                  1 one byte follows that fills the run,
//                  2 the run holds the start of the default upcase table
//
// Sectors no run names read as zeros; a later run overwrites an earlier one.
#pragma once

#include <sys/stat.h>  // before the library's headers, which define struct timespec without st_mtime

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "platform/SectorDevice.h"

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/support.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/unistr.h>
}
#undef min
#undef max

namespace fuzz {

inline constexpr std::size_t kInputSector = 512;
inline constexpr std::uint32_t kMaxVolumeSectors = 1u << 17;   // 64 MiB
inline constexpr std::size_t kMaxWrittenSectors = 1u << 12;    // 2 MiB held in memory at most
inline constexpr std::uint8_t kRunBytes = 0, kRunFill = 1, kRunUpcase = 2;

// The default upcase table as mkntfs writes it (65,536 little-endian units).
inline const std::vector<std::uint8_t>& DefaultUpcase() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<ntfschar> units(65536);
    ntfs_upcase_table_build(units.data(), static_cast<u32>(units.size() * sizeof(ntfschar)));
    std::vector<std::uint8_t> bytes(units.size() * 2);
    std::memcpy(bytes.data(), units.data(), bytes.size());  // already little-endian on disk order
    return bytes;
  }();
  return table;
}

// The volume as a sparse byte source.
class SparseVolume final : public platform::ByteSource {
 public:
  SparseVolume(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto take = [&](std::size_t n) -> std::uint64_t {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{at < size ? data[at++] : 0u} << (8 * i);
      return v;
    };
    std::uint64_t sectors = take(4);
    if (sectors == 0) sectors = 1;
    if (sectors > kMaxVolumeSectors) sectors = kMaxVolumeSectors;
    size_ = sectors * kInputSector;
    // Bound: at most kMaxWrittenSectors sectors are written, whatever the runs claim.
    std::size_t budget = kMaxWrittenSectors;
    while (at + 7 <= size && budget != 0) {
      const std::uint64_t first = take(4);
      const std::uint64_t count = take(2);
      const std::uint8_t kind = static_cast<std::uint8_t>(take(1));
      const std::uint8_t fill = kind == kRunFill ? static_cast<std::uint8_t>(take(1)) : 0;
      for (std::uint64_t s = first; s < first + count && budget != 0; ++s, --budget) {
        std::array<std::uint8_t, kInputSector>& sector = sectors_[s];
        sector.fill(0);
        if (kind == kRunBytes) {
          const std::size_t n = at < size ? std::min(kInputSector, size - at) : 0;
          if (n != 0) std::memcpy(sector.data(), data + at, n);
          at += n;
        } else if (kind == kRunFill) {
          sector.fill(fill);
        } else if (kind == kRunUpcase) {
          const std::vector<std::uint8_t>& up = DefaultUpcase();
          const std::uint64_t from = (s - first) * kInputSector;
          if (from < up.size())
            std::memcpy(sector.data(), up.data() + from, std::min<std::size_t>(kInputSector, up.size() - from));
        }
      }
    }
  }

  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t*) override {
    if (offset >= size_) return 0;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    auto* out = static_cast<std::uint8_t*>(buf);
    std::memset(out, 0, take);
    const std::uint64_t end = offset + take;
    for (auto it = sectors_.lower_bound(offset / kInputSector); it != sectors_.end() && it->first * kInputSector < end;
         ++it) {
      const std::uint64_t start = it->first * kInputSector;
      const std::uint64_t from = std::max(offset, start);
      const std::uint64_t to = std::min(end, start + kInputSector);
      std::memcpy(out + (from - offset), it->second.data() + (from - start), to - from);
    }
    return static_cast<std::int64_t>(take);
  }
  std::uint64_t Size() const override { return size_; }

 private:
  std::uint64_t size_ = 0;
  std::map<std::uint64_t, std::array<std::uint8_t, kInputSector>> sectors_;
};

}  // namespace fuzz
