// Names compared without regard to case, as the system's drives compare them
// (the readers of the system's drives and of NTFS: an exact match first, then
// this one).
#pragma once

#include <string>
#include <string_view>

// The code points of UTF-8 text, each taken to its upper case (towupper of
// the C.UTF-8 locale; left as they are where that locale is missing). A byte
// that starts no valid sequence is kept as a unit of its own (0xDC00 plus
// the byte), so that a name that is no valid UTF-8 still matches itself.
std::u32string CaseFolded(std::string_view text);
