/*
 * Extracts volume serials from boot sectors.
 */
#include "disk/BootSerial.h"

#include "format/LittleEndian.h"

std::uint32_t BootSerialOf(std::span<const std::uint8_t> boot, const PartitionKind& kind) {
  const SerialField f = kind.serial;
  // An 8-byte field must fit whole, though only 4 are read.
  if (f.bytes == 0 || !le::Fits(boot, f.offset, f.bytes)) return 0;
  return le::U32(boot, f.offset);
}
