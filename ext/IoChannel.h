// The device libext2fs reads through: an io_manager of ours over an open,
// read-only platform device (a partition of an image, a volume opened by any
// other route), never a path the library would open itself.
//
// The library asks for blocks of its channel's block size, or for a byte
// count at a block (the superblock: 1,024 bytes at byte 1,024). A device of
// larger sectors is read in whole sectors around the range. Every write, and
// every open that asks for write access, is refused.
//
// A failing disk: the library reads its own structures (superblock, group
// descriptors, bitmaps, inode tables, directory and extent blocks) and file
// data through the same calls. A metadata read that fails is read again in
// halves down to single sectors (volume/ReadAround.h): the sectors that read
// are kept, the others zero-filled and remembered, so that one bad sector
// of an inode table costs the inodes in that sector only, and the reader
// asks (Unreadable) whether what it took from a block lay in zeros. File
// data is never zero-filled: FileData reads under DataReads, where a read
// that fails fails whole, and finds the readable prefix itself.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <ext2fs/ext2fs.h>
}

#include "platform/Platform.h"
#include "volume/ReadAround.h"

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

// Whether volume bytes [offset, offset + length) overlap a range that the
// latest metadata read of it could not give (zeros stand for it); *code (may
// be null) gets that read's failure code. A later read that gives the range
// forgets it. False for a channel of another manager.
bool Unreadable(io_channel channel, std::uint64_t offset, std::uint64_t length, std::uint32_t* code = nullptr);

// Whether the channel remembers any unreadable range.
bool AnyUnreadable(io_channel channel);

// The unreadable ranges that overlap [offset, offset + length), in order.
std::vector<UnreadableRange> UnreadableIn(io_channel channel, std::uint64_t offset, std::uint64_t length);

// The library's code for a failure of the device (a code of platform/
// Platform.h): the errno it stands for (EIO, ETIMEDOUT, ...), so that the
// text is the system's and the program's code comes back from it.
long LibraryCodeOf(std::uint32_t code);

// The failure code of the channel's latest failed read (a code of
// platform/Platform.h: kErrorIoDevice, kErrorTimeout, ...); 0 before any.
std::uint32_t LastFailure(io_channel channel);

// While one lives, the channel's reads are file data: a read that fails
// fails whole (the library's call returns the device's error), nothing is
// zero-filled or remembered.
class DataReads {
 public:
  explicit DataReads(io_channel channel);
  ~DataReads();
  DataReads(const DataReads&) = delete;
  DataReads& operator=(const DataReads&) = delete;

 private:
  io_channel channel_;
  bool was_;
};

// Reads count bytes at volume byte offset (whole sectors of the channel's
// device at a sector boundary) as file data: true when all of them read;
// else *good gets how many bytes from offset read before the first sector
// that failed (reading sector by sector after a whole read fails), *code the
// failure. For the readable prefix of a block the library could not give.
bool ReadDataPrefix(io_channel channel, std::uint64_t offset, void* buffer, std::uint32_t count,
                    std::uint32_t* good, std::uint32_t* code);
// The sector size of the channel's device; 512 for another manager.
std::uint32_t SectorBytes(io_channel channel);

}  // namespace ext
