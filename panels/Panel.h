// The state of the two directory panels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "disk/DriveTable.h"
#include "volume/FileItem.h"

// The path of a panel lives in a buffer of this many bytes, terminator
// included; a step that would make it longer is refused.
inline constexpr std::size_t kPathBufferBytes = 65536;

struct Panel {
  FileItem* Items = nullptr;       // the current listing, owned; null when none
  std::int32_t DirCount = 0;       // directory lines of the last render (less "." and ".." below the root)
  std::int32_t FileCount = 0;      // file lines of the last render
  PartInfo* Partition = nullptr;   // into the drive table; not owned
  std::string Path;                // "\" for the root, "\DOCS\SUB\" below it; no drive letter
  std::int32_t SelectedIndex = 0;  // list line of the last double click; -1 when none was current
  int Number = 1;                  // 1: the left panel's controls, 2: the right panel's
  bool ShowDeleted = false;        // deleted entries listed too, after the live ones
};

// The left and the right panel. Their lists live until the process ends.
extern Panel Panel1;
extern Panel Panel2;

// Frees the panel's list and sets both counters to 0. The list box is left
// alone: its lines stay until the next render.
void ClearPanelItems(Panel& panel);

// The item at list position index (from 0), or null when the list is shorter
// or index is negative. Every item counts, also one the render skips.
FileItem* PanelItemAt(const Panel& panel, std::int32_t index);

// Back to the start state (tests): lists freed, counters 0, no partition,
// empty path, SelectedIndex 0.
void ResetPanels();
