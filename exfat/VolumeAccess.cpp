#include "exfat/VolumeAccess.h"

#include "disk/RawAccess.h"

namespace exfat {

bool ReadBytes(ExfatVolume* volume, std::uint64_t offset, void* buffer, std::uint64_t count) {
  const std::uint64_t sector = std::uint64_t{1} << volume->SectorShift;
  if (volume->Handle == nullptr || offset % sector != 0 || count % sector != 0) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Bound: count / kMaxReadBytes + 1 reads, each of at most kMaxReadBytes.
  while (count > 0) {
    const std::uint32_t piece = count < kMaxReadBytes ? static_cast<std::uint32_t>(count) : kMaxReadBytes;
    if (!platform::SetFilePointer(volume->Handle, offset)) {
      const std::uint32_t code = platform::LastError();
      if (code != 0) ShowSystemError("# Error at SetFilePointer: ", code);
      return false;
    }
    if (!platform::ReadFile(volume->Handle, out, piece, nullptr)) {
      ShowSystemError("# Error at ReadFile: ", platform::LastError());
      return false;
    }
    out += piece;
    offset += piece;
    count -= piece;
  }
  return true;
}

}  // namespace exfat
