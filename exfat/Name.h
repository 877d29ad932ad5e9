// File names: up to 255 UTF-16 units, compared through the up-case table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "exfat/ExfatVolume.h"

namespace exfat {

inline constexpr std::size_t kMaxNameUnits = 255;
// A name of 255 units in UTF-8: at most 3 bytes a unit (a pair is 4 bytes for 2).
inline constexpr std::size_t kMaxNameBytes = kMaxNameUnits * 3;

// The UTF-16 units of UTF-8 text; false for text that is not valid UTF-8 or
// longer than kMaxNameUnits units (no entry can hold such a name).
bool Utf8ToUnits(std::string_view text, std::u16string* units);

// The name as the listing shows it: UTF-8, a lone surrogate as '?'.
std::string NameText(std::u16string_view units);

// Equal through the volume's up-case table, as exFAT compares names.
bool SameName(const ExfatVolume* volume, std::u16string_view a, std::u16string_view b);

}  // namespace exfat
