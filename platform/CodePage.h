// Conversion from UTF-16LE to the system's 8-bit code page, which is UTF-8 here
// (WideCharToMultiByte with CP_ACP and no flags).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The default character, stored for a unit that has no character of its own
// (a lone surrogate).
inline constexpr char kDefaultChar = '?';

// Converts units[0..count) to UTF-8 into out, which holds capacity bytes.
// Surrogate pairs become one 4-byte character. Conversion stops before a
// character that would not fit whole, so the output is never cut inside a
// character. Returns the number of bytes stored; no terminator is added.
std::size_t WideToAnsi(const char16_t* units, std::size_t count, char* out, std::size_t capacity);

}  // namespace platform
