// Test data the NTFS and deleted-file tests write and compare: bytes of a
// fixed sequence per seed, and a file read back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Platform.h"

namespace testsupport {

// n bytes of a fixed sequence (xorshift from the seed's FNV-1a hash),
// different for every seed.
inline std::string SeededBytes(const std::string& seed, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::uint32_t x = 2166136261u;
  for (char c : seed) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>(x));
  }
  return out;
}

// The bytes of f from its start, up to its size or its first read that
// fails or gives nothing.
inline std::string ReadWholeFile(platform::File& f) {
  std::string out(static_cast<std::size_t>(f.Size()), '\0');
  std::size_t done = 0;
  while (done < out.size()) {  // bound: every pass reads at least one byte or stops
    const std::int64_t got = f.ReadAt(done, out.data() + done, out.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

}  // namespace testsupport
