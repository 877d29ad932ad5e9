#include "panels/FileViewer.h"

#include <algorithm>

#include "panels/ViewerFormat.h"
#include "platform/CodePage.h"

namespace {

// Scroll bar values stay below 2^30: a larger file counts in units of more
// than one byte.
constexpr std::uint64_t kScrollValues = std::uint64_t{1} << 30;
constexpr int kTabColumns = 8;
constexpr std::size_t kKeptBreaks = 8;
// The glyphs of the PC character set for the C0 controls and DEL, as DOS
// showed those bytes and hex viewers still do: one column each, and drawn by
// every font of the WGL4 set (DejaVu Sans Mono, Liberation Mono), where the
// Control Pictures block (U+2400) has no glyph. NUL is a middle dot.
constexpr char32_t kControlGlyphs[32] = {
    0x00B7, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
constexpr char32_t kDeleteGlyph = 0x2302;  // ⌂

char32_t ControlGlyph(std::uint8_t b) { return b == 0x7F ? kDeleteGlyph : kControlGlyphs[b & 0x1F]; }
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

ByteCache::ByteCache(FileBytes& bytes) : bytes_(bytes), end_(std::min(bytes.Readable(), bytes.Size())) {}

const ByteCache::Block* ByteCache::Fetch(std::uint64_t start) {
  for (Block& b : blocks_) {
    if (b.start != start) continue;
    b.used = ++clock_;
    return &b;
  }
  Block block;
  block.start = start;
  block.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kViewerBlockBytes, end_ - start)));
  ++reads_;
  if (!bytes_.ReadAt(start, block.bytes)) {
    // Nothing from this block on is shown; what came before stays.
    failed_ = true;
    end_ = start;
    return nullptr;
  }
  block.used = ++clock_;
  if (blocks_.size() < kViewerBlocks) {
    blocks_.push_back(std::move(block));
    return &blocks_.back();
  }
  auto oldest = std::min_element(blocks_.begin(), blocks_.end(),
                                 [](const Block& a, const Block& b) { return a.used < b.used; });
  *oldest = std::move(block);
  return &*oldest;
}

int ByteCache::At(std::uint64_t pos) {
  if (pos >= end_) return -1;
  const Block* b = Fetch(pos - pos % kViewerBlockBytes);
  if (b == nullptr || pos - b->start >= b->bytes.size()) return -1;
  return b->bytes[static_cast<std::size_t>(pos - b->start)];
}

FileViewer::FileViewer(ViewerView& view, std::unique_ptr<FileBytes> bytes)
    : view_(view), bytes_(std::move(bytes)), cache_(*bytes_), size_(bytes_->Size()) {}

bool FileViewer::ForcedBreak(std::uint64_t point) {
  if (point == 0) return true;
  // A failed read ends the file sooner; what was found beyond is gone.
  if (breaksEnd_ != cache_.End()) breaks_.clear(), breaksEnd_ = cache_.End();
  for (const auto& [at, forced] : breaks_)
    if (at == point) return forced;
  const std::uint64_t low = point > kLineScanBytes ? point - kLineScanBytes : 0;
  bool forced = low > 0;  // a line that starts at 0 is found from there
  // Bound: kLineScanBytes bytes back.
  for (std::uint64_t q = point; q > low && forced; --q)
    if (cache_.At(q - 1) == '\n') forced = false;
  // A few answers are kept: scrolling asks about the same points again and again.
  if (breaks_.size() >= kKeptBreaks) breaks_.erase(breaks_.begin());
  breaks_.emplace_back(point, forced);
  return forced;
}

TextLine FileViewer::TextLineAt(std::uint64_t start) {
  TextLine line;
  line.start = start;
  std::uint64_t pos = start;
  int column = 0;
  // The first break point after start, checked once the line reaches it.
  std::uint64_t point = (start / kLineScanBytes + 1) * kLineScanBytes;
  // Bound: every step takes at least one byte, and a line ends at the page's
  // width, a line feed or the end.
  while (pos < cache_.End()) {
    if (pos >= point) {
      if (ForcedBreak(point)) break;
      point += kLineScanBytes;
    }
    const int b = cache_.At(pos);
    if (b < 0) break;
    if (b == '\n') {
      ++pos;
      break;
    }
    if (b == '\r' && cache_.At(pos + 1) == '\n') {
      pos += 2;
      break;
    }
    if (column >= columns_) break;  // full: the next line starts here
    if (b == '\t') {
      const int width = std::min(kTabColumns - column % kTabColumns, columns_ - column);
      line.text.append(static_cast<std::size_t>(width), ' ');
      column += width;
      ++pos;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      AppendUtf8(ControlGlyph(static_cast<std::uint8_t>(b)), line.text);
      ++column;
      ++pos;
      continue;
    }
    if (encoding_ != TextEncoding::kUtf8) {
      if (b < 0x80)
        line.text += static_cast<char>(b);
      else
        line.text += bytes8_[b - 0x80];
      ++column;
      ++pos;
      continue;
    }
    std::uint8_t sequence[4];
    std::size_t n = 0;
    for (int c; n < sizeof sequence && (c = cache_.At(pos + n)) >= 0; ++n) sequence[n] = static_cast<std::uint8_t>(c);
    const Utf8Char c = DecodeUtf8Char(std::span<const std::uint8_t>(sequence, n));
    AppendUtf8(c.valid ? c.code : kReplacement, line.text);
    ++column;
    pos += std::max<std::size_t>(c.length, 1);
  }
  line.next = pos;
  return line;
}

