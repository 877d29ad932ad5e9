// The hole and data regions of an open file, walked from its start as a copy
// that keeps holes walks them: every answer moves on and stays within the
// size, and the start of every hole reads as zeros. A broken rule aborts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace fuzz {

// The regions as text ("h4096 d8192 "), at most maxAnswers of them.
inline std::string WalkRegions(platform::File& file, int maxAnswers = 64) {
  const std::uint64_t size = file.Size();
  std::string out;
  std::vector<std::uint8_t> piece(4096);
  std::uint64_t at = 0;
  // Bound: maxAnswers answers, each moving on.
  for (int k = 0; k < maxAnswers && at < size; ++k) {
    std::uint64_t end = 0;
    const bool hole = file.HoleAt(at, &end);
    if (end <= at || end > size) std::abort();  // each answer moves on, never past the size
    if (hole) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at));
      const std::int64_t got = file.ReadAt(at, piece.data(), n);
      // A hole reads as zeros (a read that fails tells nothing).
      if (got > 0 && std::any_of(piece.begin(), piece.begin() + got, [](std::uint8_t b) { return b != 0; }))
        std::abort();
    }
    out += (hole ? "h" : "d") + std::to_string(end) + " ";
    at = end;
  }
  std::uint64_t end = 0;
  if (file.HoleAt(size, &end) || end != size) std::abort();  // nothing at the end
  return out;
}

}  // namespace fuzz
