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

class ViewerView {
 public:
  virtual ~ViewerView() = default;
  // The lines of the page, top to bottom; fewer than the page holds at the end.
  virtual void SetLines(std::vector<std::string> lines) = 0;
  // The scroll bar: its value, maximum and page step.
  virtual void SetScroll(int value, int maximum, int pageStep) = 0;
  // The status line under the page.
  virtual void SetStatus(const std::string& text) = 0;
  // The caption of the button that switches the view, naming the view it switches to.
  virtual void SetModeCaption(const std::string& text) = 0;
};
