// The paging of the file viewer: which bytes a page needs, read on demand
// through a small cache, and the page as text lines or hex lines.
//
// A file may be many GiB, so nothing is indexed: the position is the byte
// offset of the page's first line. In the hex view it is a multiple of 16;
// in the text view it is the start of a line, where a line ends after a
// line feed or where it reaches the page's width. Only the bytes of the page
// and of the lines walked to reach it are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panels/ViewerView.h"

enum class ViewMode { kText, kHex };

// How the text view reads the bytes: UTF-8, or one of the single-byte code
// pages of the field (DOS and Windows Cyrillic, KOI8-R, Latin-1), each byte
// one character.
enum class TextEncoding { kUtf8, kCp866, kCp1251, kKoi8r, kLatin1 };
// "UTF-8", "CP866", "CP1251", "KOI8-R", "ISO-8859-1".
const char* EncodingName(TextEncoding encoding);
// The encoding after encoding in that order, UTF-8 after ISO-8859-1.
TextEncoding NextEncoding(TextEncoding encoding);

// Bytes of one read of the cache, and how many such blocks it keeps.
inline constexpr std::size_t kViewerBlockBytes = 16384;
inline constexpr std::size_t kViewerBlocks = 32;
// How far back a text line's start is looked for. A line longer than this is
// broken at every multiple of it, so that it breaks at the same places when
// it is walked from anywhere.
inline constexpr std::uint64_t kLineScanBytes = 65536;

// The bytes of a file, read in aligned blocks when first asked for and kept
// while they are among the last kViewerBlocks used.
class ByteCache {
 public:
  explicit ByteCache(FileBytes& bytes);
  // The byte at pos, or -1 at or past End().
  int At(std::uint64_t pos);
  // Where the bytes that can be shown end: the readable part of the file,
  // lowered to the start of a block whose read failed.
  std::uint64_t End() const { return end_; }
  // True when a read failed (End() then says where).
  bool ReadFailed() const { return failed_; }
  std::size_t Reads() const { return reads_; }

 private:
  struct Block {
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t used = 0;
  };
  const Block* Fetch(std::uint64_t start);

  FileBytes& bytes_;
  std::uint64_t end_;
  bool failed_ = false;
  std::size_t reads_ = 0;
  std::uint64_t clock_ = 0;
  std::vector<Block> blocks_;
};

// One line of the text view.
struct TextLine {
  std::string text;          // UTF-8, as shown
  std::uint64_t start = 0;   // its first byte
  std::uint64_t next = 0;    // the first byte of the line after it
};

class FileViewer {
 public:
  // Shows bytes in view, in the text view at offset 0, once SetPage has told
  // the size of the page.
  FileViewer(ViewerView& view, std::unique_ptr<FileBytes> bytes);

  // The page: lines shown and characters per line (both at least 1).
  void SetPage(int lines, int columns);
  void SetMode(ViewMode mode);
  void ToggleMode();
  ViewMode Mode() const { return mode_; }
  // The text view's encoding; a change keeps the page at the line that holds
  // its first byte.
  void SetEncoding(TextEncoding encoding);
  void CycleEncoding() { SetEncoding(NextEncoding(encoding_)); }
  TextEncoding Encoding() const { return encoding_; }

  // Moves by lines (negative: up), by pages, to the start and to the last page.
  void Scroll(std::int64_t lines);
  void PageDown() { Scroll(lines_); }
  void PageUp() { Scroll(-static_cast<std::int64_t>(lines_)); }
  void Home();
  void End();
  // From the scroll bar: a value of the range last given to SetScroll.
  void ScrollTo(int value);

  // Offset of the page's first line.
  std::uint64_t Top() const { return top_; }
  std::uint64_t Size() const { return size_; }
  // Where the shown bytes end (see ByteCache::End).
  std::uint64_t ShownEnd() const { return cache_.End(); }
  std::size_t Reads() const { return cache_.Reads(); }

  // The text line that starts at start (a line start), and the start of the
  // line before it; exposed for tests.
  TextLine TextLineAt(std::uint64_t start);
  std::uint64_t PreviousLineStart(std::uint64_t start);
  // The line start at or before any offset.
  std::uint64_t LineStartAt(std::uint64_t offset);

 private:
  bool ForcedBreak(std::uint64_t point);
  std::uint64_t Anchor(std::uint64_t offset);
  std::uint64_t StepBack(std::uint64_t from, std::uint64_t lines);
  std::uint64_t LastTop();
  std::uint64_t ScrollUnit() const;
  std::vector<std::string> Page();
  void Show();

  ViewerView& view_;
  std::unique_ptr<FileBytes> bytes_;
  ByteCache cache_;
  std::uint64_t size_;
  ViewMode mode_ = ViewMode::kText;
  TextEncoding encoding_ = TextEncoding::kUtf8;
  std::string_view bytes8_[128];  // a single-byte encoding: the text of 0x80..0xFF
  std::uint64_t top_ = 0;
  int lines_ = 1;
  int columns_ = 80;
  std::vector<std::pair<std::uint64_t, bool>> breaks_;  // ForcedBreak's last answers
  std::uint64_t breaksEnd_ = 0;                          // the end they were found with
};
