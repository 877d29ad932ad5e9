// The window's event handlers that move the panels: the window being shown,
// a drive selector changing, a double click on a list line.
#pragma once

#include <cstdint>

#include "disk/DriveTable.h"
#include "panels/Panel.h"
#include "panels/PanelView.h"

// OnShow: entry 0 of the right selector and its change, then the same for the
// left one; both paths "\".
void FormShow(PanelView& view);

// A selector's OnChange (typed or picked): empties the list box, finds the
// partition by the selector text's first character (exact, case-sensitive; an
// empty text finds none), lists its root and sets the path to "\". The left
// panel also sets the gauge, even when the listing failed.
void DriveChange(PanelView& view, Panel& panel);

// A list box's OnDblClick: enters the directory on the current line, or goes
// up on "..", editing the panel's Path, and rewrites the path edit and the
// folder counter. A file line, line 0 below the root (its "." entry), an empty
// list box or a step that would overflow the path buffer change nothing.
void ListDoubleClick(PanelView& view, Panel& panel);

// Turns the panel's deleted entries on or off (Panel::ShowDeleted) and lists
// its folder again, as a step into it would: the path edit and the folder
// counter rewritten. A deleted folder that is left unlisted when they go off
// gives way to the root.
void ToggleDeleted(PanelView& view, Panel& panel);

// The used share of a partition in percent, 0 to 100, for the gauge:
// 100 - FreeMb * 100 / size in 64 bits, truncated, the size being the file
// system's own (its reader's TotalMb) when that is known, else the
// partition's SizeMb; 0 when the size is 0 and when FreeMb exceeds it.
std::int32_t UsedPercent(const PartInfo& partition);
