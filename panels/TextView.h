// A PanelView without a window: it keeps what the list boxes, edits and
// labels would show, for the text mode and for tests.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "panels/FreeCount.h"
#include "panels/PanelView.h"

class TextView final : public PanelView {
 public:
  struct Controls {
    std::vector<std::string> lines;
    int scrollWidth = 0;
    int currentLine = -1;
    std::vector<std::string> entries;  // the drive selector's entries
    std::string selectorText;
    std::string pathText = "\\";
    std::string dirCountText = "Unknown";
    std::string fileCountText = "Unknown";
  };
  std::array<Controls, 2> panels;  // [0] left, [1] right
  std::array<std::string, 4> characteristics{"Label11", "Label12", "Label13", "Label14"};
  int gauge = 0;
  // Counts at once when asked, so the figures come as a listing's do; the
  // text mode, which prints no figures, turns it off.
  bool countFree = true;

  Controls& Of(int panel) { return panels[panel == 1 ? 0 : 1]; }

  void ClearLines(int panel) override { Of(panel).lines.clear(); }
  void SetLines(int panel, std::vector<std::string> lines) override { Of(panel).lines = std::move(lines); }
  void SetScrollWidth(int panel, int pixels) override { Of(panel).scrollWidth = pixels; }
  int CurrentLine(int panel) override { return Of(panel).currentLine; }
  std::string SelectorText(int panel) override { return Of(panel).selectorText; }
  void SelectFirstEntry(int panel) override {
    Controls& c = Of(panel);
    if (!c.entries.empty()) c.selectorText = c.entries.front();
  }
  void SetPathText(int panel, const std::string& text) override { Of(panel).pathText = text; }
  void SetDirCountText(int panel, const std::string& text) override { Of(panel).dirCountText = text; }
  void SetFileCountText(int panel, const std::string& text) override { Of(panel).fileCountText = text; }
  void SetCharacteristics(const std::string& fsName, const std::string& sizeMb, const std::string& startSector,
                          const std::string& freeMb) override {
    characteristics = {fsName, sizeMb, startSector, freeMb};
  }
  void SetGaugeProgress(int value) override { gauge = value < 0 ? 0 : value > 100 ? 100 : value; }
  void StartFreeCount() override {
    if (!countFree) return;
    // Bound: each call counts for a second at least one step, to the FAT's end.
    while (!ContinueFreeCount(*this, std::chrono::seconds(1))) {
    }
  }
};
