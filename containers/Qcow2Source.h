// The disk inside a qcow2 image (versions 2 and 3), read by our own code:
// the header, the L1 table (held in memory), L2 tables (a few cached) and
// the clusters they point to, standard or zlib-compressed; a cluster that
// is unallocated reads from the backing file (or as zeros without one), and
// one marked zero (version 3) reads as zeros whatever lies beneath.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/SectorDevice.h"

namespace containers {

using platform::ByteSource;

struct Qcow2Header {
  std::uint32_t version = 0;
  std::uint32_t clusterBits = 0;
  std::uint64_t size = 0;          // of the disk
  std::uint64_t l1Offset = 0;
  std::uint32_t l1Size = 0;        // entries
  std::uint64_t backingOffset = 0;
  std::uint32_t backingLength = 0;  // 0: no backing file
};

// The header of a qcow2 file of fileSize bytes from its first bytes; false
// with the check that failed in *why.
bool ParseQcow2Header(std::span<const std::uint8_t> head, std::uint64_t fileSize, Qcow2Header* out, std::string* why);

// The disk of the file open as fd (owned from here on, closed on failure
// too), over backing (null: none). Null with the reason when its L1 table
// cannot be read or points to an L2 table outside the file.
std::shared_ptr<ByteSource> OpenQcow2Source(int fd, std::uint64_t fileSize, const Qcow2Header& header,
                                            std::shared_ptr<ByteSource> backing, std::string* why);

}  // namespace containers
