// What the panel logic needs of the window's controls. The window implements
// it over its widgets; the text mode implements it to print a listing. Panel
// numbers are 1 (left: LBFileList, CBDiskName, Edit1, Label22, Label25) and
// 2 (right: LBFileList2, CBDiskName2, Edit2, Label27, Label29). All text is
// UTF-8.
#pragma once

#include <string>
#include <vector>

class PanelView {
 public:
  virtual ~PanelView() = default;

  // List box: remove every line; replace every line with lines; the
  // horizontal scroll extent in pixels; the current line (-1 when none).
  virtual void ClearLines(int panel) = 0;
  virtual void SetLines(int panel, std::vector<std::string> lines) = 0;
  virtual void SetScrollWidth(int panel, int pixels) = 0;
  virtual int CurrentLine(int panel) = 0;
  // Beside the lines just set, one word per line: a deleted entry's state in
  // full ("deleted guess: clusters 120 to 127 are claimed by ..."), empty
  // for a live one; the window shows it as the line's tooltip. A view that
  // does nothing keeps the lines as they are.
  virtual void SetLineTips(int /*panel*/, const std::vector<std::string>& /*tips*/) {}

  // Drive selector: its text (as typed or picked); make entry 0 current
  // without running its change handler (nothing when it has no entries).
  virtual std::string SelectorText(int panel) = 0;
  virtual void SelectFirstEntry(int panel) = 0;

  // Path edit and the comparison group's counters.
  virtual void SetPathText(int panel, const std::string& text) = 0;
  virtual void SetDirCountText(int panel, const std::string& text) = 0;
  virtual void SetFileCountText(int panel, const std::string& text) = 0;

  // The left panel's partition: Label11 to Label14, and the gauge.
  virtual void SetCharacteristics(const std::string& fsName, const std::string& sizeMb,
                                  const std::string& startSector, const std::string& freeMb) = 0;
  virtual void SetGaugeProgress(int value) = 0;

  // The left panel's partition while its free space is still being counted:
  // its file system, size and start at once, and the free figure and the
  // gauge in a counting state until SetCharacteristics and SetGaugeProgress
  // give them. A view that does nothing keeps what it showed.
  virtual void SetCountingCharacteristics(const std::string& /*fsName*/, const std::string& /*sizeMb*/,
                                          const std::string& /*startSector*/) {}
  virtual void SetGaugeCounting() {}

  // The left panel's partition needs its free count (panels/FreeCount.h): the
  // view runs ContinueFreeCount until it returns true, when it likes. A view
  // that does nothing never shows those figures.
  virtual void StartFreeCount() {}
};
