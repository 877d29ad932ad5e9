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

#include "panels/Panel.h"

namespace {

Panel& PanelOf(int panel) { return panel == 1 ? Panel1 : Panel2; }

QString Mb(std::uint64_t bytes) { return QString::number(bytes / 1048576.0, 'f', 1); }

QString RealName(const FileItem& item) {
  return QString::fromStdString(item.RealName.empty() ? item.Name : item.RealName);
}

}  // namespace

const FileItem* CopyableItem(int panel, int line) {
  const Panel& p = PanelOf(panel);
  if (p.Partition == nullptr || line < 0) return nullptr;
  const FileItem* item = PanelItemAt(p, line);
  if (item == nullptr) return nullptr;
  const std::string& n = item->Name;
  if (n == "." || n == ". " || n == "..") return nullptr;
  return item;
}

CopyProgressDialog::CopyProgressDialog(PartInfo* partition, std::vector<CopySource> sources, QString destination,
                                       QWidget* parent)
    : QDialog(parent), partition_(partition), sources_(std::move(sources)), destination_(std::move(destination)) {
  setObjectName(QStringLiteral("copyProgressDialog"));
  setWindowTitle(tr("Копирование"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  const QString what = sources_.size() == 1 ? RealName(sources_.front().item) : QString();
  label_ = new QLabel(tr("Копирование «%1» в %2").arg(what, destination_), this);
  counts_ = new QLabel(this);
  counts_->setObjectName(QStringLiteral("copyCounts"));
  bar_ = new QProgressBar(this);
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

CopyProgressDialog::~CopyProgressDialog() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
}

CopyResult CopyProgressDialog::Run() {
  worker_ = std::thread([this] {
    CopyResult r = CopyToHost(partition_, sources_, destination_.toStdString(), *this);
    {
      std::lock_guard<std::mutex> hold(lock_);
      result_ = r;
    }
    done_ = true;
    QMetaObject::invokeMethod(this, &CopyProgressDialog::Finished, Qt::QueuedConnection);
  });
  refresh_->start();
  exec();
  cancel_ = true;  // the dialog closed early: the copy stops at its next piece
  worker_.join();
  refresh_->stop();
  std::lock_guard<std::mutex> hold(lock_);
  return result_;
}

void CopyProgressDialog::Refresh() {
  CopyProgress p;
  {
    std::lock_guard<std::mutex> hold(lock_);
    p = progress_;
  }
  bar_->setValue(p.bytesTotal == 0 ? (p.filesTotal == 0 ? 0 : static_cast<int>(1000ull * p.filesDone / p.filesTotal))
                                   : static_cast<int>(1000.0 * p.bytesDone / p.bytesTotal));
  counts_->setText(tr("%1 из %2 МБ, файлов %3 из %4")
                       .arg(Mb(p.bytesDone), Mb(p.bytesTotal))
                       .arg(p.filesDone)
                       .arg(p.filesTotal));
}

void CopyProgressDialog::Finished() {
  Refresh();
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(lock_);
    lines = reportLines_;
  }
  if (lines.empty()) {
    accept();
    return;
  }
  // The failures and changed names stay in view until the dialog is closed.
  QString text;
  for (const std::string& l : lines) text += QString::fromStdString(l) + QLatin1Char('\n');
  reports_->setText(text.trimmed());
  reports_->show();
  cancelButton_->setText(tr("Закрыть"));
}

void CopyProgressDialog::reject() {
  if (done_) {
    QDialog::reject();
    return;
  }
  cancel_ = true;
  cancelButton_->setEnabled(false);
  // The copy stops at its next piece and removes its partial file; Finished
  // closes the dialog then.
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
  Answer answer = Answer::kCancel;
  const QString path = QString::fromStdString(destination);
  // Asked on the window's thread; the copy waits for the answer.
  QMetaObject::invokeMethod(
      this,
      [this, path, &answer] {
        QMessageBox box(QMessageBox::Question, tr("Файл существует"),
                        tr("Файл «%1» уже существует. Заменить его?").arg(path), QMessageBox::NoButton,
                        this);
        box.setObjectName(QStringLiteral("copyOverwriteQuestion"));
        QPushButton* overwrite = box.addButton(OverwriteCaption(), QMessageBox::AcceptRole);
        QPushButton* skip = box.addButton(SkipCaption(), QMessageBox::RejectRole);
        QPushButton* cancel = box.addButton(CancelCaption(), QMessageBox::DestructiveRole);
        box.setDefaultButton(skip);
        box.setEscapeButton(cancel);
        box.exec();
        if (box.clickedButton() == overwrite) answer = Answer::kOverwrite;
        else if (box.clickedButton() == skip) answer = Answer::kSkip;
        else answer = Answer::kCancel;
      },
      Qt::BlockingQueuedConnection);
  return answer;
}

CopyCommand::CopyCommand(QWidget* window) : QObject(window), window_(window) {}

PanelCommand CopyCommand::Command() {
  return {tr("Копировать…"), QStringLiteral("F5"), {Qt::Key_F5},
          [](int panel, int line) { return CopyableItem(panel, line) != nullptr; },
          [this](int panel, int line) { CopyLine(panel, line); }};
}

QString& CopyCommand::LastDestination() {
  static QString last = QDir::homePath();
  return last;
}

void CopyCommand::CopyLine(int panel, int line) {
  const FileItem* item = CopyableItem(panel, line);
  if (item == nullptr) return;
  Panel& p = PanelOf(panel);
  CopySource source{p.Path.empty() ? std::string("\\") : p.Path, *item};
  source.item.Next = nullptr;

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

  CopyProgressDialog progress(p.Partition, {std::move(source)}, destination, window_);
  progress.Run();
}
