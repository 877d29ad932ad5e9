#include "disk/RawAccess.h"

#include <cstdio>
#include <string>

#include "disk/BoxLimit.h"
#include "platform/SectorSize.h"

namespace {

// The probe tries every sector size in turn, the smallest first.
constexpr std::uint32_t kFirstProbeSize = platform::kMinSectorSize;
constexpr std::uint32_t kLastProbeSize = platform::kMaxSectorSize;

// Byte offset of a sector: sector << shift in 64 bits (for a 32-bit sector
// the low half sector << shift and the high half sector >> (32 - shift)).
// False when it does not fit.
bool SectorOffset(std::uint64_t sector, std::int32_t shift, std::uint64_t* offset) {
  if (shift <= 0) {
    *offset = sector;
    return true;
  }
  if (shift >= 64 || sector > (~std::uint64_t{0} >> shift)) return false;
  *offset = sector << shift;
  return true;
}

}  // namespace

std::int32_t SeekDeviceSector(platform::Handle h, std::uint64_t sector, std::int32_t shift, const char* prefix) {
  std::uint64_t offset = 0;
  if (!SectorOffset(sector, shift, &offset)) return -1;
  if (!platform::SetFilePointer(h, offset)) {
    std::uint32_t code = platform::LastError();
    if (code != 0) ShowSystemError(prefix, code);
    return -1;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(offset));
}

std::int32_t SeekDiskSector(DiskInfo* disk, std::uint64_t sector) {
  return SeekDeviceSector(disk->Handle, sector, disk->SectorShift, nullptr);
}

SectorBuffer ReadDiskSector(DiskInfo* disk) {
  std::uint32_t size = disk->SectorSize ? disk->SectorSize : kFirstProbeSize;
  for (;;) {
    SectorBuffer buf(new std::uint8_t[size]);
    if (platform::ReadFile(disk->Handle, buf.get(), size, nullptr)) {
      if (size != disk->SectorSize) {
        disk->SectorShift = platform::SectorShiftOf(size);
        disk->SectorSize = size;
      }
      return buf;
    }
    std::uint32_t code = platform::LastError();
    // A raw disk refuses reads shorter than its sector: try the next power of two.
    if (code == platform::kErrorInvalidParameter && size < kLastProbeSize) {
      size *= 2;
      continue;
    }
    // The device took a read of this size and failed it at the disk: the
    // size is the disk's, so that the sectors after a bad one can be sought.
    if (disk->SectorSize == 0 && code != platform::kErrorInvalidParameter) {
      disk->SectorShift = platform::SectorShiftOf(size);
      disk->SectorSize = size;
    }
    ShowSystemError(nullptr, code);
    platform::SetLastError(code);
    return nullptr;
  }
}

std::string SystemErrorMessage(const char* prefix, std::uint32_t code) {
  constexpr std::size_t kBufferBytes = 1024;
  std::string text = platform::ErrorText(code);
  if (text.size() >= kBufferBytes) text.resize(kBufferBytes - 1);
  // Drop the closing CR LF of the system's texts.
  std::size_t n = text.size();
  if (n >= 2 && text[n - 2] == '\r') text.resize(n - 2);
  char message[kBufferBytes];
  std::snprintf(message, sizeof message, "%s (%u) %s", prefix ? prefix : "", code, text.c_str());
  return message;
}

void ShowSystemError(const char* prefix, std::uint32_t code) {
  // Past the limit of a disk's scan the failure is only counted.
  if (!ScanBoxLimit::Admit()) return;
  platform::ShowMessageBox("#Quillmoor#", SystemErrorMessage(prefix, code));
}

void ShowOpenError(const std::string& device, std::uint32_t code) {
  if (!ScanBoxLimit::Admit()) return;
  std::string text = SystemErrorMessage("# Error at CreateFile: ", code);
  const std::string explanation = platform::ExplainOpenFailure(device);
  if (!explanation.empty()) text += "\n\n" + explanation;
  platform::ShowMessageBox("#Quillmoor#", text);
}
