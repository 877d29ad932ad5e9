// The device libext2fs reads through: an io_manager of ours over an open,
// read-only platform device (a partition of an image, a volume opened by any
// other route), never a path the library would open itself.
//
// The library asks for blocks of its channel's block size, or for a byte
// count at a block (the superblock: 1,024 bytes at byte 1,024). A device of
// larger sectors is read in whole sectors around the range. Every write, and
// every open that asks for write access, is refused.
#pragma once

#include <cstdint>

extern "C" {
#include <ext2fs/ext2fs.h>
}

#include "platform/Platform.h"

namespace ext {

// The device the next open of DeviceManager() reads, with its sector size
// (512 to 32,768) and length in bytes. Holds for the calling thread until the
// open has run; the device must outlive the channel.
struct PendingDevice {
  platform::Device* device = nullptr;
  std::uint32_t sectorBytes = 512;
  std::uint64_t length = 0;
};
void SetPendingDevice(const PendingDevice& pending);

// The manager to hand to ext2fs_open2, with any name.
io_manager DeviceManager();

}  // namespace ext
