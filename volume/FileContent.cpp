#include "volume/FileContent.h"

#include <algorithm>
#include <cstring>

#include "platform/Platform.h"

namespace {

std::uint64_t UnitStart(std::uint64_t at) { return at / kBadUnitBytes * kBadUnitBytes; }

}  // namespace

std::string FileContent::Bytes(std::uint64_t good, std::uint64_t size) {
  return std::to_string(good) + " of " + std::to_string(size) + " bytes";
}

std::string DisplayPath(char letter, std::string_view directory, std::string_view name) {
  std::string path{letter, ':'};
  path += directory.empty() ? std::string_view("\\") : directory;
  path += name;
  return path;
}

std::string LostRangeMessage(const std::string& file, const LostRange& range) {
  return file + ": bytes " + std::to_string(range.offset) + " to " + std::to_string(range.offset + range.length - 1) +
         " (" + std::to_string(range.length) + " bytes) could not be read: " + range.cause + "; written as zeros";
}

std::uint64_t FileContent::FirstBad(std::uint64_t from, std::uint64_t to, std::uint8_t* buffer, std::uint32_t* code,
                                    std::string* cause) {
  std::uint64_t lo = from, hi = to;  // [lo, hi) holds a unit that fails
  // Bound: each pass halves [lo, hi) or ends it; at most log2(n / unit) + 1
  // passes.
  while (hi > lo && UnitStart(hi - 1) > lo) {
    std::uint64_t mid = UnitStart(lo + (hi - lo) / 2);
    if (mid <= lo) mid = UnitStart(lo) + kBadUnitBytes;
    std::string why;
    platform::SetLastError(0);
    const std::int64_t got = ReadSome(lo, buffer + (lo - from), static_cast<std::size_t>(mid - lo), &why);
    const std::uint64_t stored = got < 0 ? 0 : static_cast<std::uint64_t>(got);
    if (stored >= mid - lo) {
      lo = mid;  // the head reads: what fails is in the tail
      continue;
    }
    *code = platform::LastError();
    *cause = why;
    lo += stored;
    hi = mid;
    if (*code == platform::kErrorTimeout) break;
  }
  return lo;
}

ReadResult FileContent::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  ReadResult r;
  if (offset >= size_ || n == 0) return r;
  const std::uint64_t want = std::min<std::uint64_t>(n, size_ - offset);
  const std::uint64_t good = offset < readable_ ? std::min<std::uint64_t>(want, readable_ - offset) : 0;
  if (good > 0) {
    std::string cause;
    platform::SetLastError(0);
    const std::int64_t got = ReadSome(offset, buffer, static_cast<std::size_t>(good), &cause);
    if (got < 0 || static_cast<std::uint64_t>(got) < good) {
      std::uint32_t code = platform::LastError();
      std::uint64_t end = offset + (got < 0 ? 0 : static_cast<std::uint64_t>(got));
      // What follows the bytes stored may still read but for one bad sector:
      // narrowed to it, unless the device stalled.
      if (code != platform::kErrorTimeout) {
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        end = FirstBad(end, offset + good, bytes + (end - offset), &code, &cause);
      }
      if (end < offset + good) {
        r.bytes = static_cast<std::size_t>(end - offset);
        r.failed = true;
        r.code = code;
        cause_ = cause;
        error_ = name_ + ": read error after " + Bytes(end, size_) + ": " + cause;
        platform::SetLastError(code);
        return r;
      }
      // Read whole the second time (a sector that answered late).
    }
    r.bytes = static_cast<std::size_t>(good);
  }
  if (good < want) {
    r.failed = true;
    error_ = damage_;
    cause_ = damage_.rfind(name_ + ": ", 0) == 0 ? damage_.substr(name_.size() + 2) : damage_;
  }
  return r;
}

std::size_t FileContent::ReadOrZero(std::uint64_t offset, void* buffer, std::size_t n, std::vector<LostRange>* lost) {
  if (offset >= size_ || n == 0) return 0;
  const std::uint64_t end = offset + std::min<std::uint64_t>(n, size_ - offset);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::uint64_t at = offset;
  bool probing = false;  // after a bad unit: one unit a read until one reads
  // Bound: every pass stores at least one byte, read or zero, or returns.
  while (at < end) {
    const std::uint64_t limit = probing ? std::min(UnitStart(at) + kBadUnitBytes, end) : end;
    const ReadResult r = ReadAt(at, bytes + (at - offset), static_cast<std::size_t>(limit - at));
    at += r.bytes;
    if (!r.failed) {
      if (probing) break;
      continue;
    }
    // The bytes from at on are lost: to the piece's end past ReadableEnd()
    // and after a stall, else the bad unit alone.
    const std::uint64_t gapEnd = at >= readable_ || r.code == platform::kErrorTimeout
                                     ? limit
                                     : std::min(UnitStart(at) + kBadUnitBytes, limit);
    std::memset(bytes + (at - offset), 0, static_cast<std::size_t>(gapEnd - at));
    if (!lost->empty() && lost->back().offset + lost->back().length == at && lost->back().cause == cause_)
      lost->back().length += gapEnd - at;
    else
      lost->push_back({at, gapEnd - at, cause_});
    at = gapEnd;
    probing = at < readable_;
  }
  return static_cast<std::size_t>(at - offset);
}

bool FileContent::HoleAt(std::uint64_t offset, std::uint64_t* end) {
  *end = readable_;
  if (offset >= readable_) return false;
  std::uint64_t until = readable_;
  const bool hole = HoleSome(offset, &until);
  // A region always moves the caller on, and never past the good bytes.
  *end = until > offset ? std::min(until, readable_) : readable_;
  // An answer that does not move past offset counts as data, so a caller's walk cannot stall on
  // it.
  return hole && until > offset;
}

std::size_t FileContent::SendAt(std::uint64_t offset, std::size_t n, int out) {
  if (offset >= readable_ || n == 0 || out < 0) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, readable_ - offset));
  return std::min(SendSome(offset, want, out), want);
}
