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

namespace {

// Adds a failing range to result, merged with the one before when they meet.
void AddBad(AroundResult* result, const UnreadableRange& r, std::uint32_t code) {
  if (result->code == 0) result->code = code;
  if (!result->bad.empty() && result->bad.back().offset + result->bad.back().length == r.offset)
    result->bad.back().length += r.length;
  else
    result->bad.push_back(r);
}

}  // namespace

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
  bool fresh = false;  // a failing range not known before
  // Reads [from, to) of the device into the buffer around its bad sectors.
  auto readStretch = [&](std::uint64_t from, std::uint64_t to) {
    AroundResult part;
    if (ReadAround(*volume->Handle, from, out + (from - offset), static_cast<std::uint32_t>(to - from), unit, &part))
      any = true;
    if (result->code == 0 && part.code != platform::kErrorHandleEof) result->code = part.code;
    for (const UnreadableRange& r : part.bad) {  // bound: the stretch's ranges
      AddBad(result, r, part.code);
      fresh = true;
      if (volume->KnownUnreadable.size() < kMaxKnownUnreadable) volume->KnownUnreadable.push_back({r, part.code});
    }
    result->delivered += part.delivered;
  };
  const std::uint64_t end = offset + count;
  // Bound: count / kMaxReadBytes + 1 pieces, each of at most kMaxReadBytes.
  for (std::uint64_t at = offset; at < end;) {
    const std::uint64_t pieceEnd = end - at < kMaxReadBytes ? end : at + kMaxReadBytes;
    // A range that failed before is not read again: a stalled sector would
    // stall each lookup that passes its folder, a bad one fail it again.
    std::vector<KnownUnreadable> known;
    for (const KnownUnreadable& k : volume->KnownUnreadable)  // bound: at most kMaxKnownUnreadable
      if (k.range.offset < pieceEnd && at < k.range.offset + k.range.length) known.push_back(k);
    std::sort(known.begin(), known.end(),
              [](const KnownUnreadable& a, const KnownUnreadable& b) { return a.range.offset < b.range.offset; });
    std::uint64_t cursor = at;
    for (const KnownUnreadable& k : known) {  // bound: the known ranges of the piece
      const std::uint64_t from = std::max(k.range.offset, at);
      const std::uint64_t to = std::min(k.range.offset + k.range.length, pieceEnd);
      if (to <= cursor) continue;
      if (from > cursor) readStretch(cursor, from);
      const std::uint64_t lost = std::max(from, cursor);
      AddBad(result, {lost, to - lost}, k.code);
      result->delivered += static_cast<std::uint32_t>(to - lost);
      cursor = to;
    }
    if (cursor < pieceEnd) readStretch(cursor, pieceEnd);
    at = pieceEnd;
  }
  // One box for a read that meets a failing range not met before: a folder
  // read again for every lookup, or a FAT block read again for every chain,
  // does not show it again.
  if (fresh && !quiet) ShowSystemError("# Error at ReadFile: ", result->code);
  if (!any) platform::SetLastError(result->code != 0 ? result->code : platform::kErrorIoDevice);
  return any;
}

}  // namespace exfat
