#include "manager/TextMode.h"

#include <cstdio>

#include "disk/DriveTable.h"
#include "panels/Refresh.h"
#include "manager/CommandLine.h"
#include "panels/Listing.h"
#include "panels/FreeCount.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "platform/FileAttributes.h"
#include "readers/Readers.h"

namespace {

// The refresh fills no selectors here; it only sets the panels' partition.
class NoSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int) override {}
  void AppendEntry(int, const std::string&) override {}
  void SetPanelPartition(int panel, PartInfo* partition) override {
    (panel == 1 ? Panel1 : Panel2).Partition = partition;
  }
};

// A GPT name is any 36 units, a mount point any path: a tab or a line break
// in them would shift or split the line.
void AppendPartitionName(std::string* out, const std::string& name) {
  for (char c : name) *out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
}

}  // namespace

void ScanDriveTable() {
  NoSelectors selectors;
  RefreshDriveTable(selectors);
}

bool AnyDiskOpened() {
  for (const DiskInfo* disk : DiskTable) {
    if (disk == nullptr) break;
    if (disk->Handle != nullptr) return true;
  }
  return false;
}

std::string DriveTableText() {
  std::string out;
  for (DiskInfo* disk : DiskTable) {
    if (disk == nullptr) break;
    for (const PartInfo* p = disk->Partitions; p != nullptr; p = p->Next) {
      char line[160];
      std::snprintf(line, sizeof line, "%u\t%c\t%c\t%u\t%llu\t%llu\t%llu\t%08X\t",
                    static_cast<unsigned>(p->DiskNumber), p->Letter == 0 ? '-' : p->Letter, p->ActiveMark, p->Type,
                    static_cast<unsigned long long>(p->StartSector), static_cast<unsigned long long>(p->SectorCount),
                    static_cast<unsigned long long>(p->SizeMb), p->Serial);
      out += line;
      out += p->FsName != nullptr ? p->FsName : "";
      out += '\t';
      AppendPartitionName(&out, p->Name);
      // Where the system has it mounted, after the columns, when it is.
      if (!p->MountPoint.empty()) {
        out += '\t';
        AppendPartitionName(&out, p->MountPoint);
      }
      out += '\n';
    }
  }
  return out;
}

namespace {

// A root that was read but lists nothing: a drive change leaves the panel
// empty then, which is no failure of the drive.
bool IsEmptyRoot(PartInfo* partition) { return ReaderOf(partition)->List("\\").Ok(); }

// Why the partition's volume does not open, for a message; empty when it opens.
std::string WhyNotOpen(PartInfo* partition) {
  std::string why;
  if (ReaderOf(partition)->Open(&why)) return {};
  return why.empty() ? std::string() : ": " + why;
}

}  // namespace

bool InfoText(char letter, std::string* text, std::string* error) {
  const std::string drive{letter, ':'};
  PartInfo* partition = FindPartitionByLetter(letter);
  if (partition == nullptr) {
    *error = "no partition has the drive letter " + drive;
    return false;
  }
  // The left panel's drive change: the root listed, then the characteristics
  // and the gauge, which wait for the free count (made at once here).
  TextView view;
  view.Of(1).selectorText = drive;
  Panel& panel = Panel1;
  panel.Partition = partition;
  panel.Path = "\\";
  if (LoadPanel(view, panel, partition, {}) == 0 && !IsEmptyRoot(partition)) {
    *error = "cannot open " + drive + WhyNotOpen(partition);
    return false;
  }
  ShowPartitionFigures(view, panel, true, true);
  const char* const keys[] = {"filesystem", "size_mb", "start_sector", "free_mb"};
  text->clear();
  for (std::size_t i = 0; i < 4; ++i) *text += std::string(keys[i]) + '\t' + view.characteristics[i] + '\n';
  *text += "used_percent\t" + std::to_string(view.gauge) + '\n';
  return true;
}

bool DirectoryText(const std::string& directory, std::FILE* out, std::string* error, bool deleted,
                   std::string* damage) {
  std::optional<DirectorySpec> spec = ParseDirectorySpec(directory);
  if (!spec) {
    *error = "bad directory '" + directory + "'";
    return false;
  }
  const std::string drive{spec->letter, ':'};
  PartInfo* partition = FindPartitionByLetter(spec->letter);
  if (partition == nullptr) {
    *error = "no partition has the drive letter " + drive;
    return false;
  }

  TextView view;
  view.countFree = false;  // a listing prints no free space: none is counted
  view.Of(1).selectorText = drive;
  Panel& panel = Panel1;
  panel.Partition = partition;
  panel.ShowDeleted = deleted;
  ListOptions listing;
  listing.deleted = deleted;
  // The folder found as the window's navigation finds it, each name by the
  // file system's own rule (FAT folds the ASCII letters),
  // then listed by the path its listings give. A path that finds nothing is
  // handed on as it stands, for the listing to fail on.
  std::string path = spec->path;
  {
    std::string holder, why;
    FileItem folder;
    if (path != "\\" && ReaderOf(partition)->Find(path, &holder, &folder, &why, listing) &&
        (folder.Attributes & attr::kDirectory) != 0)
      path = folder.Name.empty() ? holder : holder + folder.Name + "\\";
  }
  panel.Path = path;
  // The root is listed as a drive change lists it, with no path.
  if (path == "\\") path.clear();
  std::string why, lost;
  const bool installed = LoadPanel(view, panel, partition, path, &why, &lost) == 1;
  if (!lost.empty() && damage != nullptr) *damage = drive + spec->path + ": " + lost;
  if (!installed) {
    // Nothing listed: an empty root, or a folder of which nothing could be
    // read but its damage says so.
    const bool empty = !lost.empty() || (path.empty() && IsEmptyRoot(partition));
    if (!empty) {
      const std::string notOpen = WhyNotOpen(partition);
      *error = "cannot list " + drive + spec->path + (!notOpen.empty() ? notOpen : why.empty() ? "" : ": " + why);
      return false;
    }
    view.Of(1).lines.clear();
  }
  // Line by line into the stream's buffer: a directory of tens of thousands
  // of lines is not first joined into one text of its own.
  for (const std::string& line : view.Of(1).lines) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::putc('\n', out);
  }
  return true;
}
