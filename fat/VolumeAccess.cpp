/*
 * Moves the volume's handle to a sector and reads from wherever it stands, so each read depends on
 * the seek before it.
 */
#include "fat/VolumeAccess.h"

#include "disk/RawAccess.h"

std::int32_t SeekVolumeSector(const FatVolume* volume, std::uint32_t sector) {
  return SeekDeviceSector(volume->Handle, sector, volume->SectorShift, "# Error at SetFilePointer: ");
}

std::int32_t ReadVolume(const FatVolume* volume, void* buffer, std::int32_t count) {
  // Cast to unsigned below, a count of -1 would ask for 4294967295 bytes.
  if (count < 0) {
    ShowSystemError("# Error at ReadFile: ", platform::kErrorInvalidParameter);
    return 0;
  }
  if (!platform::ReadFile(volume->Handle, buffer, static_cast<std::uint32_t>(count), nullptr)) {
    ShowSystemError("# Error at ReadFile: ", platform::LastError());
    return 0;
  }
  return 1;
}
