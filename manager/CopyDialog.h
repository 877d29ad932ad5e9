// Copying a panel line to a folder of the host from the window: F5 and the
// line menu's "Копировать…". A folder dialog chooses the destination (the
// last one chosen is offered again for the rest of the session), a progress
// window shows the bytes and files done with a Cancel button, and the copy
// itself runs on a thread of its own (panels/Copy.h takes the readers' lock)
// while the panels go on answering. An existing file asks: overwrite, skip
// or cancel.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/PanelKeys.h"
#include "panels/Copy.h"

class QLabel;
class QMessageBox;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

// The line of panel 1 or 2 that a copy takes: a file or a folder, not "."
// or ".."; null when the line has none.
const FileItem* CopyableItem(int panel, int line);

// The progress window of one copy, and the copy's view on its thread. It
// does not block the window: the panels go on answering while it runs.
class CopyProgressDialog final : public QDialog, public CopyView {
  Q_OBJECT

 public:
  CopyProgressDialog(PartInfo* partition, std::vector<CopySource> sources, QString destination, QWidget* parent,
                     CopyOptions options = {});
  ~CopyProgressDialog() override;  // cancels a copy still running and waits for its end

  // Starts the copy on its thread and shows the window. When the copy has
  // ended, ended() is emitted; the window closes by itself unless failures
  // are to be read, and then stays until closed.
  void Start();
  bool Done() const { return done_; }
  // Asks the copy to stop at its next piece and waits for it to end; the
  // partial file is removed. An open overwrite question is answered Cancel.
  void CancelAndWait();
  CopyResult Result();
  // The copies waiting for this one, shown under its figures.
  void SetWaiting(int copies);

  // CopyView, on the copy's thread.
  void Progress(const CopyProgress& progress) override;
  Answer AskOverwrite(const std::string& destination) override;
  void Report(const std::string& message) override;
  bool Cancelled() override { return cancel_; }

  // The captions of the overwrite question's buttons.
  static QString OverwriteCaption();
  static QString SkipCaption();
  static QString CancelCaption();

 signals:
  void ended();

 protected:
  void reject() override;  // the Cancel button, Escape, the close box

 private:
  void Refresh();
  void Finished();
  void ShowQuestion(const QString& path);
  void Answered(Answer answer);

  PartInfo* partition_;
  CopyOptions options_;
  std::vector<CopySource> sources_;
  QString destination_;
  QLabel* label_;
  QLabel* counts_;
  QLabel* waiting_;
  QProgressBar* bar_;
  QLabel* reports_;
  QPushButton* cancelButton_;
  QTimer* refresh_;
  QPointer<QMessageBox> question_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};
  std::mutex lock_;  // progress_, reportLines_, result_ and the answer below
  std::condition_variable answered_;
  bool hasAnswer_ = false;
  Answer answer_ = Answer::kCancel;
  CopyProgress progress_;
  std::vector<std::string> reportLines_;
  CopyResult result_;
};

// The copy of a line, for the window's list of line commands: F5 and the
// line menu's "Копировать…". One copy runs at a time; a copy asked for
// meanwhile waits and starts when the one before it has ended.
class CopyCommand final : public QObject {
  Q_OBJECT

 public:
  explicit CopyCommand(QWidget* window);
  ~CopyCommand() override;

  // The entry of the line commands (manager/PanelKeys.h).
  PanelCommand Command();

  // Copies the line of the panel: asks for the folder, then starts the
  // copy, or queues it behind the one running.
  void CopyLine(int panel, int line);

  // A copy running or waiting.
  bool Busy() const;
  // The progress window of the copy running, or null.
  CopyProgressDialog* Running() const { return running_; }
  int Waiting() const { return static_cast<int>(queue_.size()); }
  // Drops the waiting copies and cancels the running one, waiting for its end.
  void CancelAll();

  // The folder offered by the folder dialog: the last one chosen.
  static QString& LastDestination();

 private:
  struct Job {
    PartInfo* partition;
    std::vector<CopySource> sources;
    QString destination;
    CopyOptions options;
  };
  void StartNext();

  QWidget* window_;
  std::deque<Job> queue_;
  QPointer<CopyProgressDialog> running_;
};
