// The main window: the two panels, the characteristics of the left panel's
// partition with its gauge, and the comparison group.
#pragma once

#include <QHash>
#include <QRect>
#include <QWidget>

#include "panels/Refresh.h"
#include "panels/PanelView.h"
#include "platform/Platform.h"
#include "ui_Manager.h"

class QListWidget;
class QComboBox;
class QShowEvent;
class QPaintEvent;
class QTimer;
class PanelInput;
class ViewerWindows;
class CopyCommand;
class QCloseEvent;

class TForm1 : public QWidget, public Ui::TForm1, public PanelView, public DriveSelectors {
  Q_OBJECT

 public:
  // Builds the controls from the form and runs ARefreshListExecute, before
  // the window is shown; over a backend whose opens may ask for a password
  // (Platform::OpenMayAsk) it leaves the scan for after the window's first
  // paint (StartListing).
  explicit TForm1(QWidget* parent = nullptr);

  // The first scan and listing (ARefreshListExecute, then FormShow) when the
  // constructor left them; nothing otherwise. Run by the window once it is
  // on the screen, and by a screenshot run at once.
  void StartListing();
  // Whether the first scan is still to come.
  bool ListingPending() const { return listingPending_; }
  // How long after the first show the scan starts when no paint came first.
  static constexpr int kListingWait = 1000;  // ms

 public slots:
  void ARefreshListExecute(QObject* Sender);
  void FormShow(QObject* Sender);
  void APrintFileListExecute(QObject* Sender);
  void APrintFileListExecute2(QObject* Sender);
  void CBDiskNameChange(QObject* Sender);
  void CBDiskName2Change(QObject* Sender);
  void LBFileListDblClick(QObject* Sender);
  void LBFileList2DblClick(QObject* Sender);
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);

 public:
  // PanelView
  void ClearLines(int panel) override;
  void SetLines(int panel, std::vector<std::string> lines) override;
  void SetLineTips(int panel, const std::vector<std::string>& tips) override;
  void SetScrollWidth(int panel, int pixels) override;
  int CurrentLine(int panel) override;
  std::string SelectorText(int panel) override;
  void SelectFirstEntry(int panel) override;
  void SetPathText(int panel, const std::string& text) override;
  void SetDirCountText(int panel, const std::string& text) override;
  void SetFileCountText(int panel, const std::string& text) override;
  void SetCharacteristics(const std::string& fsName, const std::string& sizeMb, const std::string& startSector,
                          const std::string& freeMb) override;
  void SetGaugeProgress(int value) override;
  void SetCountingCharacteristics(const std::string& fsName, const std::string& sizeMb,
                                  const std::string& startSector) override;
  void SetGaugeCounting() override;
  // What the free figure and the gauge say while the free space is counted.
  static QString CountingText();
  void StartFreeCount() override;

  // Makes the free count that the left panel waits for at once (a screenshot).
  void FinishFreeCount();

  // DriveSelectors
  void ClearEntries(int selector) override;
  void AppendEntry(int selector, const std::string& text) override;
  void SetPanelPartition(int panel, PartInfo* partition) override;

  // Enter in the panel's path edit: lists the typed folder, "X:\PATH\"
  // (any drive of the selector) or "\PATH\" (the panel's drive), "." and
  // ".." taken by the text. A folder that cannot be listed leaves the panel
  // as it was, puts its folder back into the edit and says why in a box
  // (object name "pathRefused"). True when the folder was listed.
  bool PathEntered(int panel);

  // The size the form was drawn at, the size the window starts with.
  static constexpr int kDesignWidth = 1119;
  static constexpr int kDesignHeight = 532;
  // Room kept around the window for the window manager's frame.
  static constexpr QSize kFrameReserve{16, 48};
  // Where the window goes on a screen whose free area is available: the
  // form's size where it fits (else as much as fits, down to the minimum
  // size), centred, its frame's top left corner never beyond the area's.
  QRect PlaceOnScreen(const QRect& available) const;

  // The line of a drive selector's open list for an entry: the letter, then
  // the drive's file system, size and GPT or volume name. The closed box
  // shows the entry's text, the letter.
  QString DriveEntryText(int selector, int entry) const;
  // The width the open list takes to show its widest line whole.
  int DriveListWidth(int selector) const;

  // The horizontal scroll extent last set on a list box, in pixels.
  int ScrollWidth(int panel) const;

  // The notice that stands in place of the two panels when no disk could be
  // read at start: what failed and what to do; hidden otherwise.
  QLabel* NoDiskNotice() const { return noDisk_; }

  // Why a disk or drive did not open, and what to do, in the window's
  // language (the explanation of its error box).
  static QString ExplainOpenFailure(const platform::OpenFailure& failure);

  // The lists' keys and line menu, and the file viewers opened from them.
  PanelInput* Input() const { return input_; }
  // The copies of F5: one running, more waiting.
  CopyCommand* Copies() const { return copies_; }
  ViewerWindows* Viewers() const { return viewers_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // A copy still running or waiting is cancelled first, when the user agrees
  // (the question's object name is "closeDuringCopy"); else the window stays.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QListWidget* List(int panel) const;
  QComboBox* Selector(int panel) const;
  void SetCaption(QLabel* label, const std::string& text);
  // The list's double click; after a step up the folder left is current.
  void DoubleClickKeepingPlace(int panel);

  void ShowNoDiskNotice();
  // Places the controls for the window's size: the form's places at its own
  // size; the lists, path edits, characteristics and gauge stretch.
  void LayOut();

  bool shown_ = false;
  bool listingPending_ = false;  // the first scan waits for the window to be on the screen
  QLabel* noDisk_ = nullptr;
  QHash<QWidget*, QRect> design_;  // each control's place in the form
  // Runs the free count in slices between the window's events.
  QTimer* freeCount_ = nullptr;
  PanelInput* input_ = nullptr;
  ViewerWindows* viewers_ = nullptr;
  CopyCommand* copies_ = nullptr;
};

// "C:  FAT16, 32 МБ, «Данные»" for the entry "C:" of a drive selector, from
// the drive table; the entry itself when no drive has its letter.
QString DriveEntryDescription(const QString& entry);

// The one window, created at start and kept until the process ends.
extern TForm1* Form1;
