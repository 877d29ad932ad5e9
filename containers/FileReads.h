// Reads shared by the container readers of their own (qcow2, VHD, VMDK):
// whole preads of the container file, and the bytes beneath an unallocated
// cluster or grain.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "platform/SectorDevice.h"

namespace containers {

// n bytes at offset of fd, or false (an error, or the file ends first).
inline bool ReadFull(int fd, std::uint64_t offset, void* buf, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < n) {  // bound: each pass reads at least one byte or ends
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// A cluster or grain never written: the parent's (backing file's) bytes,
// zeros past its end or without one; false with *code when the parent fails.
inline bool ReadBeneath(platform::ByteSource* parent, std::uint64_t at, std::uint8_t* out, std::size_t piece,
                        std::uint32_t* code) {
  std::size_t got = 0;
  if (parent != nullptr) {
    const std::int64_t r = parent->ReadAt(at, out, piece, code);
    if (r < 0) return false;
    got = static_cast<std::size_t>(r);
  }
  std::memset(out + got, 0, piece - got);
  return true;
}

}  // namespace containers
