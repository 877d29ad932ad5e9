// The lines of a panel's list box and the items behind them, for the keys
// and the line menu of the window.
#pragma once

#include "volume/FileItem.h"
#include "panels/Panel.h"

// The item shown on list line `line` (from 0). The render gives every item a
// line except a volume label, so this walks the list as the render does.
// Null when the list has no such line or line is negative.
const FileItem* ItemOnLine(const Panel& panel, int line);

// True when a double click on list line `line` moves the panel: the item
// behind the line (PanelItemAt, every item counted) is a directory, the
// panel has a path, the line is not line 0 below the root (the "." entry),
// and the step fits the path buffer. Every other line is left alone by the
// double click.
bool OpensOnLine(const Panel& panel, int line);

// The list line of the ".." entry, whose double click goes up one level; -1
// at the root (Path "\" or empty) and when the listing has no such line.
int ParentLine(const Panel& panel);

// True when the line shows a file (not a directory): the lines that can be
// viewed.
bool IsFileLine(const Panel& panel, int line);

