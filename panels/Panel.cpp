/*
 * Defines the two panels and frees their listings, leaving each panel ready for the next render.
 */
#include "panels/Panel.h"

namespace {
Panel Numbered(int number) {
  Panel p;
  p.Number = number;
  return p;
}
}  // namespace

Panel Panel1 = Numbered(1);
Panel Panel2 = Numbered(2);

void ClearPanelItems(Panel& panel) {
  // RenderPanel adds to these counters, so a new list must start from 0.
  panel.FileCount = 0;
  panel.DirCount = 0;
  FreeFileList(panel.Items);
  panel.Items = nullptr;
}

FileItem* PanelItemAt(const Panel& panel, std::int32_t index) {
  if (index < 0) return nullptr;
  FileItem* item = panel.Items;
  // Bounded by the list's length: the walk stops at its end.
  for (std::int32_t i = 0; item != nullptr && i < index; ++i) item = item->Next;
  return item;
}

void ResetPanels() {
  for (Panel* p : {&Panel1, &Panel2}) {
    ClearPanelItems(*p);
    // A fresh Panel has Number 1, which would turn Panel2 into the left one.
    int number = p->Number;
    *p = Panel{};
    p->Number = number;
  }
}
