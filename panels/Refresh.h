// The refresh of the drive table and of the two drive selectors (the body of
// the window's ARefreshListExecute), apart from any window toolkit.
#pragma once

#include <string>

#include "disk/DriveTable.h"

// What the refresh fills: the entries of the two drive selectors and the two panels' partition.
class DriveSelectors {
 public:
  virtual ~DriveSelectors() = default;
  virtual void ClearEntries(int selector) = 0;                          // 1: CBDiskName, 2: CBDiskName2
  virtual void AppendEntry(int selector, const std::string& text) = 0;  // appended at the end
  virtual void SetPanelPartition(int panel, PartInfo* partition) = 0;   // panel 1 or 2
};

// Clears both selectors, scans disks 0, 1, 2, ... into DiskTable until a number
// names no disk (kErrorFileNotFound); a disk that does not open for another
// reason is told in its box, kept as a record with a null Handle and no
// partitions, and the scan goes on (with no disk opened, LastError and
// LastOpenFailure are those of the first refusal). Every partition with a
// drive letter is offered as "X:" in both selectors, in disk order and then
// list order. The last active partition offered becomes both panels'
// partition; with none, the panels are not told. Partitions without a letter
// (those nothing reads: '?', or 0 with a serial) are not offered. Records of
// an earlier run are not released.
void RefreshDriveTable(DriveSelectors& view);  // the whole logic of ARefreshListExecute

// Drops the free count's waiting figures, then closes every handle, frees
// every record of the table with its reader and nulls it (tests, and a
// rescan). Not used by the program's normal run; pointers to the old records
// dangle after it.
void ResetDriveTable();
