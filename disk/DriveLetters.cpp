/*
 * Finds a drive letter by comparing the volume serials of mounted drives in letter order, stopping
 * at the first match.
 */
#include "disk/DriveLetters.h"

#include <string>

#include "platform/Platform.h"

namespace {

constexpr int kFirstDrive = 2;  // C:
constexpr int kLastDrive = 24;  // Y:

}  // namespace

char LetterBySerial(std::uint32_t serial) {
  platform::Platform& system = platform::Current();
  for (int i = kFirstDrive; i <= kLastDrive; ++i) {
    // The set of drives is asked anew for each letter.
    if ((system.LogicalDrives() & (1u << i)) == 0) continue;
    // Bit i of the drive mask is letter 'A' + i: 2 gives C.
    const char letter = static_cast<char>('A' + i);
    const std::string root = {letter, ':', '\\'};
    if (system.DriveType(root) == platform::kDriveCdrom) continue;
    std::uint32_t volumeSerial = 0;
    if (!system.VolumeSerial(root, &volumeSerial)) continue;
    if (volumeSerial == serial) return letter;
  }
  return 0;
}
