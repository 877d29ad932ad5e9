/*
 * Cuts each access to a file's bytes to its limits before handing it to the reader's own ReadSome,
 * HoleSome or SendSome. Two limits matter: size_, the claimed length, and readable_, where the
 * good bytes end. ReadAt reports meeting the second as a failure, while HoleAt and SendAt simply
 * stop there.
 */
#include "volume/FileContent.h"

#include <algorithm>

std::string FileContent::Bytes(std::uint64_t good, std::uint64_t size) {
  return std::to_string(good) + " of " + std::to_string(size) + " bytes";
}

std::string DisplayPath(char letter, std::string_view directory, std::string_view name) {
  std::string path{letter, ':'};
  path += directory.empty() ? std::string_view("\\") : directory;
  path += name;
  return path;
}

ReadResult FileContent::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  ReadResult r;
  if (offset >= size_ || n == 0) return r;
  const std::uint64_t want = std::min<std::uint64_t>(n, size_ - offset);
  // With a size of 4096 and 1024 readable, a read of 4096 bytes at 512 wants 3584, stores the 512
  // good ones and then fails with damage_ as its message.
  const std::uint64_t good = offset < readable_ ? std::min<std::uint64_t>(want, readable_ - offset) : 0;
  if (good > 0) {
    std::string cause;
    const std::int64_t got = ReadSome(offset, buffer, static_cast<std::size_t>(good), &cause);
    if (got < 0 || static_cast<std::uint64_t>(got) < good) {
      r.bytes = got < 0 ? 0 : static_cast<std::size_t>(got);
      r.failed = true;
      error_ = name_ + ": read error after " + Bytes(offset + r.bytes, size_) + ": " + cause;
      return r;
    }
    r.bytes = static_cast<std::size_t>(got);
  }
  if (good < want) {
    r.failed = true;
    error_ = damage_;
  }
  return r;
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
