// Copying a panel line to a folder of the host from the window: F5 and the
// line menu's "Копировать…". A folder dialog chooses the destination (the
// last one chosen is offered again for the rest of the session), a progress
// dialog shows the bytes and files done with a Cancel button, and the copy
// itself runs on a thread of its own (panels/Copy.h takes the readers' lock)
// while the window goes on answering. An existing file asks: overwrite, skip
// or cancel.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/PanelKeys.h"
#include "panels/Copy.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

// The line of panel 1 or 2 that a copy takes: a file or a folder, not "."
// or ".."; null when the line has none.
const FileItem* CopyableItem(int panel, int line);

// The progress dialog of one copy, and the copy's view on its thread.
class CopyProgressDialog final : public QDialog, public CopyView {
  Q_OBJECT

 public:
  CopyProgressDialog(PartInfo* partition, std::vector<CopySource> sources, QString destination, QWidget* parent);
  ~CopyProgressDialog() override;

  // Starts the copy and runs the dialog until the copy has ended; it stays
  // open with the failures listed when there were any, until closed.
  CopyResult Run();

  // CopyView, on the copy's thread.
  void Progress(const CopyProgress& progress) override;
  Answer AskOverwrite(const std::string& destination) override;
  void Report(const std::string& message) override;
  bool Cancelled() override { return cancel_; }

  // The captions of the overwrite question's buttons.
  static QString OverwriteCaption();
  static QString SkipCaption();
  static QString CancelCaption();

 protected:
  void reject() override;  // the Cancel button, Escape, the close box

 private:
  void Refresh();
  void Finished();

  PartInfo* partition_;
  std::vector<CopySource> sources_;
  QString destination_;
  QLabel* label_;
  QLabel* counts_;
  QProgressBar* bar_;
  QLabel* reports_;
  QPushButton* cancelButton_;
  QTimer* refresh_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};
  std::mutex lock_;  // progress_ and reports_ below
  CopyProgress progress_;
  std::vector<std::string> reportLines_;
  CopyResult result_;
};

// The copy of a line, for the window's list of line commands: F5 and the
// line menu's "Копировать…".
class CopyCommand final : public QObject {
  Q_OBJECT

 public:
  explicit CopyCommand(QWidget* window);

  // The entry of the line commands (manager/PanelKeys.h).
  PanelCommand Command();

  // Copies the line of the panel: asks for the folder, then runs the copy.
  void CopyLine(int panel, int line);

  // The folder offered by the folder dialog: the last one chosen.
  static QString& LastDestination();

 private:
  QWidget* window_;
};
