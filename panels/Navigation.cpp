#include "panels/Navigation.h"

#include <string>

#include "disk/DriveTable.h"
#include "panels/FreeCount.h"
#include "panels/Listing.h"
#include "panels/PanelLines.h"
#include "panels/Render.h"

namespace {


// The three cuts of a path: each ends it at a place found from its last "\".
// A path without a "\" is left as it is.
void CutAtLastSlash(std::string& p) {
  std::size_t i = p.rfind('\\');
  if (i != std::string::npos) p.resize(i);
}
void CutAfterLastSlash(std::string& p) {
  std::size_t i = p.rfind('\\');
  if (i != std::string::npos) p.resize(i + 1);
}
// Drops the last "\" and the character in front of it: "\DOCS\.\" -> "\DOCS\".
void CutBeforeCharInFrontOfLastSlash(std::string& p) {
  std::size_t i = p.rfind('\\');
  if (i != std::string::npos && i > 0) p.resize(i - 1);
}

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::int32_t UsedPercent(const PartInfo& partition) {
  // The free space is the file system's: its share is of the file system's
  // own size, which a volume smaller than its partition keeps well below
  // the partition's.
  const std::uint64_t totalMb = partition.Reader != nullptr ? partition.Reader->TotalMb() : 0;
  const std::uint64_t sizeMb = totalMb != 0 ? totalMb : partition.SizeMb;
  if (sizeMb == 0) return 0;
  const std::uint64_t freeShare = static_cast<std::uint64_t>(partition.FreeMb) * 100 / sizeMb;
  return freeShare >= 100 ? 0 : static_cast<std::int32_t>(100 - freeShare);
}

void FormShow(PanelView& view) {
  view.SelectFirstEntry(2);
  DriveChange(view, Panel2);
  view.SelectFirstEntry(1);
  DriveChange(view, Panel1);
  Panel1.Path = "\\";
  Panel2.Path = "\\";
}

void DriveChange(PanelView& view, Panel& panel) {
  view.ClearLines(panel.Number);
  const std::string text = view.SelectorText(panel.Number);
  // An empty selector names no drive: the letter NUL is never looked up.
  panel.Partition = text.empty() ? nullptr : FindPartitionByLetter(text[0]);
  if (panel.Partition == nullptr) return;
  LoadPanel(view, panel, panel.Partition, {});
  panel.Path = "\\";
  ShowPartitionFigures(view, panel, false, true);  // the left panel's gauge
}

void ListDoubleClick(PanelView& view, Panel& panel) {
  const int n = panel.Number;
  std::string& p = panel.Path;

  panel.SelectedIndex = view.CurrentLine(n);
  if (panel.SelectedIndex == -1) return;
  if (!OpensOnLine(panel, panel.SelectedIndex)) return;

  const std::string name = PanelItemAt(panel, panel.SelectedIndex)->Name;  // the list may be replaced below
  p += name;
  p += '\\';

  bool installed = LoadPanel(view, panel, panel.Partition, p) == 1;
  if (!installed && name != "..") {
    // Back to the path before the step.
    CutAtLastSlash(p);
    CutAfterLastSlash(p);
  }

  if (p.size() == 1) {
    // A failed step at the root, or the ".." of a directory right under the
    // root: list the root again.
    view.ClearLines(n);
    installed = LoadPanel(view, panel, panel.Partition, {}) == 1 || installed;
    p = "\\";
  } else if (name == "..") {
    // Drop the ".." segment and the directory it left.
    CutAtLastSlash(p);
    CutAtLastSlash(p);
    CutAfterLastSlash(p);
    view.ClearLines(n);
    installed = LoadPanel(view, panel, panel.Partition, p) == 1 || installed;
  }

  // Drop a "." segment of a system listing, if the step above kept it.
  if (name == "." && EndsWith(p, "\\.\\")) CutBeforeCharInFrontOfLastSlash(p);

  view.SetPathText(n, view.SelectorText(n) + ShownName(p));
  if (p.size() > 1 && installed) panel.DirCount -= 2;  // the "." and ".." lines
  view.SetDirCountText(n, std::to_string(panel.DirCount));
}

void ToggleDeleted(PanelView& view, Panel& panel) {
  const int n = panel.Number;
  panel.ShowDeleted = !panel.ShowDeleted;
  if (panel.Partition == nullptr) return;
  std::string& p = panel.Path;
  if (p.empty()) p = "\\";
  bool installed = LoadPanel(view, panel, panel.Partition, p.size() == 1 ? std::string() : p) == 1;
  if (!installed && p.size() > 1) {
    // The folder is no longer listed (a deleted one, with deleted entries off).
    p = "\\";
    view.ClearLines(n);
    installed = LoadPanel(view, panel, panel.Partition, {}) == 1;
  }
  view.SetPathText(n, view.SelectorText(n) + ShownName(p));
  if (p.size() > 1 && installed) panel.DirCount -= 2;  // the "." and ".." lines
  view.SetDirCountText(n, std::to_string(panel.DirCount));
}
