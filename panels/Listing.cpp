#include "panels/Listing.h"

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "disk/PartitionTypes.h"
#include "disk/RawAccess.h"
#include "exfat/ExfatReader.h"
#include "fat/FatReader.h"
#include "panels/FileContent.h"
#include "panels/Render.h"
#include "platform/Platform.h"

namespace {

constexpr std::uint64_t kBytesPerMb = 1048576;

// Installs list in the panel in place of the old one and renders it.
void Install(PanelView& view, Panel& panel, FileItem* list) {
  if (panel.Items != nullptr) ClearPanelItems(panel);
  panel.Items = list;
  RenderPanel(view, panel);
}

// A FAT listing: the root from the buffer read at open, a subdirectory by
// path lookup and its chain. Null when nothing was found or read.
FileItem* ListFat(FatVolume* volume, std::string_view path) {
  FileItem* list = nullptr;
  if (path.empty()) return ListRoot(volume);
  // The lookup takes the path without its leading "\": \DOCS\SUB\ as DOCS\SUB\.
  std::string rest(path.substr(1));
  std::uint32_t cluster = FindPath(volume, rest.c_str());
  if (cluster == 0) return nullptr;
  std::uint32_t blocks = 0;
  std::unique_ptr<std::uint8_t[]> buffer = ReadChain(volume, cluster, &blocks);
  if (buffer) DecodeDirectory(volume, buffer.get(), blocks, nullptr, &list);
  return list;
}

// The panel's Path names the ".." of a directory right under the root
// ("\DOCS\..\"). On FAT that ".." holds cluster 0, which the lookup cannot
// tell from a failure, so the path itself is looked at.
bool LeavesToRoot(const std::string& path) {
  if (path.size() <= 1) return false;
  std::string_view copy(path.data(), path.size() - 1);  // without the final "\"
  std::size_t last = copy.rfind('\\');
  if (last == std::string_view::npos || copy.substr(last + 1) != "..") return false;
  copy = copy.substr(0, last);
  return copy.rfind('\\') == 0;
}

// True when the partition's first sector is an exFAT boot sector. exFAT
// shares type 7 with NTFS and is often found under other types, so the
// sector itself decides. It is read through the drive table's open disk
// handle, silently: a partition that is not in the table or whose sector
// cannot be read is left to its type, whose reader reports what fails.
bool HoldsExfat(const PartInfo& partition) {
  if (partition.DiskNumber >= std::size(DiskTable)) return false;
  const DiskInfo* disk = DiskTable[partition.DiskNumber];
  if (disk == nullptr || disk->Handle == nullptr || disk->SectorSize == 0) return false;
  bool listed = false;
  // Bound: the disk's partition list, built once by the scan.
  for (const PartInfo* p = disk->Partitions; p != nullptr && !listed; p = p->Next) listed = p == &partition;
  if (!listed) return false;
  if (partition.StartSector > (~std::uint64_t{0} >> disk->SectorShift)) return false;
  std::vector<std::uint8_t> sector(disk->SectorSize);
  if (!platform::SetFilePointer(disk->Handle, partition.StartSector << disk->SectorShift)) return false;
  if (!platform::ReadFile(disk->Handle, sector.data(), disk->SectorSize, nullptr)) return false;
  return exfat::IsExfatBootSector(sector);
}

}  // namespace

bool IsSystemListed(std::uint32_t type) {
  return type <= 0xFF && PartitionKindOf(static_cast<std::uint8_t>(type)).listing == ListedBy::kSystem;
}

std::uint32_t FreeMbBySystem(const PartInfo* partition) {
  if (partition == nullptr) return 0;
  const std::string dir{partition->Letter, ':'};
  platform::FreeSpace space;
  if (!platform::Current().DiskFreeSpace(dir, &space)) return 0;
  // Truncated; a count of MB beyond 32 bits keeps its low 32 bits.
  return static_cast<std::uint32_t>(space.TotalFree / kBytesPerMb);
}

std::int32_t ListBySystem(PanelView& view, Panel& panel, PartInfo* partition, std::string_view path) {
  if (partition == nullptr) return 0;
  std::string pattern{partition->Letter, ':', '\\'};
  // "X:\" + path + "*" and the terminator must fit the pattern buffer.
  if (pattern.size() + path.size() + 2 > kPatternBufferBytes) return 0;
  pattern += path;  // begins with "\": two in a row, as in C:\\DOCS\*
  pattern += '*';

  platform::FindData found;
  std::unique_ptr<platform::DirEnum> e = platform::Current().FindFirst(pattern, &found);
  if (!e) return 0;

  FileItem* head = nullptr;
  FileItem** tail = &head;
  // Ends at the enumeration's end. A failure other than the normal end
  // (kErrorNoMoreFiles) also ends it, and what was gathered is installed:
  // the panel then shows what the system could list.
  do {
    auto* item = new FileItem;
    item->Name = std::move(found.Name);
    item->Attributes = found.Attributes;
    item->Size = (std::uint64_t{found.SizeHigh} << 32) | found.SizeLow;
    *tail = item;
    tail = &item->Next;
    found = platform::FindData{};
  } while (e->Next(&found));
  e.reset();  // FindClose

  Install(view, panel, head);
  return 1;
}

FatVolume* FatVolumeOf(PartInfo* partition) {
  if (partition == nullptr) return nullptr;
  if (partition->Volume == nullptr) {
    if (partition->Exfat != nullptr || IsSystemListed(partition->Type)) return nullptr;
    partition->Volume = OpenFatVolume(partition->Letter);
    if (partition->Volume == nullptr) return nullptr;  // tried again at the next listing
    // FreeMb follows when the volume's free count is made (panels/FreeCount.h).
  }
  return partition->Volume;
}

ExfatVolume* ExfatVolumeOf(PartInfo* partition) {
  if (partition == nullptr) return nullptr;
  if (partition->Exfat == nullptr && partition->Volume == nullptr && HoldsExfat(*partition))
    partition->Exfat = OpenExfatVolume(partition->Letter);  // tried again at the next use when it fails
  return partition->Exfat;
}

std::int32_t LoadPanel(PanelView& view, Panel& panel, PartInfo* partition, std::string_view path) {
  if (partition == nullptr) return 0;
  // A copy may read the same readers on its own thread.
  std::lock_guard<std::recursive_mutex> hold(ReaderLock());
  if (partition->Exfat != nullptr || (partition->Volume == nullptr && HoldsExfat(*partition))) {
    if (partition->Exfat == nullptr) partition->Exfat = OpenExfatVolume(partition->Letter);
    ExfatVolume* volume = partition->Exfat;
    if (volume == nullptr) return 0;  // tried again at the next listing
    // The lookup resolves "." and ".." itself, as a system listing does.
    FileItem* list = ListExfatDirectory(volume, path);
    if (list == nullptr) return 0;
    Install(view, panel, list);
    return 1;
  }
  if (partition->Volume == nullptr && IsSystemListed(partition->Type)) {
    if (partition->FreeMb == 0) partition->FreeMb = FreeMbBySystem(partition);
    return ListBySystem(view, panel, partition, path);
  }
  FatVolume* volume = FatVolumeOf(partition);
  if (volume == nullptr) return 0;

  FileItem* list = ListFat(volume, path);

  if (LeavesToRoot(panel.Path)) {
    panel.Path = "\\";
    FreeFileList(list);
    return 0;
  }
  if (list == nullptr) return 0;
  Install(view, panel, list);
  return 1;
}
