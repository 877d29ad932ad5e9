// Code pages of names on disk. Long names and the system's names are UTF-16
// or UTF-8 and go to the program's text, UTF-8 (WideCharToMultiByte with
// CP_ACP and no flags); short names of FAT entries are in the OEM code page of
// the system that wrote them and are converted with glibc's iconv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The default character, stored for a unit that has no character of its own
// (a lone surrogate).
inline constexpr char kDefaultChar = '?';

// Converts units[0..count) to UTF-8 into out, which holds capacity bytes.
// Surrogate pairs become one 4-byte character. Conversion stops before a
// character that would not fit whole, so the output is never cut inside a
// character. Returns the number of bytes stored; no terminator is added.
std::size_t WideToAnsi(const char16_t* units, std::size_t count, char* out, std::size_t capacity);

// The OEM code page short names are read in unless another is selected: the
// program's language is Russian, and DOS and Windows in Russian write 866.
inline constexpr unsigned kDefaultOemCodePage = 866;

// Selects the OEM code page by number (437, 850, 852, 866, 1251, ...). False,
// with the selection unchanged and the reason in *error (may be null), when
// iconv has no converter "CPn", or when the code page is not one byte per
// character with the printable ASCII characters in their places (a
// double-byte or EBCDIC code page).
bool SelectOemCodePage(unsigned number, std::string* error);
unsigned SelectedOemCodePage();

// Converts count bytes of the selected OEM code page to UTF-8 into out, which
// holds capacity bytes: bytes below 0x80 as they are, every other byte as its
// character, U+FFFD for a byte the code page leaves undefined. Never cut
// inside a character. Returns the number of bytes stored; no terminator.
std::size_t OemToUtf8(const std::uint8_t* bytes, std::size_t count, char* out, std::size_t capacity);

// Code pages known by a number of their own where iconv names them otherwise.
inline constexpr unsigned kCodePageKoi8r = 20866;   // KOI8-R
inline constexpr unsigned kCodePageLatin1 = 28591;  // ISO-8859-1

// The UTF-8 text of byte in code page number, from the same table that short
// names are read with (built once through iconv): a byte below 0x80 as
// itself, U+FFFD for a byte the code page leaves undefined. Empty when the
// system cannot convert that code page. The text lives for the whole run.
std::string_view CodePageCharacter(unsigned number, std::uint8_t byte);

}  // namespace platform
