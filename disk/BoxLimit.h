// The error boxes of one disk's scan, held to a few. A damaged partition
// table can name thousands of boot sectors that cannot be read, and a box for
// each would keep the user pressing OK for as long as the table goes on.
#pragma once

#include <cstdint>
#include <string>

// Boxes shown as they come during one disk's scan.
inline constexpr std::uint32_t kMaxScanBoxes = 16;

// While one lives, ShowSystemError shows the first kMaxScanBoxes boxes
// unchanged and counts the failures after them; when it ends and some went
// unshown, one last box tells how many (UnshownErrorsMessage). Limits do not
// nest: an inner one counts for the outer.
class ScanBoxLimit {
 public:
  explicit ScanBoxLimit(std::uint8_t diskNumber);
  ~ScanBoxLimit();
  ScanBoxLimit(const ScanBoxLimit&) = delete;
  ScanBoxLimit& operator=(const ScanBoxLimit&) = delete;

  // Counts one failure against the limit in force; true when its box is to
  // be shown (always, outside a scan).
  static bool Admit();

 private:
  std::uint8_t disk_;
  std::uint32_t shown_ = 0;
  std::uint32_t unshown_ = 0;
  bool active_ = false;
};

// The last box's text: "# Остальные ошибки диска 0 не показаны: 3056".
std::string UnshownErrorsMessage(std::uint8_t diskNumber, std::uint32_t count);
