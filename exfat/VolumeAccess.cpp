/*
 * Reads a sector-aligned byte range of the volume in bounded pieces, seeking before each one, and
 * shows the system's error when a piece fails.
 */
#include "exfat/VolumeAccess.h"

#include "disk/RawAccess.h"

namespace exfat {

bool ReadBytes(ExfatVolume* volume, std::uint64_t offset, void* buffer, std::uint64_t count, std::uint64_t* held) {
  const std::uint64_t sector = std::uint64_t{1} << volume->SectorShift;
  if (volume->Handle == nullptr || offset % sector != 0 || count % sector != 0) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Set only after the range check, so a refused range leaves *held untouched.
  if (held != nullptr) *held = 0;
  // Bound: count / kMaxReadBytes + 1 reads, each of at most kMaxReadBytes.
  while (count > 0) {
    // 40 MiB goes out as 16, 16 and 8 MiB.
    const std::uint32_t piece = count < kMaxReadBytes ? static_cast<std::uint32_t>(count) : kMaxReadBytes;
    if (!platform::SetFilePointer(volume->Handle, offset)) {
      const std::uint32_t code = platform::LastError();
      if (code != 0) ShowSystemError("# Error at SetFilePointer: ", code);
      return false;
    }
    std::uint32_t delivered = 0;
    if (!platform::ReadFile(volume->Handle, out, piece, &delivered)) {
      ShowSystemError("# Error at ReadFile: ", platform::LastError());
      return false;
    }
    // Without held a short delivery passes as a full piece; with it, the count ends at the last
    // byte delivered.
    if (held != nullptr && delivered < piece) {
      *held += delivered;
      return true;
    }
    if (held != nullptr) *held += piece;
    out += piece;
    offset += piece;
    count -= piece;
  }
  return true;
}

}  // namespace exfat
