/*
 * Keeps a large, mostly zero range of bytes as a map of 4096-byte chunks, each made when first
 * written. Write fills chunks, ReadAt and At give zeros where none exists, and CopyInto and SaveTo
 * walk only the stored ones. The claimed size bounds ReadAt, CopyInto and SaveTo but not Write or
 * At, so bytes stored past it stay hidden from those three.
 */
#include "tests/support/SparseSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testsupport {

std::int64_t SparseSource::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t*) {
  if (offset >= size_) return 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  auto* out = static_cast<std::uint8_t*>(buf);
  std::memset(out, 0, take);
  const std::uint64_t end = offset + take;
  // Gaps between chunks keep the zeros of the memset. A read of 4000 bytes at 5000 ends at 9000:
  // chunk 1 gives 5000 to 8192, chunk 2 gives 8192 to 9000.
  for (auto it = chunks_.lower_bound(offset / kChunk); it != chunks_.end() && it->first * kChunk < end; ++it) {
    const std::uint64_t base = it->first * kChunk;
    const std::uint64_t from = std::max(base, offset);
    const std::uint64_t to = std::min(base + kChunk, end);
    std::memcpy(out + (from - offset), it->second.data() + (from - base), to - from);
  }
  return static_cast<std::int64_t>(take);
}

void SparseSource::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint64_t at = offset + i;
    // Ten bytes at 4090 put 6 into chunk 0 and 4 into chunk 1; a chunk that exists keeps its other
    // bytes.
    auto [it, fresh] = chunks_.try_emplace(at / kChunk);
    if (fresh) it->second.fill(0);
    const std::size_t in = static_cast<std::size_t>(at % kChunk);
    const std::size_t take = std::min(bytes.size() - i, static_cast<std::size_t>(kChunk) - in);
    std::memcpy(it->second.data() + in, bytes.data() + i, take);
    i += take;
  }
}

std::uint8_t SparseSource::At(std::uint64_t offset) const {
  auto it = chunks_.find(offset / kChunk);
  return it == chunks_.end() ? 0 : it->second[offset % kChunk];
}

void SparseSource::CopyInto(SparseSource& target, std::uint64_t offset) const {
  for (const auto& [number, chunk] : chunks_) {
    const std::uint64_t base = number * kChunk;
    // The map is ordered by chunk number, so every later chunk lies past the size too.
    if (base >= size_) break;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - base));
    target.Write(offset + base, std::span(chunk.data(), take));
  }
}

bool SparseSource::SaveTo(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Setting the full length first leaves the ranges without chunks as holes that read as zeros.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size_)) == 0;
  for (const auto& [number, chunk] : chunks_) {  // bound: the chunks written
    const std::uint64_t base = number * kChunk;
    if (!ok || base >= size_) break;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - base));
    ok = ::pwrite(fd, chunk.data(), take, static_cast<off_t>(base)) == static_cast<ssize_t>(take);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace testsupport
