// What the file viewer's logic needs: the bytes of the file it shows, and
// the window that shows them. The window implements ViewerView over its
// widgets; tests implement both in memory. All text is UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The content of one file, read at any offset.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  // The size the file's directory entry gives.
  virtual std::uint64_t Size() const = 0;
  // The bytes from offset 0 that can be read at all: Size, or less when the
  // file's cluster chain ends (or breaks) before its size.
  virtual std::uint64_t Readable() const = 0;
  // Reads out.size() bytes at offset, all below Readable(). False when the
  // device read failed; out is then undefined.
  virtual bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// What the status line tells.
struct ViewerStatus {
  std::uint64_t top = 0;       // the page's first byte
  std::uint64_t size = 0;      // the file's size
  std::uint64_t shownEnd = 0;  // where the bytes that can be shown end (below size: the rest cannot be read)
  bool readFailed = false;     // the end is a failed read, not a short cluster chain
  const char* encoding = "";   // the text view's encoding
  bool hex = false;            // the hex view is shown
};

// The status line as text, without the encoding: "Байт 0 из 30", and where
// the file cannot be read to its end, where and why.
std::string ViewerStatusText(const ViewerStatus& status);

class ViewerView {
 public:
  virtual ~ViewerView() = default;
  // The status line and the view switch from their figures; by default the
  // texts of SetStatus and SetModeCaption below. A window formats them in
  // its own language.
  virtual void ShowStatus(const ViewerStatus& status) {
    SetStatus(ViewerStatusText(status));
    SetModeCaption(status.hex ? "Текст (F4)" : "Шестнадцатеричный (F4)");
  }
  // The lines of the page, top to bottom; fewer than the page holds at the end.
  virtual void SetLines(std::vector<std::string> lines) = 0;
  // The scroll bar: its value, maximum and page step.
  virtual void SetScroll(int value, int maximum, int pageStep) = 0;
  // The status line under the page.
  virtual void SetStatus(const std::string& text) = 0;
  // The caption of the button that switches the view, naming the view it switches to.
  virtual void SetModeCaption(const std::string& text) = 0;
};
