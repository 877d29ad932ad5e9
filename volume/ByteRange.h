// Where a volume's bytes lie: a range of bytes of one disk, whatever holds
// the disk (an image file, a container, a block device, a descriptor that
// udisks2 handed over). Every reader is made from one and reads its volume
// through the device it opens; the drive letter is only the label the volume
// is shown under, never the way to its bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Platform.h"

struct ByteRange {
  // Opens a read-only device over exactly the range, positioned at its byte
  // 0; null with LastError set when it cannot be opened. Each call gives a
  // device with a position of its own.
  std::function<std::unique_ptr<platform::Device>()> open;
  std::uint64_t offset = 0;        // first byte on the disk, for what is shown
  std::uint64_t length = 0;        // bytes
  std::uint32_t sectorSize = 512;  // the disk's sector size
  char letter = 0;                 // the label the volume is shown under ('C'..'Y'); 0 for none

  // The range as messages name it: "C:", or "the volume" without a letter.
  std::string Name() const { return letter != 0 ? std::string{letter, ':'} : std::string("the volume"); }
  std::unique_ptr<platform::Device> Open() const {
    if (!open) {
      platform::SetLastError(platform::kErrorInvalidHandle);
      return nullptr;
    }
    return open();
  }
};

// The range over length bytes of disk (kept open by its owner for as long as
// the range is used) from byte offset.
inline ByteRange RangeOfDisk(platform::Device* disk, std::uint64_t offset, std::uint64_t length,
                             std::uint32_t sectorSize, char letter = 0) {
  ByteRange r;
  r.open = [disk, offset, length]() -> std::unique_ptr<platform::Device> {
    if (disk == nullptr) {
      platform::SetLastError(platform::kErrorInvalidHandle);
      return nullptr;
    }
    return disk->Window(offset, length);
  };
  r.offset = offset;
  r.length = length;
  r.sectorSize = sectorSize;
  r.letter = letter;
  return r;
}
