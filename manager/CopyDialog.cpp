/*
 * Copies a panel line to a host folder without stopping the window. CopyCommand picks the line,
 * asks for the folder and queues a job; one CopyProgressDialog at a time runs CopyToHost on a
 * worker thread, with itself as the view. The worker's callbacks store their data under lock_, and
 * widgets change on the window's thread, through a timer and queued calls. Cancelling sets a flag
 * that the view reports. At the end Finished joins the worker and emits ended, which starts the
 * next job.
 */
#include "manager/CopyDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

#include "panels/Panel.h"

namespace {

Panel& PanelOf(int panel) { return panel == 1 ? Panel1 : Panel2; }

QString Mb(std::uint64_t bytes) { return QString::number(bytes / 1048576.0, 'f', 1); }

QString RealName(const FileItem& item) {
  return QString::fromStdString(item.RealName.empty() ? item.Name : item.RealName);
}

}  // namespace

const FileItem* CopyableItem(int panel, int line) {
  // Both the command's line test and CopyLine go through here, so a line offered and a line copied
  // meet the same conditions.
  const Panel& p = PanelOf(panel);
  if (p.Partition == nullptr || line < 0) return nullptr;
  const FileItem* item = PanelItemAt(p, line);
  if (item == nullptr) return nullptr;
  const std::string& n = item->Name;
  if (n == "." || n == ". " || n == "..") return nullptr;
  return item;
}

CopyProgressDialog::CopyProgressDialog(PartInfo* partition, std::vector<CopySource> sources, QString destination,
                                       QWidget* parent, CopyOptions options)
    : QDialog(parent),
      partition_(partition),
      options_(options),
      sources_(std::move(sources)),
      destination_(std::move(destination)) {
  setObjectName(QStringLiteral("copyProgressDialog"));
  setWindowTitle(tr("Копирование"));
  setModal(false);  // the panels stay usable while it runs
  auto* layout = new QVBoxLayout(this);
  const QString what = sources_.size() == 1 ? RealName(sources_.front().item) : QString();
  label_ = new QLabel(tr("Копирование «%1» в %2").arg(what, destination_), this);
  counts_ = new QLabel(this);
  counts_->setObjectName(QStringLiteral("copyCounts"));
  waiting_ = new QLabel(this);
  waiting_->setObjectName(QStringLiteral("copyWaiting"));
  waiting_->hide();
  bar_ = new QProgressBar(this);
  // Thousandths, the scale Refresh computes in; the two must change together.
  bar_->setRange(0, 1000);
  reports_ = new QLabel(this);
  reports_->setObjectName(QStringLiteral("copyReports"));
  reports_->setWordWrap(true);
  reports_->hide();
  cancelButton_ = new QPushButton(tr("Отмена"), this);
  cancelButton_->setObjectName(QStringLiteral("copyCancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancelButton_);
  layout->addWidget(label_);
  layout->addWidget(bar_);
  layout->addWidget(counts_);
  layout->addWidget(waiting_);
  layout->addWidget(reports_);
  layout->addLayout(buttons);
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    if (done_) {
      accept();
    } else {
      reject();
    }
  });
  refresh_ = new QTimer(this);
  refresh_->setInterval(50);
  connect(refresh_, &QTimer::timeout, this, &CopyProgressDialog::Refresh);
  resize(460, sizeHint().height());
}

// The worker uses this object, and destroying a joinable std::thread ends the program, so it has
// to be joined before the members go.
CopyProgressDialog::~CopyProgressDialog() { CancelAndWait(); }

void CopyProgressDialog::Start() {
  worker_ = std::thread([this] {
    CopyResult r = CopyToHost(partition_, sources_, destination_.toStdString(), *this, options_);
    {
      std::lock_guard<std::mutex> hold(lock_);
      result_ = r;
    }
    // Set after result_, so whoever sees Done() reads the final result, and before the queued
    // call, since Finished and the button rely on it.
    done_ = true;
    QMetaObject::invokeMethod(this, &CopyProgressDialog::Finished, Qt::QueuedConnection);
  });
  refresh_->start();
  show();
}

void CopyProgressDialog::CancelAndWait() {
  cancel_ = true;  // the copy stops at its next piece
  answered_.notify_all();
  // The worker posts its calls to the window's thread without blocking on them, and its wait for
  // an answer ends on cancel_, so this join does not wait on the thread it is blocking.
  if (worker_.joinable()) worker_.join();
  refresh_->stop();
  if (question_) question_->close();
}

