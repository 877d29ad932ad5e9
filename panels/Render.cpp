#include "panels/Render.h"

#include "volume/RecoveryWord.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "panels/FreeCount.h"
#include "platform/FileAttributes.h"

namespace {

constexpr std::size_t kDirNameColumn = 18;
constexpr std::size_t kFileNameColumn = 20;
constexpr std::size_t kSizeColumn = 10;

// Upper-case hexadecimal with at least two digits, as "%02X" gives it.
std::size_t Hex(std::uint32_t value, char* out) {
  char digits[8];
  std::size_t n = 0;
  do {  // bound: 8 digits of 32 bits
    digits[n++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  if (n < 2) digits[n++] = '0';
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// Builds the line of an item that is shown into line and returns its length
// in characters, counted from the parts: the name's characters as shown and
// the ASCII of the rest. The render of a big directory makes tens of thousands of
// lines, so the size and the attributes are formatted without printf.
std::size_t BuildLine(const FileItem& item, std::string& line) {
  const bool dir = (item.Attributes & attr::kDirectory) != 0;
  char size[24];  // 20 digits of 64 bits
  std::size_t sizeLength = 5;
  if (dir) {
    std::memcpy(size, "<DIR>", 5);
  } else {
    // All digits of 64 bits; a size beyond ten digits widens its column.
    sizeLength = static_cast<std::size_t>(std::to_chars(size, size + sizeof size, item.Size).ptr - size);
  }
  char attr[8];
  const std::size_t attrLength = Hex(item.Attributes, attr);
  const std::size_t column = dir ? kDirNameColumn : kFileNameColumn;
  const std::size_t sizeFill = sizeLength < kSizeColumn ? kSizeColumn - sizeLength : 0;

  // Room for a name of ASCII; one with other characters grows the line once.
  line.reserve(item.Name.size() + column + (dir ? 2 : 0) + 2 + sizeFill + sizeLength + 6 + attrLength);
  if (dir) line += '[';
  const std::size_t nameChars = AppendShownName(line, item.Name);
  const std::size_t nameFill = nameChars < column ? column - nameChars : 0;
  line.append(nameFill, ' ');
  if (dir) line += ']';
  line += "  ";
  line.append(sizeFill, ' ');
  line.append(size, sizeLength);
  line += "      ";
  line.append(attr, attrLength);
  const std::size_t shown = (dir ? 2 : 0) + nameChars + nameFill + 2 + sizeFill + sizeLength + 6 + attrLength;
  // A deleted entry's line says so after a tab, and how well it comes back.
  if (item.State != Recovery::kLive) {
    line += kDeletedMark;
    line += RecoveryWord(item.State);
  }
  return shown;
}

}  // namespace

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at p (left bytes), or 0 when none
// starts there; *bad then tells how many bytes one U+FFFD stands for: the
// lead byte and the continuation bytes that fit it before the sequence broke
// off (at least 1).
std::size_t SequenceAt(const unsigned char* p, std::size_t left, std::size_t* bad) {
  const unsigned char b = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < length && k < left; ++k) {  // bound: 4 bytes
    const unsigned char c = p[k];
    if (k == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) break;
  }
  if (k == length) return length;
  *bad = k;
  return 0;
}

}  // namespace

std::size_t AppendShownName(std::string& line, std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  std::size_t chars = 0;
  std::size_t i = 0;
  // Printable ASCII, what most names are made of, is found eight bytes at a
  // time: a byte of 0x80 or more has its top bit set; one below 0x20, or
  // 0x7F once flipped to 0x00, sets its top bit when 0x20 (0x01) is taken
  // from it, and had it clear before.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  for (; n - i >= 8; i += 8) {  // bound: the name's length
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t del = w ^ (0x7F * kOnes);
    if (((w | ((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del)) & kHigh) != 0) break;
  }
  line.append(name.data(), i);
  chars = i;
  // Bound: the name's bytes; every step takes at least one.
  while (i < n) {
    // A run of printable ASCII goes across whole.
    std::size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x7F) ++run;
    if (run > i) {
      line.append(name.data() + i, run - i);
      chars += run - i;
      i = run;
      continue;
    }
    if (p[i] < 0x80) {  // a control character: U+0000..U+001F, U+007F
      line += '?';
      ++i;
    } else {
      std::size_t bad = 0;
      const std::size_t length = SequenceAt(p + i, n - i, &bad);
      if (length != 0) {
        line.append(name.data() + i, length);
        i += length;
      } else {
        line += kReplacement;
        i += bad;
      }
    }
    ++chars;
  }
  return chars;
}

