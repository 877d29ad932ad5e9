#include "volume/CaseFold.h"

#include <clocale>
#include <cwctype>

std::u32string CaseFolded(std::string_view text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {  // bound: every pass takes at least one byte
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    bool valid = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) {  // bound: at most 3 bytes
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t >> 6) != 2) valid = false;
      c = (c << 6) | (t & 0x3F);
    }
    if (!valid) {
      out.push_back(0xDC00 + b);  // a lone byte, apart from every code point of valid text
      ++i;
      continue;
    }
    if (utf8 != static_cast<locale_t>(0)) c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
    out.push_back(c);
    i += n;
  }
  return out;
}
