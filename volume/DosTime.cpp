/*
 * Unpacks the bit fields of a FAT date and time and lets mktime turn them into UTC seconds.
 */
#include "volume/DosTime.h"

#include <ctime>

bool DosTimeToUnix(std::uint16_t date, std::uint16_t time, std::int64_t* seconds) {
  std::tm tm{};
  // A date of 0x5821 holds year 44, month 1 and day 1: 1 January 2024.
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  if (date == 0 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return false;
  // With -1 mktime works out itself whether summer time applied.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  *seconds = static_cast<std::int64_t>(t);
  return true;
}
