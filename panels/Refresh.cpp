#include "panels/Refresh.h"

#include <cstddef>
#include <iterator>

#include "panels/FreeCount.h"
#include "platform/Platform.h"

namespace {

constexpr int kFirstSelector = 1;   // CBDiskName, first panel
constexpr int kSecondSelector = 2;  // CBDiskName2, second panel
constexpr int kFirstPanel = 1;
constexpr int kSecondPanel = 2;

// A partition is offered only under a drive letter: '?' (no serial read) and
// 0 (no mounted drive has the serial) have no drive to open.
bool HasDriveLetter(const PartInfo& p) { return p.Letter != '?' && p.Letter != 0; }

}  // namespace

void RefreshDriveTable(DriveSelectors& view) {
  // A new table: the drives are asked afresh (a volume that did not mount is tried again).
  platform::Current().ForgetDrives();
  view.ClearEntries(kFirstSelector);
  view.ClearEntries(kSecondSelector);
  // Bound: one pass over the table's 256 entries at most; in practice the
  // name formed for disk 10 names no device and ends the scan.
  for (std::size_t n = 0; n < std::size(DiskTable); ++n) {
    DiskInfo* disk = OpenPhysicalDisk(static_cast<std::uint8_t>(n));
    DiskTable[n] = disk;
    if (disk == nullptr) break;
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
}

void ResetDriveTable() {
  ForgetFreeCount();
  FreeDriveTable();  // every record with its reader
}
