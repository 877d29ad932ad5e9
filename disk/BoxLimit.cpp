#include "disk/BoxLimit.h"

#include "platform/Platform.h"

namespace {

// The limit of the scan in progress; scans run on the window's thread, one at a time.
ScanBoxLimit* g_current = nullptr;

}  // namespace

ScanBoxLimit::ScanBoxLimit(std::uint8_t diskNumber) : disk_(diskNumber) {
  if (g_current != nullptr) return;
  g_current = this;
  active_ = true;
}

ScanBoxLimit::~ScanBoxLimit() {
  if (!active_) return;
  g_current = nullptr;
  if (unshown_ != 0) platform::ShowMessageBox("#Quillmoor#", UnshownErrorsMessage(disk_, unshown_));
}

bool ScanBoxLimit::Admit() {
  if (g_current == nullptr) return true;
  if (g_current->shown_ < kMaxScanBoxes) {
    ++g_current->shown_;
    return true;
  }
  // Counted in 32 bits: a scan reads far fewer than 2^32 sectors.
  ++g_current->unshown_;
  return false;
}

std::string UnshownErrorsMessage(std::uint8_t diskNumber, std::uint32_t count) {
  return "# Остальные ошибки диска " + std::to_string(diskNumber) + " не показаны: " + std::to_string(count);
}