std::uint64_t FileViewer::Anchor(std::uint64_t offset) {
  // After the last line feed before offset, or at a break point (a multiple
  // of kLineScanBytes) that ends kLineScanBytes bytes without one, so that a
  // line of any length is broken at the same places from wherever it is
  // reached.
  const std::uint64_t point = offset - offset % kLineScanBytes;
  // Bound: back to the break point, then kLineScanBytes further at most.
  for (std::uint64_t q = offset; q > point; --q)
    if (cache_.At(q - 1) == '\n') return q;
  if (ForcedBreak(point)) return point;
  const std::uint64_t low = point > kLineScanBytes ? point - kLineScanBytes : 0;
  for (std::uint64_t q = point; q > low; --q)
    if (cache_.At(q - 1) == '\n') return q;
  return 0;
}

std::uint64_t FileViewer::LineStartAt(std::uint64_t offset) {
  offset = std::min(offset, cache_.End());
  // Bound: every line takes at least one byte.
  for (std::uint64_t p = Anchor(offset);;) {
    const TextLine line = TextLineAt(p);
    if (line.next <= p || line.next > offset) return p;
    p = line.next;
  }
}

std::uint64_t FileViewer::StepBack(std::uint64_t from, std::uint64_t lines) {
  std::vector<std::uint64_t> starts;
  // Bound: each round ends at an anchor below from, and lines falls by the
  // lines found between them, at least one.
  while (lines > 0 && from > 0) {
    const std::uint64_t anchor = Anchor(from - 1);
    starts.clear();
    for (std::uint64_t p = anchor; p < from;) {
      starts.push_back(p);
      const std::uint64_t next = TextLineAt(p).next;
      if (next <= p) break;
      p = next;
    }
    if (starts.size() >= lines) return starts[starts.size() - lines];
    lines -= starts.size();
    from = anchor;
  }
  return from;
}

std::uint64_t FileViewer::PreviousLineStart(std::uint64_t start) { return StepBack(start, 1); }

std::uint64_t FileViewer::LastTop() {
  const std::uint64_t end = cache_.End();
  if (mode_ == ViewMode::kHex) {
    const std::uint64_t lines = (end + kHexLineBytes - 1) / kHexLineBytes;
    return lines > static_cast<std::uint64_t>(lines_) ? (lines - lines_) * kHexLineBytes : 0;
  }
  return StepBack(end, static_cast<std::uint64_t>(lines_));
}

void FileViewer::SetPage(int lines, int columns) {
  lines_ = std::max(lines, 1);
  columns_ = std::max(columns, 1);
  if (mode_ == ViewMode::kText) top_ = LineStartAt(top_);
  Show();
}

void FileViewer::SetMode(ViewMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  top_ = mode_ == ViewMode::kHex ? top_ - top_ % kHexLineBytes : LineStartAt(top_);
  Show();
}

void FileViewer::ToggleMode() { SetMode(mode_ == ViewMode::kText ? ViewMode::kHex : ViewMode::kText); }

void FileViewer::Scroll(std::int64_t lines) {
  if (lines == 0) return;
  if (mode_ == ViewMode::kHex) {
    const std::uint64_t step = static_cast<std::uint64_t>(lines < 0 ? -lines : lines) * kHexLineBytes;
    if (lines < 0)
      top_ = top_ > step ? top_ - step : 0;
    else
      top_ = std::min(top_ + step, LastTop());
  } else if (lines < 0) {
    top_ = StepBack(top_, static_cast<std::uint64_t>(-lines));
  } else {
    // The line starts from the top on, as far as a full page below the new
    // top still has lines: the page never runs past the end.
    std::vector<std::uint64_t> starts;
    std::uint64_t p = top_;
    // Bound: lines + a page of line walks, each at least one byte on.
    while (p < cache_.End() && starts.size() < static_cast<std::size_t>(lines) + static_cast<std::size_t>(lines_)) {
      starts.push_back(p);
      const std::uint64_t next = TextLineAt(p).next;
      if (next <= p) break;
      p = next;
    }
    const std::size_t room = starts.size() > static_cast<std::size_t>(lines_) ? starts.size() - lines_ : 0;
    const std::size_t shift = std::min(static_cast<std::size_t>(lines), room);
    if (shift > 0) top_ = starts[shift];
  }
  Show();
}

void FileViewer::Home() {
  top_ = 0;
  Show();
}

void FileViewer::End() {
  top_ = LastTop();
  Show();
}

std::uint64_t FileViewer::ScrollUnit() const {
  const std::uint64_t end = cache_.End();
  return end <= kScrollValues ? 1 : (end + kScrollValues - 1) / kScrollValues;
}