CopyResult CopyProgressDialog::Result() {
  std::lock_guard<std::mutex> hold(lock_);
  return result_;
}

void CopyProgressDialog::SetWaiting(int copies) {
  waiting_->setText(tr("Ждут своей очереди: %1").arg(copies));
  waiting_->setVisible(copies > 0);
}

void CopyProgressDialog::Refresh() {
  CopyProgress p;
  {
    std::lock_guard<std::mutex> hold(lock_);
    p = progress_;
  }
  // With no bytes to copy the bar counts files: 3 of 4 empty files give 750. Otherwise 1.5 of 6 MB
  // give 250. Both totals are tested for zero before dividing.
  bar_->setValue(p.bytesTotal == 0 ? (p.filesTotal == 0 ? 0 : static_cast<int>(1000ull * p.filesDone / p.filesTotal))
                                   : static_cast<int>(1000.0 * p.bytesDone / p.bytesTotal));
  counts_->setText(tr("%1 из %2 МБ, файлов %3 из %4")
                       .arg(Mb(p.bytesDone), Mb(p.bytesTotal))
                       .arg(p.filesDone)
                       .arg(p.filesTotal));
}

void CopyProgressDialog::Finished() {
  if (worker_.joinable()) worker_.join();  // it has ended: done_ is set
  refresh_->stop();
  Refresh();
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(lock_);
    lines = reportLines_;
  }
  if (lines.empty()) {
    accept();
  } else {
    // The failures and changed names stay in view until the window is closed.
    QString text;
    for (const std::string& l : lines) text += QString::fromStdString(l) + QLatin1Char('\n');
    reports_->setText(text.trimmed());
    reports_->show();
    cancelButton_->setText(tr("Закрыть"));
    // reject disables the button on cancel; it is needed again to close the window.
    cancelButton_->setEnabled(true);
  }
  // Comes after the window has closed or filled with reports, because the handler in StartNext
  // tells the two apart by isVisible.
  emit ended();
}

void CopyProgressDialog::reject() {
  if (done_) {
    QDialog::reject();
    return;
  }
  cancel_ = true;
  answered_.notify_all();
  cancelButton_->setEnabled(false);
  // The copy stops at its next piece and removes its partial file; Finished
  // closes the window then.
}

void CopyProgressDialog::Progress(const CopyProgress& progress) {
  std::lock_guard<std::mutex> hold(lock_);
  progress_ = progress;
}

void CopyProgressDialog::Report(const std::string& message) {
  std::lock_guard<std::mutex> hold(lock_);
  reportLines_.push_back(message);
}

QString CopyProgressDialog::OverwriteCaption() { return tr("Заменить"); }
QString CopyProgressDialog::SkipCaption() { return tr("Пропустить"); }
QString CopyProgressDialog::CancelCaption() { return tr("Отмена"); }

CopyView::Answer CopyProgressDialog::AskOverwrite(const std::string& destination) {
  const QString path = QString::fromStdString(destination);
  std::unique_lock<std::mutex> hold(lock_);
  // Cleared before the question is posted, so an earlier answer cannot be taken for this one.
  // lock_ is held until wait_for releases it, which lets Answered in.
  hasAnswer_ = false;
  // Asked on the window's thread, without blocking it; the copy waits for
  // the answer, or for a cancel.
  QMetaObject::invokeMethod(this, [this, path] { ShowQuestion(path); }, Qt::QueuedConnection);
  // Bound: until answered or cancelled; the cancel is looked at every 50 ms.
  while (!hasAnswer_ && !cancel_) answered_.wait_for(hold, std::chrono::milliseconds(50));
  const Answer answer = hasAnswer_ ? answer_ : Answer::kCancel;
  hasAnswer_ = false;
  return answer;
}

