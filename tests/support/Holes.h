// The regions a file answers from its start, hole or data, one after the
// other: what a copy that keeps holes walks.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace testsupport {

struct Region {
  bool hole = false;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool operator==(const Region&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Region& r) {
  return out << (r.hole ? "hole " : "data ") << r.begin << ".." << r.end;
}

// Walks file.HoleAt(offset, &end) from 0 to size, merging neighbours of one
// kind (a reader may answer a run at a time). A region that does not move on
// ends the walk with a region of kind "data" from there to size + 1, which no
// expected table holds.
template <typename F>
std::vector<Region> WalkHoles(F& file, std::uint64_t size) {
  std::vector<Region> out;
  // Bound: every answer moves offset on, or the walk ends.
  for (std::uint64_t at = 0; at < size;) {
    std::uint64_t end = 0;
    const bool hole = file.HoleAt(at, &end);
    if (end <= at || end > size) {
      out.push_back({false, at, size + 1});
      break;
    }
    if (!out.empty() && out.back().hole == hole && out.back().end == at)
      out.back().end = end;
    else
      out.push_back({hole, at, end});
    at = end;
  }
  return out;
}

}  // namespace testsupport