void FileViewer::ScrollTo(int value) {
  const std::uint64_t offset = static_cast<std::uint64_t>(std::max(value, 0)) * ScrollUnit();
  if (mode_ == ViewMode::kHex) {
    top_ = std::min(offset - offset % kHexLineBytes, LastTop());
  } else {
    top_ = LineStartAt(offset);
    // Near the end the last page is shown whole.
    std::uint64_t p = top_;
    int shown = 0;
    for (; shown < lines_ && p < cache_.End(); ++shown) {
      const std::uint64_t next = TextLineAt(p).next;
      if (next <= p) break;
      p = next;
    }
    if (shown < lines_) top_ = LastTop();
  }
  Show();
}

std::vector<std::string> FileViewer::Page() {
  std::vector<std::string> lines;
  if (mode_ == ViewMode::kHex) {
    const int digits = OffsetDigits(cache_.End());
    for (int i = 0; i < lines_; ++i) {
      const std::uint64_t offset = top_ + static_cast<std::uint64_t>(i) * kHexLineBytes;
      std::uint8_t row[kHexLineBytes];
      std::size_t n = 0;
      for (int b; n < kHexLineBytes && (b = cache_.At(offset + n)) >= 0; ++n) row[n] = static_cast<std::uint8_t>(b);
      if (n == 0) break;
      lines.push_back(HexLine(offset, std::span<const std::uint8_t>(row, n), digits));
    }
  } else {
    std::uint64_t p = top_;
    for (int i = 0; i < lines_ && p < cache_.End(); ++i) {
      TextLine line = TextLineAt(p);
      if (line.next <= p) break;
      lines.push_back(std::move(line.text));
      p = line.next;
    }
  }
  return lines;
}

void FileViewer::Show() {
  std::vector<std::string> lines = Page();
  // A read that failed on this page may have ended the file above the top.
  if (lines.empty() && top_ > 0) {
    top_ = LastTop();
    lines = Page();
  }
  view_.SetLines(std::move(lines));

  const std::uint64_t unit = ScrollUnit();
  const std::uint64_t end = cache_.End();
  const std::uint64_t maximum = (mode_ == ViewMode::kHex ? LastTop() : end) / unit;
  const std::uint64_t page = static_cast<std::uint64_t>(lines_) * (mode_ == ViewMode::kHex ? kHexLineBytes : columns_);
  view_.SetScroll(static_cast<int>(std::min(top_ / unit, maximum)), static_cast<int>(maximum),
                  static_cast<int>(std::max<std::uint64_t>(page / unit, 1)));

  ViewerStatus status;
  status.top = top_;
  status.size = size_;
  status.shownEnd = end;
  status.readFailed = cache_.ReadFailed();
  status.encoding = EncodingName(encoding_);
  status.hex = mode_ == ViewMode::kHex;
  view_.ShowStatus(status);
}

std::string ViewerStatusText(const ViewerStatus& s) {
  std::string status = "Байт " + std::to_string(s.top) + " из " + std::to_string(s.size);
  if (s.shownEnd < s.size) {
    status += "; файл читается только до байта " + std::to_string(s.shownEnd);
    status += s.readFailed ? " (ошибка чтения)" : " (цепочка кластеров короче размера)";
  }
  return status;
}

const char* EncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8: return "UTF-8";
    case TextEncoding::kCp866: return "CP866";
    case TextEncoding::kCp1251: return "CP1251";
    case TextEncoding::kKoi8r: return "KOI8-R";
    case TextEncoding::kLatin1: return "ISO-8859-1";
  }
  return "UTF-8";
}

TextEncoding NextEncoding(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8: return TextEncoding::kCp866;
    case TextEncoding::kCp866: return TextEncoding::kCp1251;
    case TextEncoding::kCp1251: return TextEncoding::kKoi8r;
    case TextEncoding::kKoi8r: return TextEncoding::kLatin1;
    case TextEncoding::kLatin1: return TextEncoding::kUtf8;
  }
  return TextEncoding::kUtf8;
}

void FileViewer::SetEncoding(TextEncoding encoding) {
  if (encoding == encoding_) return;
  encoding_ = encoding;
  unsigned number = 0;
  switch (encoding) {
    case TextEncoding::kUtf8: break;
    case TextEncoding::kCp866: number = 866; break;
    case TextEncoding::kCp1251: number = 1251; break;
    case TextEncoding::kKoi8r: number = platform::kCodePageKoi8r; break;
    case TextEncoding::kLatin1: number = platform::kCodePageLatin1; break;
  }
  // The code page's table, as short names are read; a system without the
  // converter shows U+FFFD for every byte from 0x80 up.
  for (unsigned b = 0x80; b <= 0xFF; ++b) {  // bound: 128 bytes
    const std::string_view text = number == 0 ? std::string_view() : platform::CodePageCharacter(number, static_cast<std::uint8_t>(b));
    bytes8_[b - 0x80] = text.empty() ? std::string_view("\xEF\xBF\xBD") : text;
  }
  // Lines break at other bytes when characters take other numbers of bytes.
  if (mode_ == ViewMode::kText) top_ = LineStartAt(top_);
  Show();
}
