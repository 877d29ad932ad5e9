#include "panels/FreeCount.h"

#include <mutex>
#include <string>

#include "exfat/Bitmap.h"
#include "fat/FatTable.h"
#include "panels/FileContent.h"
#include "panels/Navigation.h"

namespace {

// FatVolume::FreeMb is a double; a damaged volume may give any value, so it
// is held to the 32-bit range before the truncation.
std::uint32_t TruncateMb(double mb) {
  if (!(mb > 0)) return 0;  // also NaN
  if (mb >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(mb);
}

// What the left panel waits for: the figures of one partition.
struct Waiting {
  PartInfo* partition = nullptr;
  bool characteristics = false;
  bool gauge = false;
};
Waiting waiting;

void Show(PanelView& view, const PartInfo& p, bool characteristics, bool gauge) {
  if (characteristics)
    view.SetCharacteristics(p.FsName != nullptr ? p.FsName : "", std::to_string(p.SizeMb),
                            std::to_string(p.StartSector), std::to_string(p.FreeMb));
  if (gauge) view.SetGaugeProgress(UsedPercent(p));
}

}  // namespace

bool FreeMbKnown(const PartInfo& partition) {
  if (partition.Exfat != nullptr) return exfat::FreeCounted(*partition.Exfat);
  return partition.Volume == nullptr || FreeCounted(*partition.Volume);
}

void ShowPartitionFigures(PanelView& view, const Panel& panel, bool characteristics, bool gauge) {
  if (panel.Number != 1 || panel.Partition == nullptr) return;
  PartInfo* p = panel.Partition;
  if (waiting.partition != p) waiting = Waiting{};
  if (FreeMbKnown(*p)) {
    waiting = Waiting{};
    Show(view, *p, characteristics, gauge);
    return;
  }
  waiting.partition = p;
  waiting.characteristics = waiting.characteristics || characteristics;
  waiting.gauge = waiting.gauge || gauge;
  view.StartFreeCount();
}

void ForgetFreeCount() { waiting = Waiting{}; }

bool ContinueFreeCount(PanelView& view, std::chrono::microseconds budget) {
  // A step whose FAT read fails shows a box, and a window runs its events
  // while the box is open: a call from there must not count the same step
  // a second time.
  static bool counting = false;
  if (counting) return false;
  PartInfo* p = waiting.partition;
  if (p == nullptr) return true;
  if (p->Volume != nullptr) {
    // A copy may read the same volume on its own thread.
    std::lock_guard<std::recursive_mutex> hold(ReaderLock());
    counting = true;
    const auto until = std::chrono::steady_clock::now() + budget;
    bool done = false;
    // Bound: every step counts one more FAT block, up to the FAT's end.
    while (!(done = CountFreeStep(p->Volume)) && std::chrono::steady_clock::now() < until) {
    }
    counting = false;
    if (!done) return false;
    p->FreeMb = TruncateMb(p->Volume->FreeMb);
  }
  if (p->Exfat != nullptr) {
    counting = true;
    const auto until = std::chrono::steady_clock::now() + budget;
    bool done = false;
    // Bound: every step counts one more piece of the allocation bitmap.
    while (!(done = exfat::CountFreeStep(p->Exfat)) && std::chrono::steady_clock::now() < until) {
    }
    counting = false;
    if (!done) return false;
    p->FreeMb = TruncateMb(p->Exfat->FreeMb);
  }
  const Waiting done = waiting;
  waiting = Waiting{};
  // The panel may have moved to another partition meanwhile: that one's
  // figures were shown, or are waited for, on their own.
  if (Panel1.Partition == done.partition) Show(view, *done.partition, done.characteristics, done.gauge);
  return true;
}
