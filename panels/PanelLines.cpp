#include "panels/PanelLines.h"

#include "platform/FileAttributes.h"

namespace {
bool IsDirectory(const FileItem& item) { return (item.Attributes & attr::kDirectory) != 0; }
bool HasLine(const FileItem& item) { return item.Attributes != attr::kVolumeLabel; }
}  // namespace

const FileItem* ItemOnLine(const Panel& panel, int line) {
  if (line < 0) return nullptr;
  int at = 0;
  // Bounded by the list's length.
  for (const FileItem* item = panel.Items; item != nullptr; item = item->Next) {
    if (!HasLine(*item)) continue;
    if (at == line) return item;
    ++at;
  }
  return nullptr;
}

bool OpensOnLine(const Panel& panel, int line) {
  const FileItem* item = PanelItemAt(panel, line);
  if (item == nullptr || !IsDirectory(*item)) return false;
  const std::string& p = panel.Path;
  if (p.empty()) return false;
  // Line 0 of a subdirectory is its "." entry, never entered.
  if (p.size() > 1 && line == 0) return false;
  // The name, its "\" and the terminator must fit the path buffer.
  return item->Name.size() + p.size() + 3 <= kPathBufferBytes;
}

int ParentLine(const Panel& panel) {
  if (panel.Path.size() <= 1) return -1;
  int line = 0;
  // Bounded by the list's length.
  for (const FileItem* item = panel.Items; item != nullptr; item = item->Next) {
    if (!HasLine(*item)) continue;
    if (IsDirectory(*item) && item->Name == "..") return line;
    ++line;
  }
  return -1;
}

bool IsFileLine(const Panel& panel, int line) {
  const FileItem* item = ItemOnLine(panel, line);
  return item != nullptr && !IsDirectory(*item);
}
