// Drive letters of partitions, found by volume serial number.
#pragma once

#include <cstdint>

// The letter of the first mounted drive from C: to Y: whose volume serial
// number is serial, or 0 when none has it. A:, B: and Z: are never examined,
// nor CD-ROM drives; a drive whose serial cannot be queried matches nothing.
// Asks the system anew on every call.
char LetterBySerial(std::uint32_t serial);
