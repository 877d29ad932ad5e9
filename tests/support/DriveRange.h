// The byte range of a scripted drive of the fake platform ("\\.\X:" and the
// sector size its query gives), for tests, fuzzers and benchmarks that open
// a volume on its own, without a drive table.
#pragma once

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "volume/ByteRange.h"

namespace testsupport {

inline ByteRange DriveRange(char letter) {
  ByteRange r;
  const std::string device = std::string("\\\\.\\") + letter + ":";
  r.open = [device]() { return std::unique_ptr<platform::Device>(platform::CreateFileA(device)); };
  r.sectorSize = platform::Current().BytesPerSector(std::string{letter, ':'});
  r.letter = letter;
  return r;
}

}  // namespace testsupport

#include "platform/SectorDevice.h"

namespace testsupport {

// The range of length bytes from offset of the image file at path, read
// with sectors of sectorSize bytes; its device opens nothing when the file
// does not.
inline ByteRange FileRange(const std::string& path, std::uint64_t offset, std::uint64_t length,
                           std::uint32_t sectorSize = 512, char letter = 'C') {
  std::shared_ptr<platform::ByteSource> source = platform::OpenReadOnlySource(path.c_str());
  std::shared_ptr<platform::Device> disk;
  if (source) disk = std::make_shared<platform::SectorDevice>(source, 0, source->Size(), sectorSize);
  // A window of the file's device, as a partition's range is one of its
  // disk's; the range keeps that device.
  ByteRange r = RangeOfDisk(disk.get(), offset, length, sectorSize, letter);
  r.open = [disk, open = r.open]() -> std::unique_ptr<platform::Device> {
    if (!disk) {
      platform::SetLastError(platform::kErrorFileNotFound);
      return nullptr;
    }
    return open();
  };
  return r;
}

}  // namespace testsupport
