/*
 * Converts names between UTF-8 text and UTF-16 units, and compares units for a lookup. Text is
 * decoded strictly in one pass, and its units are then matched one by one against stored names.
 * The comparison indexes the volume's up-case table unchecked, so that table must be loaded first.
 */
#include "exfat/Name.h"

#include "exfat/UpCase.h"
#include "platform/CodePage.h"

namespace exfat {

bool Utf8ToUnits(std::string_view text, std::u16string* units) {
  units->clear();
  std::size_t i = 0;
  // Bound: each turn takes one to four bytes of text.
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if (b >= 0xC2 && b < 0xE0) {
      cp = b & 0x1F;
      n = 2;
    } else if (b >= 0xE0 && b < 0xF0) {
      cp = b & 0x0F;
      n = 3;
    } else if (b >= 0xF0 && b < 0xF5) {
      cp = b & 0x07;
      n = 4;
    } else {
      return false;
    }
    // Must come before the loop below, which reads text[i + 1] to text[i + n - 1] unchecked.
    if (text.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp < 0xE000))
      return false;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits give 0xD83D, the lower ten 0xDE00.
      cp -= 0x10000;
      units->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units->push_back(static_cast<char16_t>(cp));
    }
    // Tested after the push, so a refused name leaves its first units in *units.
    if (units->size() > kMaxNameUnits) return false;
    i += n;
  }
  return true;
}

std::string NameText(std::u16string_view units) {
  char out[kMaxNameBytes + 1];
  const std::size_t n = platform::WideToAnsi(units.data(), units.size(), out, sizeof out);
  return std::string(out, n);
}

bool SameName(const ExfatVolume* volume, std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)  // bound: the units of a name
    if (UpperOf(volume, a[i]) != UpperOf(volume, b[i])) return false;
  return true;
}

}  // namespace exfat
