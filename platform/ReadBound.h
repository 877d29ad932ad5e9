// How long one read of a disk may take before it is given up. A failing disk
// can hold a read for minutes; a read that has not answered within the bound
// fails (kErrorTimeout) and the program goes on with the next one, so that a
// stall costs one read, not the drive. Set once from the command line
// (--read-timeout), read by every backend and by the children that read
// through libraries.
#pragma once

#include <chrono>

namespace platform {

inline constexpr std::chrono::milliseconds kDefaultReadBound{30'000};

void SetReadBound(std::chrono::milliseconds bound);
std::chrono::milliseconds ReadBound();

}  // namespace platform
