#include "readers/Readers.h"

#include "disk/PartitionTypes.h"
#include "exfat/ExfatVolumeReader.h"
#include "ext/ExtVolumeReader.h"
#include "fat/FatVolumeReader.h"
#include "readers/SystemReader.h"

namespace {

bool HoldsExfat(const PartInfo& p) { return p.Content == BootContent::kExfat; }
bool HoldsExt(const PartInfo& p) { return p.Content == BootContent::kExt; }
bool SystemListed(const PartInfo& p) {
  return p.Type <= 0xFF && PartitionKindOf(static_cast<std::uint8_t>(p.Type)).listing == ListedBy::kSystem;
}
bool Any(const PartInfo&) { return true; }

struct Choice {
  bool (*takes)(const PartInfo&);
  std::unique_ptr<VolumeReader> (*make)(char letter);
};

// The first row that takes a partition makes its reader: what the first
// sector holds before what the type says, and the FAT reader for the rest.
constexpr Choice kChoices[] = {
    {HoldsExfat, MakeExfatReader},
    {HoldsExt, MakeExtReader},
    {SystemListed, MakeSystemReader},
    {Any, MakeFatReader},
};

}  // namespace

VolumeReader* ReaderOf(PartInfo* partition) {
  if (partition == nullptr) return nullptr;
  if (partition->Reader == nullptr) {
    for (const Choice& c : kChoices) {  // bound: the rows of the table
      if (!c.takes(*partition)) continue;
      partition->Reader = c.make(partition->Letter);
      break;
    }
  }
  return partition->Reader.get();
}
