#include "disk/DriveTable.h"

#include <string>

#include "disk/BoxLimit.h"
#include "disk/PartitionTable.h"
#include "disk/RawAccess.h"

DiskInfo* DiskTable[256] = {};

DiskInfo* OpenPhysicalDisk(std::uint8_t n) {
  // The last character is '0' + n: disks 0 to 9 get their digit; 10 gives
  // ':', which names no disk, so a scan finds at most ten disks.
  std::string name = "\\\\.\\PHYSICALDRIVE0";
  name.back() = static_cast<char>('0' + n);
  platform::Handle handle = platform::CreateFileA(name);
  if (handle == nullptr) {
    const std::uint32_t code = platform::LastError();
    // No disk of that number is the normal end of the scan.
    if (code != platform::kErrorFileNotFound) ShowOpenError(name, code);
    platform::SetLastError(code);  // the box may have set another: the scan tells the end by it
    return nullptr;
  }
  auto* disk = new DiskInfo{};
  disk->Number = n;
  disk->Handle = handle;
  // A disk whose tables were not read to their end keeps what was found.
  // Its boxes are held to kMaxScanBoxes, the rest told in one last box.
  ScanBoxLimit boxes(n);
  ScanPartitions(disk, &disk->Partitions);
  return disk;
}

namespace {

constexpr char kFirstLetter = 'C';
constexpr char kLastLetter = 'Y';

bool TakesALetter(const PartInfo& p) { return p.ReaderRow >= 0 || !p.MountRoot.empty(); }

}  // namespace

void AssignDriveLetters(DiskInfo* disk) {
  // The letters go on from the last one the disks before this one took.
  char next = kFirstLetter;
  for (DiskInfo* other : DiskTable) {  // bound: the table's 256 entries, up to its first null
    if (other == nullptr) break;
    if (other == disk) continue;
    for (const PartInfo* p = other->Partitions; p != nullptr; p = p->Next)
      if (p->Letter >= next && p->Letter <= kLastLetter) next = static_cast<char>(p->Letter + 1);
  }
  // Bound: the disk's list, built by a bounded scan.
  for (PartInfo* p = disk->Partitions; p != nullptr; p = p->Next) {
    if (!TakesALetter(*p)) {
      p->Letter = p->Serial == 0 ? '?' : 0;
    } else if (next <= kLastLetter) {
      p->Letter = next++;
    } else {
      p->Letter = 0;  // the letters have run out
    }
  }
}

PartInfo* FindPartitionByLetter(char letter) {
  for (DiskInfo* disk : DiskTable) {
    if (disk == nullptr) break;
    for (PartInfo* p = disk->Partitions; p != nullptr; p = p->Next)
      if (p->Letter == letter) return p;
  }
  return nullptr;
}

void FreeDriveTable() {
  // Every entry, not only those before the first null: a second scan may
  // have found fewer disks and left earlier records behind its null.
  for (DiskInfo*& disk : DiskTable) {
    if (disk == nullptr) continue;
    for (PartInfo* p = disk->Partitions; p != nullptr;) {
      PartInfo* next = p->Next;
      delete p;
      p = next;
    }
    platform::CloseHandle(disk->Handle);
    delete disk;
    disk = nullptr;
  }
}
