// The free space of the left panel's partition, for its characteristics and
// gauge. On a FAT volume it is an exact count over the whole FAT, on exFAT
// over the allocation bitmap, made only when something shows it, once per
// volume, and in steps (VolumeReader::CountFreeStep): the window lists first
// and shows the figures when the count is done.
#pragma once

#include <chrono>
#include <cstdint>

#include "disk/DriveTable.h"
#include "panels/Panel.h"
#include "panels/PanelView.h"

// True when the partition's FreeMb holds its figure: a volume whose count is
// done, and every partition whose reader has its figure at once (the
// system's drives) or has no open volume to count.
bool FreeMbKnown(const PartInfo& partition);

// The left panel shows its partition's characteristics (when characteristics)
// and its gauge (when gauge): at once when FreeMbKnown, else the file system,
// size and start at once with the free space and the gauge in their counting
// state (PanelView::SetCountingCharacteristics, SetGaugeCounting), the rest
// kept back and the view asked to count (PanelView::StartFreeCount). A later
// request for another partition drops what was kept back for the first. The
// right panel shows neither.
void ShowPartitionFigures(PanelView& view, const Panel& panel, bool characteristics, bool gauge);

// Drops what is kept back (the drive table is about to be released).
void ForgetFreeCount();

// Counts on for the kept-back figures for about budget (at least one step).
// True when nothing is left to count: the figures were then shown, if the
// left panel still shows that partition.
bool ContinueFreeCount(PanelView& view, std::chrono::microseconds budget);
