#include "panels/FreeCount.h"

#include <string>

#include "panels/Navigation.h"

namespace {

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
  return partition.Reader == nullptr || partition.Reader->FreeKnown();
}

void ShowPartitionFigures(PanelView& view, const Panel& panel, bool characteristics, bool gauge) {
  if (panel.Number != 1 || panel.Partition == nullptr) return;
  PartInfo* p = panel.Partition;
  if (waiting.partition != p) waiting = Waiting{};
  if (FreeMbKnown(*p)) {
    waiting = Waiting{};
    // A figure the reader has at once is taken here too while the
    // partition's is 0, as a listing takes it: the figures may be asked for
    // before the partition was ever listed.
    if (p->FreeMb == 0 && p->Reader != nullptr) p->FreeMb = p->Reader->FreeMb();
    Show(view, *p, characteristics, gauge);
    return;
  }
  waiting.partition = p;
  waiting.characteristics = waiting.characteristics || characteristics;
  waiting.gauge = waiting.gauge || gauge;
  // What is known is shown at once, never the figures of the partition shown
  // before; the free space follows the count.
  if (characteristics)
    view.SetCountingCharacteristics(p->FsName != nullptr ? p->FsName : "", std::to_string(p->SizeMb),
                                    std::to_string(p->StartSector));
  if (gauge) view.SetGaugeCounting();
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
  if (p->Reader != nullptr) {
    // The reader serialises its device itself: a copy may read the same
    // volume on its own thread meanwhile.
    counting = true;
    const auto until = std::chrono::steady_clock::now() + budget;
    bool done = false;
    // Bound: every step counts one more block of the FAT or of the
    // allocation bitmap, up to its end.
    while (!(done = p->Reader->CountFreeStep()) && std::chrono::steady_clock::now() < until) {
    }
    counting = false;
    if (!done) return false;
    p->FreeMb = p->Reader->FreeMb();
  }
  const Waiting done = waiting;
  waiting = Waiting{};
  // The panel may have moved to another partition meanwhile: that one's
  // figures were shown, or are waited for, on their own.
  if (Panel1.Partition == done.partition) Show(view, *done.partition, done.characteristics, done.gauge);
  return true;
}
