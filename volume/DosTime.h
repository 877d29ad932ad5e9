// The FAT date and time encoding, which FAT and exFAT entries share.
#pragma once

#include <cstdint>

// A FAT date and time (local time, 2-second steps) as seconds since 1970 UTC,
// through the local time zone as the entry was written in it. False for a
// date of 0 or fields out of their ranges.
bool DosTimeToUnix(std::uint16_t date, std::uint16_t time, std::int64_t* seconds);