void CopyProgressDialog::ShowQuestion(const QString& path) {
  // The cancel may have come between posting this call and its running, and then the copy waits no
  // longer.
  if (cancel_) return;
  auto* box = new QMessageBox(QMessageBox::Question, tr("Файл существует"),
                              tr("Файл «%1» уже существует. Заменить его?").arg(path), QMessageBox::NoButton, this);
  box->setObjectName(QStringLiteral("copyOverwriteQuestion"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);  // over this copy's window only
  QPushButton* overwrite = box->addButton(OverwriteCaption(), QMessageBox::AcceptRole);
  QPushButton* skip = box->addButton(SkipCaption(), QMessageBox::RejectRole);
  QPushButton* cancel = box->addButton(CancelCaption(), QMessageBox::DestructiveRole);
  box->setDefaultButton(skip);
  box->setEscapeButton(cancel);
  connect(box, &QMessageBox::finished, this, [this, box, overwrite, skip] {
    // Anything but the first two buttons, null included, counts as cancel.
    const QAbstractButton* b = box->clickedButton();
    Answered(b == overwrite ? Answer::kOverwrite : b == skip ? Answer::kSkip : Answer::kCancel);
  });
  // The box deletes itself on closing; the QPointer then turns null, so CancelAndWait does not
  // close a dead box.
  question_ = box;
  box->open();
}

void CopyProgressDialog::Answered(Answer answer) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    hasAnswer_ = true;
    answer_ = answer;
  }
  answered_.notify_all();
}

CopyCommand::CopyCommand(QWidget* window) : QObject(window), window_(window) {}

CopyCommand::~CopyCommand() { CancelAll(); }

PanelCommand CopyCommand::Command() {
  // The second lambda keeps this, so the command object has to outlive the entry it returns.
  return {tr("Копировать…"), QStringLiteral("F5"), {Qt::Key_F5},
          [](int panel, int line) { return CopyableItem(panel, line) != nullptr; },
          [this](int panel, int line) { CopyLine(panel, line); }};
}

QString& CopyCommand::LastDestination() {
  static QString last = QDir::homePath();
  return last;
}

bool CopyCommand::Busy() const { return running_ != nullptr || !queue_.empty(); }

void CopyCommand::CancelAll() {
  // Emptied first, so nothing can start after the running copy ends. Deleting the dialog also
  // drops its queued Finished call, so ended is not emitted for it.
  queue_.clear();
  if (running_) {
    CopyProgressDialog* d = running_;
    running_ = nullptr;
    d->CancelAndWait();
    delete d;
  }
}

void CopyCommand::CopyLine(int panel, int line) {
  const FileItem* item = CopyableItem(panel, line);
  if (item == nullptr) return;
  Panel& p = PanelOf(panel);
  // Path and item are copied before folders.exec(), whose event loop lets the panel change
  // meanwhile. An empty path stands for the root.
  CopySource source{p.Path.empty() ? std::string("\\") : p.Path, *item};
  source.item.Next = nullptr;
  // Only the pointer is kept, so the partition must outlive the queued job.
  PartInfo* partition = p.Partition;

  QFileDialog folders(window_, tr("Копировать «%1» в папку").arg(RealName(*item)), LastDestination());
  folders.setObjectName(QStringLiteral("copyFolderDialog"));
  folders.setFileMode(QFileDialog::Directory);
  folders.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  folders.setLabelText(QFileDialog::Accept, tr("Копировать"));
  folders.setLabelText(QFileDialog::Reject, tr("Отмена"));
  folders.setLabelText(QFileDialog::LookIn, tr("Папка:"));
  folders.setLabelText(QFileDialog::FileName, tr("Имя:"));
  if (folders.exec() != QDialog::Accepted || folders.selectedFiles().isEmpty()) return;
  const QString destination = folders.selectedFiles().front();
  LastDestination() = destination;

  std::vector<CopySource> sources;
  sources.push_back(std::move(source));
  CopyOptions options;
  options.listing.deleted = p.ShowDeleted;  // a deleted folder's entries, as the panel lists them
  // An idle command uses the queue too: StartNext takes the job straight off again. With a copy
  // running, the job stays and the count shown there includes it.
  queue_.push_back({partition, std::move(sources), destination, options});
  if (running_ == nullptr)
    StartNext();
  else
    running_->SetWaiting(Waiting());
}

void CopyCommand::StartNext() {
  if (queue_.empty()) return;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  auto* dialog = new CopyProgressDialog(job.partition, std::move(job.sources), job.destination, window_, job.options);
  running_ = dialog;
  // A window left open with its failures is deleted when closed.
  connect(dialog, &QDialog::finished, dialog, [dialog] {
    if (dialog->Done()) dialog->deleteLater();
  });
  connect(dialog, &CopyProgressDialog::ended, this, [this, dialog] {
    // Cleared whether or not the window stays open with reports, so the next copy starts behind
    // it. A window still visible is deleted by the finished handler above.
    if (running_ == dialog) running_ = nullptr;
    if (!dialog->isVisible()) dialog->deleteLater();
    StartNext();
  });
  // The job is already off the queue, so this counts only those behind it.
  dialog->SetWaiting(Waiting());
  dialog->Start();
}