std::string ShownName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  AppendShownName(shown, name);
  return shown;
}

std::size_t Utf8Length(std::string_view text) {
  // Eight bytes at a time: a byte continues a sequence when its bit 7 is set
  // and its bit 6 is clear; shifting the word left by one brings each byte's
  // bit 6 under its bit 7. The marks, moved down to bit 0 of their bytes, are
  // summed by one multiplication into the top byte.
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  const char* p = text.data();
  std::size_t left = text.size();
  std::size_t n = 0;
  for (; left >= 8; p += 8, left -= 8) {  // bound: the text's length
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t marks = (w & ~(w << 1) & kHigh) >> 7;
    n += 8 - static_cast<std::size_t>((marks * kOnes) >> 56);
  }
  for (; left > 0; ++p, --left)
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view DeletedWordOf(std::string_view line) {
  const std::size_t at = line.find(kDeletedMark);
  return at == std::string_view::npos ? std::string_view() : line.substr(at + kDeletedMark.size());
}

std::string_view WithoutDeletedMark(std::string_view line) {
  const std::size_t at = line.find(kDeletedMark);
  return at == std::string_view::npos ? line : line.substr(0, at);
}

std::string DeletedStateText(const FileItem& item) {
  if (item.State == Recovery::kLive) return {};
  std::string text = std::string("deleted ") + RecoveryWord(item.State);
  if (!item.StateNote.empty()) text += ": " + ShownMessage(item.StateNote);
  return text;
}

std::optional<std::string> PanelLine(const FileItem& item) {
  if (item.Attributes == attr::kVolumeLabel) return std::nullopt;
  std::string line;
  BuildLine(item, line);
  return line;
}

void RenderPanel(PanelView& view, Panel& panel) {
  const int n = panel.Number;
  ShowPartitionFigures(view, panel, true, false);  // the left panel's characteristics

  std::vector<std::string> lines;
  std::vector<std::string> tips;
  std::size_t longest = 0;
  // Bounded by the list's length.
  for (const FileItem* item = panel.Items; item != nullptr; item = item->Next) {
    if (item->Attributes == attr::kVolumeLabel) continue;  // no line, no count
    if (item->State != Recovery::kLive) {
      // A deleted entry has a line of its own kind and counts for nothing.
    } else if (item->Attributes & attr::kDirectory) {
      ++panel.DirCount;
    } else {
      ++panel.FileCount;
    }
    std::string line;
    longest = std::max(longest, BuildLine(*item, line));
    lines.push_back(std::move(line));
    tips.push_back(DeletedStateText(*item));
  }
  view.SetLines(n, std::move(lines));
  view.SetLineTips(n, tips);

  // In 64 bits, then held to what the control takes.
  const std::uint64_t extent = static_cast<std::uint64_t>(longest) * kPixelsPerChar + kScrollMargin;
  view.SetScrollWidth(n, static_cast<int>(std::min<std::uint64_t>(extent, INT_MAX)));
  view.SetPathText(n, view.SelectorText(n) + "\\");
  view.SetDirCountText(n, std::to_string(panel.DirCount));
  view.SetFileCountText(n, std::to_string(panel.FileCount));
}
