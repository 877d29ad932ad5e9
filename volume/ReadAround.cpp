/*
 * Tries the whole piece first and halves it only on failure, so a sound disk costs one read. The
 * recursion takes the front half first and shares one AroundResult, where it sums the bytes, keeps
 * the first error code and appends bad ranges by rising offset. ReadAround resets that result
 * before the descent; DescribeUnreadable turns it into message text.
 */
#include "volume/ReadAround.h"

#include <cstring>

#include "volume/HeldFile.h"

namespace {

// One piece: read whole, or split in halves (at a sector boundary) until the
// pieces are single sectors. Bound: the recursion halves count each level,
// so it is at most log2(count / sectorSize) deep.
void ReadPiece(platform::Device& device, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count,
               std::uint32_t sectorSize, AroundResult* result, bool* any) {
  std::uint32_t delivered = 0;
  if (device.Seek(offset) && device.Read(buffer, count, &delivered)) {
    *any = true;
    result->delivered += delivered;
    return;
  }
  const std::uint32_t code = platform::LastError();
  // Later failures keep the first code; a failure that left no code becomes an I/O error, since 0
  // means none failed.
  if (result->code == 0) result->code = code == 0 ? platform::kErrorIoDevice : code;
  const std::uint32_t sectors = count / sectorSize;
  if (code == platform::kErrorHandleEof) return;  // past the device's end: nothing more to try
  if (sectors <= 1 || code == platform::kErrorTimeout) {
    std::memset(buffer, 0, count);
    result->delivered += count;
    // Front-to-back order means only the last range can touch this one: 512 bytes at 4096, then
    // 512 at 4608, become 1024 at 4096.
    if (!result->bad.empty() && result->bad.back().offset + result->bad.back().length == offset)
      result->bad.back().length += count;
    else
      result->bad.push_back({offset, count});
    return;
  }
  // 7 sectors split into 3 and 4; with at least two, neither half is empty.
  const std::uint32_t head = sectors / 2 * sectorSize;
  ReadPiece(device, offset, buffer, head, sectorSize, result, any);
  ReadPiece(device, offset + head, buffer + head, count - head, sectorSize, result, any);
}

}  // namespace

bool ReadAround(platform::Device& device, std::uint64_t offset, void* buffer, std::uint32_t count,
                std::uint32_t sectorSize, AroundResult* result) {
  *result = AroundResult();
  if (sectorSize == 0 || count == 0) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    result->code = platform::kErrorInvalidParameter;
    return false;
  }
  bool any = false;
  ReadPiece(device, offset, static_cast<std::uint8_t*>(buffer), count, sectorSize, result, &any);
  // The end-of-device return leaves the buffer untouched, so it is zeroed here.
  if (!any) {
    std::memset(buffer, 0, count);
    platform::SetLastError(result->code);
  }
  return any;
}

std::string DescribeUnreadable(const AroundResult& result) {
  constexpr std::size_t kNamed = 4;
  std::string text;
  for (std::size_t i = 0; i < result.bad.size() && i < kNamed; ++i) {
    const UnreadableRange& r = result.bad[i];
    if (!text.empty()) text += ", ";
    text += "bytes " + std::to_string(r.offset) + " to " + std::to_string(r.offset + r.length - 1) + " (" +
            std::to_string(r.length) + " bytes)";
  }
  if (result.bad.size() > kNamed) text += " and " + std::to_string(result.bad.size() - kNamed) + " more ranges";
  text += " cannot be read: ";
  text += ErrorCodeText(result.code);
  return text;
}
