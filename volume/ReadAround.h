// Reads of a volume's own structures that go around the sectors a failing
// disk cannot give: a FAT block, a directory cluster, an allocation bitmap or
// an inode table read as one piece fails as a whole when one of its sectors
// is bad, and the program would lose every entry of it. ReadAround reads the
// piece again in halves, down to single sectors, keeps every sector that
// reads, zero-fills the ones that do not and names them, so that the reader
// can use the rest and say what it lost.
//
// File data is not read so: a reader of a file's bytes gives the good prefix
// and fails at the first bad sector (FileContent::ReadAt), so that no zeros
// pass for data unless the user asks for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"

struct UnreadableRange {
  std::uint64_t offset = 0;  // device bytes from the device's start
  std::uint64_t length = 0;
};

struct AroundResult {
  // The ranges of the piece that could not be read, in order, neighbours
  // merged; zeros stand in the buffer for them. Empty when all of it read.
  std::vector<UnreadableRange> bad;
  std::uint32_t code = 0;      // the first failure's code; 0 when none failed
  std::uint32_t delivered = 0;  // as Device::Read: short where the device ends
  bool Whole() const { return bad.empty(); }
};

// Reads count bytes at offset of device into buffer (offset and count whole
// sectors of sectorSize). True when at least one sector was read; *result
// then names what could not be. A read that does not answer within the read
// bound (kErrorTimeout) is not split: a stalled disk would stall each piece.
// False when nothing could be read: *result->code tells why, and the buffer
// is zeros. The device's position after the call is unspecified.
bool ReadAround(platform::Device& device, std::uint64_t offset, void* buffer, std::uint32_t count,
                std::uint32_t sectorSize, AroundResult* result);

// "bytes 4096 to 4607 (512 bytes) cannot be read: Input/output error": the
// ranges of result with the first failure's text, for the readers' messages;
// at most a few ranges are named, then how many more.
std::string DescribeUnreadable(const AroundResult& result);
