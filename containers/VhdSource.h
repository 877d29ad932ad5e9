// The disk inside a fixed or dynamic VHD, read by our own code: a fixed disk
// is its bytes before the footer, a dynamic one its block allocation table
// (held in memory) and the blocks it points to, unallocated blocks as zeros.
// (libvhdi reads a dynamic VHD at some 40 MB/s, 40 times slower than its
// file; differencing VHDs and VHDX still go through it.)
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/SectorDevice.h"

namespace containers {

using platform::ByteSource;

// The disk of the VHD open as fd (owned from here on, closed on failure
// too), of fileSize bytes, whose footer (checked) is given. Null with the
// check that failed in *why.
std::shared_ptr<ByteSource> OpenVhdSource(int fd, std::uint64_t fileSize, std::span<const std::uint8_t> footer,
                                          std::string* why);

}  // namespace containers
