#include "panels/Refresh.h"

#include <cstddef>
#include <iterator>
#include <optional>

#include "panels/FreeCount.h"
#include "platform/Platform.h"
#include "readers/Readers.h"

namespace {

constexpr int kFirstSelector = 1;   // CBDiskName, first panel
constexpr int kSecondSelector = 2;  // CBDiskName2, second panel
constexpr int kFirstPanel = 1;
constexpr int kSecondPanel = 2;

// A partition is offered only under a drive letter: '?' and 0 are the
// partitions that nothing reads (disk/DriveTable.h).
bool HasDriveLetter(const PartInfo& p) { return p.Letter != '?' && p.Letter != 0; }

}  // namespace

void RefreshDriveTable(DriveSelectors& view) {
  // The scan asks the readers' table what each partition holds.
  InstallReaders();
  // A new table: the drives are asked afresh (a volume that did not mount is tried again).
  platform::Current().ForgetDrives();
  view.ClearEntries(kFirstSelector);
  view.ClearEntries(kSecondSelector);
  // The first disk refused, kept for the end: its failure, not the normal
  // end's, tells why no disk was read.
  std::uint32_t refusedCode = platform::kErrorSuccess;
  std::optional<platform::OpenFailure> refused;
  bool read = false;
  // Bound: one pass over the table's 256 entries at most; in practice the
  // name formed for disk 10 names no device and ends the scan.
  for (std::size_t n = 0; n < std::size(DiskTable); ++n) {
    DiskInfo* disk = OpenPhysicalDisk(static_cast<std::uint8_t>(n));
    if (disk == nullptr) {
      // No disk of that number ends the scan; a disk refused (its box shown)
      // keeps its place as a record without a handle or partitions, so that
      // the table has no gap and every later disk keeps its number.
      const std::uint32_t code = platform::LastError();
      if (code == platform::kErrorFileNotFound) {
        DiskTable[n] = nullptr;  // the end, over what an earlier scan left
        break;
      }
      if (refusedCode == platform::kErrorSuccess) {
        refusedCode = code;
        if (const platform::OpenFailure* f = platform::LastOpenFailure()) refused = *f;
      }
      disk = new DiskInfo{};
      disk->Number = static_cast<std::uint8_t>(n);
    } else {
      read = true;
    }
    DiskTable[n] = disk;
    for (PartInfo* p = disk->Partitions; p != nullptr; p = p->Next) {
      if (!HasDriveLetter(*p)) continue;
      const std::string text = {p->Letter, ':'};
      view.AppendEntry(kFirstSelector, text);
      view.AppendEntry(kSecondSelector, text);
      if (p->ActiveMark == '+') {
        view.SetPanelPartition(kFirstPanel, p);
        view.SetPanelPartition(kSecondPanel, p);
      }
    }
  }
  if (!read && refusedCode != platform::kErrorSuccess) {
    platform::SetLastError(refusedCode);
    if (refused) platform::SetOpenFailure(*refused);
    else platform::ClearOpenFailure();
  }
}

void ResetDriveTable() {
  ForgetFreeCount();
  FreeDriveTable();  // every record with its reader
}
