#include "platform/CodePage.h"

namespace platform {

std::size_t WideToAnsi(const char16_t* units, std::size_t count, char* out, std::size_t capacity) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = units[i];
    if (c < 0x80) {
      // ASCII, most of what file names hold, goes across as it is.
      if (n == capacity) break;
      out[n++] = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(units[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = static_cast<unsigned char>(kDefaultChar);
    }
    char buf[4];
    std::size_t len;
    if (c < 0x80) {  // the default character of a lone surrogate
      buf[0] = static_cast<char>(c);
      len = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      len = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      len = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (c >> 18));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      len = 4;
    }
    if (capacity - n < len) break;
    for (std::size_t k = 0; k < len; ++k) out[n + k] = buf[k];
    n += len;
  }
  return n;
}

}  // namespace platform
