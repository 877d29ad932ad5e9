/*
 * Turns raw bytes into what a viewer page shows, either hex lines or valid UTF-8 text. For hex,
 * the offset width is worked out once from the end of the shown bytes and passed to the line
 * builder, so that columns align. For text, one character is decoded at a time and the window
 * advances by the length reported. No state is kept between calls.
 */
#include "panels/ViewerFormat.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char32_t kReplacement = 0xFFFD;

bool Continues(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

int OffsetDigits(std::uint64_t end) {
  // The width follows the last byte's offset, not the end: an end of 0x100000000 still takes 8
  // digits, one byte more takes 9.
  const std::uint64_t last = end == 0 ? 0 : end - 1;
  int digits = 1;
  // Bound: 16 digits of 64 bits.
  for (std::uint64_t v = last >> 4; v != 0; v >>= 4) ++digits;
  return digits < 8 ? 8 : digits;
}

std::string HexLine(std::uint64_t offset, std::span<const std::uint8_t> bytes, int digits) {
  if (bytes.size() > kHexLineBytes) bytes = bytes.first(kHexLineBytes);
  std::string line;
  line.reserve(static_cast<std::size_t>(digits) + 2 + kHexLineBytes * 3 + 1 + 2 + kHexLineBytes);
  // Digits beyond the given width are dropped, so it must cover the largest offset.
  for (int d = digits - 1; d >= 0; --d) line += kHexDigits[(offset >> (4 * d)) & 0xF];
  line += "  ";
  for (std::size_t i = 0; i < kHexLineBytes; ++i) {
    if (i == kHexLineBytes / 2) line += ' ';
    if (i < bytes.size()) {
      line += kHexDigits[bytes[i] >> 4];
      line += kHexDigits[bytes[i] & 0xF];
    } else {
      line += "  ";
    }
    if (i + 1 < kHexLineBytes) line += ' ';
  }
  line += "  ";
  for (std::uint8_t b : bytes) line += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  return line;
}

Utf8Char DecodeUtf8Char(std::span<const std::uint8_t> bytes) {
  // Only one byte is taken, so decoding resumes at the very next one: E2 82 41 gives two
  // replacements, then "A".
  const Utf8Char invalid{kReplacement, 1, false};
  // Length 0 makes no progress, so a decoding loop must test for empty input itself.
  if (bytes.empty()) return {kReplacement, 0, false};
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;  // the smallest value of the length: below it the form is overlong
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return invalid;  // a continuation byte, or 0xF8 to 0xFF
  }
  if (bytes.size() < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    if (!Continues(bytes[i])) return invalid;
    code = (code << 6) | (bytes[i] & 0x3F);
  }
  // C0 80 yields 0, below 0x80, and is refused as overlong; F4 90 80 80 yields 0x110000, past the
  // limit.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return invalid;
  return {code, length, true};
}

void AppendUtf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string DecodeUtf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Only a starting size: an invalid byte grows to three bytes of output.
  out.reserve(bytes.size());
  // Bound: every step takes at least one byte.
  while (!bytes.empty()) {
    const Utf8Char c = DecodeUtf8Char(bytes);
    if (c.valid)
      out.append(reinterpret_cast<const char*>(bytes.data()), c.length);
    else
      AppendUtf8(kReplacement, out);
    bytes = bytes.subspan(c.length);
  }
  return out;
}
