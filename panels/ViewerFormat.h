// How the file viewer shows bytes: hex lines, and text decoded as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Bytes of one hex line.
inline constexpr std::size_t kHexLineBytes = 16;

// Hex digits of the offsets shown for a file whose shown bytes end at end:
// 8, or more when the last offset needs them.
int OffsetDigits(std::uint64_t end);

// One hex line: the offset in upper-case hex with digits digits, two blanks,
// up to 16 bytes as two hex digits each with a blank between them and one
// more after the eighth, two blanks, and the same bytes as characters
// (printable ASCII as itself, every other byte as "."). A short last line is
// filled with blanks where its missing bytes would be, so that its characters
// stand in the same column as those of a whole line.
std::string HexLine(std::uint64_t offset, std::span<const std::uint8_t> bytes, int digits);

// One character of UTF-8 text at the start of bytes.
struct Utf8Char {
  char32_t code = 0;        // U+FFFD for a byte that starts no valid sequence
  std::size_t length = 0;   // bytes taken: the sequence, or 1 for an invalid byte
  bool valid = false;
};
// Decodes the character that bytes starts with (bytes not empty). A sequence
// is valid in its shortest form, outside the surrogates and up to U+10FFFF;
// anything else takes one byte and is invalid. A sequence cut off by the end
// of bytes is invalid too: the caller gives the bytes up to the end of the
// file or at least 4 of them.
Utf8Char DecodeUtf8Char(std::span<const std::uint8_t> bytes);

// A window of bytes as valid UTF-8: every invalid byte becomes U+FFFD.
std::string DecodeUtf8(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of code (a scalar value) to out.
void AppendUtf8(char32_t code, std::string& out);
