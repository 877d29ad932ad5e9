#include "exfat/VolumeAccess.h"

#include <algorithm>
#include <cstring>

#include "disk/RawAccess.h"

namespace exfat {

bool ReadBytes(ExfatVolume* volume, std::uint64_t offset, void* buffer, std::uint64_t count, std::uint64_t* held) {
  const std::uint64_t sector = std::uint64_t{1} << volume->SectorShift;
  if (volume->Handle == nullptr || offset % sector != 0 || count % sector != 0) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (held != nullptr) *held = 0;
  // Bound: count / kMaxReadBytes + 1 reads, each of at most kMaxReadBytes.
  while (count > 0) {
    const std::uint32_t piece = count < kMaxReadBytes ? static_cast<std::uint32_t>(count) : kMaxReadBytes;
    // File data (held) tells its failure in the file's message, with the
    // device's code left in LastError; the volume's structures in a box.
    if (!platform::SetFilePointer(volume->Handle, offset)) {
      const std::uint32_t code = platform::LastError();
      if (code != 0 && held == nullptr) ShowSystemError("# Error at SetFilePointer: ", code);
      platform::SetLastError(code);
      return false;
    }
    std::uint32_t delivered = 0;
    if (!platform::ReadFile(volume->Handle, out, piece, &delivered)) {
      const std::uint32_t code = platform::LastError();
      if (held == nullptr) ShowSystemError("# Error at ReadFile: ", code);
      platform::SetLastError(code);
      return false;
    }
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

namespace exfat {

bool ReadAroundBytes(ExfatVolume* volume, std::uint64_t offset, void* buffer, std::uint64_t count,
                     AroundResult* result, bool quiet) {
  *result = AroundResult();
  const std::uint64_t sector = std::uint64_t{1} << volume->SectorShift;
  if (volume->Handle == nullptr || offset % sector != 0 || count % sector != 0) {
    result->code = platform::kErrorInvalidParameter;
    return false;
  }
  // The device's own sector is what fails on a dying disk; the volume's
  // sectors are whole device sectors (the open checks that).
  const std::uint32_t unit = volume->DeviceSectorBytes != 0 ? volume->DeviceSectorBytes : volume->BytesPerSector;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // What lies past the device's end (a truncated image) reads as zeros.
  std::memset(out, 0, static_cast<std::size_t>(count));
  bool any = false;
  // Bound: count / kMaxReadBytes + 1 pieces, each of at most kMaxReadBytes.
  while (count > 0) {
    const std::uint32_t piece = count < kMaxReadBytes ? static_cast<std::uint32_t>(count) : kMaxReadBytes;
    AroundResult part;
    if (ReadAround(*volume->Handle, offset, out, piece, unit, &part)) any = true;
    if (result->code == 0) result->code = part.code;
    for (const UnreadableRange& r : part.bad) {  // bound: the piece's ranges
      if (!result->bad.empty() && result->bad.back().offset + result->bad.back().length == r.offset)
        result->bad.back().length += r.length;
      else
        result->bad.push_back(r);
    }
    result->delivered += part.delivered;
    out += piece;
    offset += piece;
    count -= piece;
  }
  // One box for each failing range, the first time a read meets it: a
  // folder read again for every lookup, or a FAT block read again for every
  // chain, does not show it again.
  bool unseen = false;
  for (const UnreadableRange& r : result->bad) {  // bound: the ranges of this read
    const auto known = std::find_if(volume->ShownUnreadable.begin(), volume->ShownUnreadable.end(),
                                    [&](const UnreadableRange& s) { return s.offset == r.offset && s.length == r.length; });
    if (known != volume->ShownUnreadable.end()) continue;
    unseen = true;
    if (volume->ShownUnreadable.size() < kMaxShownUnreadable) volume->ShownUnreadable.push_back(r);
  }
  if (unseen && !quiet) ShowSystemError("# Error at ReadFile: ", result->code);
  if (!any) platform::SetLastError(result->code != 0 ? result->code : platform::kErrorIoDevice);
  return any;
}

}  // namespace exfat
