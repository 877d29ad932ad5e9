#include "manager/Manager.h"

#include "manager/PanelKeys.h"
#include "manager/Viewer.h"

#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QAbstractItemView>
#include <QFontMetrics>
#include <QScrollBar>
#include <QMessageBox>
#include <QScreen>
#include <QCloseEvent>
#include <QPushButton>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <span>

#include "disk/RawAccess.h"
#include "manager/CopyDialog.h"
#include "panels/FreeCount.h"
#include "panels/Listing.h"
#include "manager/CommandLine.h"
#include "manager/TextMode.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "panels/PanelLines.h"
#include "panels/Render.h"
#include "platform/CodePage.h"

TForm1* Form1 = nullptr;

namespace {

// Lines of a fixed height and, for the list boxes, a fixed width: the
// horizontal scroll extent that the render sets. The drive selectors' open
// lists show each entry's text as describe gives it.
class FixedLineDelegate final : public QStyledItemDelegate {
 public:
  FixedLineDelegate(int height, QObject* parent, std::function<QString(const QString&)> describe = {})
      : QStyledItemDelegate(parent), height_(height), describe_(std::move(describe)) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int width = width_ > 0 ? width_ : QStyledItemDelegate::sizeHint(option, index).width();
    return QSize(width, height_);
  }
  QString Shown(const QString& text) const { return describe_ ? describe_(text) : text; }
  int Width() const { return width_; }
  void SetWidth(int pixels) {
    width_ = pixels;
    emit sizeHintChanged(QModelIndex());
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (describe_) option->text = describe_(option->text);
  }

 private:
  int height_;
  int width_ = 0;
  std::function<QString(const QString&)> describe_;
};

}  // namespace

QString DriveEntryDescription(const QString& entry) {
  if (entry.size() < 2 || entry.at(1) != QLatin1Char(':')) return entry;
  const PartInfo* p = FindPartitionByLetter(entry.at(0).toLatin1());
  if (p == nullptr) return entry;
  QStringList parts;
  const QString fs = QString::fromLatin1(p->FsName != nullptr ? p->FsName : "").trimmed();
  if (!fs.isEmpty()) parts << fs;
  parts << (p->SizeMb >= 10240 ? TForm1::tr("%1 ГБ").arg(p->SizeMb / 1024) : TForm1::tr("%1 МБ").arg(p->SizeMb));
  // The GPT entry's name; on an MBR disk the label of a volume already open
  // (no disk is read for it).
  const std::string name = !p->Name.empty() ? p->Name : p->Reader != nullptr ? p->Reader->Label() : std::string();
  if (!name.empty()) parts << QStringLiteral("«%1»").arg(QString::fromStdString(ShownName(name)));
  return entry + QStringLiteral("  ") + parts.join(QStringLiteral(", "));
}

namespace {

// The form gives its fonts in points at 96 pixels per inch, the screen the
// window was laid out for; they are set in pixels (8 pt: 11 px, 10 pt: 13 px,
// 12 pt: 16 px) so that the layout keeps its proportions on any screen.
void FontsInPixels(QWidget* root) {
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    if (w != root && !w->testAttribute(Qt::WA_SetFont)) continue;
    QFont f = w->font();
    if (f.pointSizeF() <= 0) continue;
    f.setPixelSize(qRound(f.pointSizeF() * 96.0 / 72.0));
    w->setFont(f);
  }
}

// The form asks for the families it was designed with; where they are
// missing, metric-compatible families stand in.
void SubstituteFonts() {
  static bool done = false;
  if (done) return;
  done = true;
  QFont::insertSubstitutions(QStringLiteral("Courier New"),
                             {QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")});
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
}

bool AutoSizes(const QLabel* label) { return label->property("autoSize").toBool(); }

FixedLineDelegate* LineDelegate(const QAbstractItemView* view) {
  return static_cast<FixedLineDelegate*>(view->itemDelegate());
}

Panel& PanelOf(int panel) { return panel == 1 ? Panel1 : Panel2; }

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  SubstituteFonts();
  setupUi(this);
  FontsInPixels(this);

  // A frame that resizes: 1,119 x 532 is the size the window starts with
  // where the screen has room for it; the lists, path edits and the
  // characteristics follow the frame (LayOut).
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  for (QObject* child : children())
    if (auto* w = qobject_cast<QWidget*>(child)) design_.insert(w, w->geometry());

  for (QListWidget* list : {LBFileList, LBFileList2})
    list->setItemDelegate(new FixedLineDelegate(list->property("lineHeight").toInt(), list));
  for (QComboBox* combo : {CBDiskName, CBDiskName2}) {
    // The open list tells the drives apart; the box shows the letter.
    combo->setItemDelegate(new FixedLineDelegate(combo->property("lineHeight").toInt(), combo, DriveEntryDescription));
    combo->view()->installEventFilter(this);
    combo->setCompleter(nullptr);  // typed text is taken as typed
  }
  for (QLabel* label : findChildren<QLabel*>())
    if (AutoSizes(label)) label->adjustSize();

  connect(LBFileList, &QListWidget::itemDoubleClicked, this, [this] { LBFileListDblClick(LBFileList); });
  connect(LBFileList2, &QListWidget::itemDoubleClicked, this, [this] { LBFileList2DblClick(LBFileList2); });
  connect(CBDiskName, &QComboBox::activated, this, [this] { CBDiskNameChange(CBDiskName); });
  connect(CBDiskName->lineEdit(), &QLineEdit::textEdited, this, [this] { CBDiskNameChange(CBDiskName); });
  connect(CBDiskName2, &QComboBox::activated, this, [this] { CBDiskName2Change(CBDiskName2); });
  connect(CBDiskName2->lineEdit(), &QLineEdit::textEdited, this, [this] { CBDiskName2Change(CBDiskName2); });
  // Enter in a path edit lists the typed folder.
  connect(Edit1, &QLineEdit::returnPressed, this, [this] { PathEntered(1); });
  connect(Edit2, &QLineEdit::returnPressed, this, [this] { PathEntered(2); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(Button2); });
  connect(ARefreshList, &QAction::triggered, this, [this] { ARefreshListExecute(ARefreshList); });
  connect(APrintFileList, &QAction::triggered, this, [this] { APrintFileListExecute(APrintFileList); });
  // The lists' keys, mouse buttons and line menu, and the viewers they open.
  viewers_ = new ViewerWindows(this);
  std::vector<PanelCommand> commands = PanelCommands(*this, *viewers_);
  copies_ = new CopyCommand(this);
  commands.push_back(copies_->Command());  // F5: a line to a folder of the host
  input_ = new PanelInput(LBFileList, LBFileList2, std::move(commands), this);

  // Centred on the desktop when first shown, and never beyond its edges.
  // Off screen (tests, screenshots) the made-up screen of 800 x 600 is no
  // desktop to fit: the window keeps the form's size there.
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen != nullptr && QGuiApplication::platformName() != QLatin1String("offscreen")) {
    const QRect place = PlaceOnScreen(screen->availableGeometry());
    resize(place.size());
    move(place.topLeft());  // the frame's corner
  } else if (screen != nullptr) {
    move(screen->availableGeometry().center() - rect().center());
  }

  // A slice of the free count whenever the event loop is free: about 8 ms, so
  // that the window answers while a FAT of hundreds of MiB is counted.
  freeCount_ = new QTimer(this);
  freeCount_->setInterval(0);
  // Stopped during a slice: a box that a failed read opens runs the events,
  // and the timer must not fire into the slice from there.
  connect(freeCount_, &QTimer::timeout, this, [this] {
    freeCount_->stop();
    if (!ContinueFreeCount(*this, std::chrono::milliseconds(8))) freeCount_->start();
  });

  // The characteristics stay empty until a partition is shown.
  for (QLabel* label : {Label11, Label12, Label13, Label14}) label->clear();

  // In place of both panels, when no disk could be read.
  noDisk_ = new QLabel(this);
  noDisk_->setObjectName(QStringLiteral("NoDiskNotice"));
  noDisk_->setGeometry(LBFileList->x(), LBFileList->y(), LBFileList2->geometry().right() - LBFileList->x() + 1,
                       LBFileList->height());
  noDisk_->setAlignment(Qt::AlignCenter);
  noDisk_->setWordWrap(true);
  noDisk_->setMargin(24);
  noDisk_->setAutoFillBackground(true);
  noDisk_->setFrameShape(QFrame::Box);
  noDisk_->setPalette(LBFileList->palette());
  noDisk_->setBackgroundRole(QPalette::Base);
  noDisk_->hide();

  // A disk or drive that does not open is explained in the window's language.
  platform::SetOpenFailureExplainer(
      [](const platform::OpenFailure& f) { return TForm1::ExplainOpenFailure(f).toStdString(); });

  // OnCreate; over a backend whose opens may wait at a password prompt, the
  // window shows itself first (StartListing).
  listingPending_ = platform::Current().OpenMayAsk();
  if (!listingPending_) ARefreshListExecute(this);
}

void TForm1::StartListing() {
  if (!listingPending_) return;
  listingPending_ = false;
  ARefreshListExecute(this);  // OnCreate, late
  FormShow(this);             // OnShow
}

QString TForm1::ExplainOpenFailure(const platform::OpenFailure& f) {
  const platform::DevicePath p = platform::ParseDevicePath(f.device);
  const QString node = QString::fromStdString(f.node);
  const QString detail = QString::fromStdString(f.detail);
  const QString what = p.kind == platform::DevicePath::Kind::kDisk
                           ? tr("Диск %1 (%2) не читается").arg(p.disk).arg(node)
                           : tr("Раздел %1 (%2) не читается").arg(QString(QChar(p.letter)) + ':', node);
  if (f.code != platform::kErrorAccessDenied) return what + '.';
  QString why;
  using U = platform::OpenFailure::Udisks;
  switch (f.udisks) {
    case U::kNotAsked:
      why = tr("у пользователя нет права открыть устройство");
      break;
    case U::kUnavailable:
      why = tr("у пользователя нет права открыть устройство, а udisks2 здесь недоступен (%1)").arg(detail);
      break;
    case U::kRefused:
      why = tr("у пользователя нет права открыть устройство, а udisks2 не разрешил доступ (%1)").arg(detail);
      break;
    case U::kDismissed:
      why = tr("у пользователя нет права открыть устройство, а окно пароля было закрыто");
      break;
    case U::kEarlierNo:
      why = tr("у пользователя нет права открыть устройство, а udisks2 уже отказал в этом сеансе");
      break;
    case U::kFailed:
      why = tr("у пользователя нет права открыть устройство, а udisks2 не смог его открыть (%1)").arg(detail);
      break;
    case U::kNoAnswer:
      why = tr("у пользователя нет права открыть устройство, а udisks2 не ответил (%1)").arg(detail);
      break;
  }
  return what + ": " + why + ".\n" +
         tr("Запустите quillmoor от имени члена группы disk (sudo adduser $USER disk, затем войдите снова) "
            "или разрешите quillmoor чтение дисков через udisks2: введите пароль, когда рабочий стол его спросит.");
}

void TForm1::ShowNoDiskNotice() {
  if (AnyDiskOpened()) {
    noDisk_->hide();
    return;
  }
  // No disk opened: the scan left the first refusal's code and failure
  // (RefreshDriveTable), or the normal end's when there was no disk.
  QString text = tr("Ни один диск не удалось прочитать.") + "\n\n";
  const std::uint32_t code = platform::LastError();
  if (const platform::OpenFailure* f = platform::LastOpenFailure())
    text += ExplainOpenFailure(*f);
  else if (code == platform::kErrorFileNotFound || code == platform::kErrorSuccess)
    text += tr("На этой машине не найдено ни одного диска.");
  else
    text += tr("Диск 0 не читается: %1.").arg(QString::fromStdString(SystemErrorMessage(nullptr, code)).trimmed());
  noDisk_->setText(text);
  noDisk_->show();
  noDisk_->raise();
}

QRect TForm1::PlaceOnScreen(const QRect& available) const {
  // The frame of the window manager is not known before the window is
  // shown: room is kept for a title bar and borders of the usual size. The
  // rectangle's corner is the frame's, its size the client area's.
  const QSize frame(kFrameReserve.width(), kFrameReserve.height());
  const QSize room = (available.size() - frame).expandedTo(QSize(0, 0));
  const QSize size = QSize(kDesignWidth, kDesignHeight).boundedTo(room).expandedTo(minimumSize());
  QPoint at = available.center() - QPoint((size.width() + frame.width()) / 2, (size.height() + frame.height()) / 2);
  at.setX(std::max(at.x(), available.left()));
  at.setY(std::max(at.y(), available.top()));
  return QRect(at, size);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // The drive selectors' open lists: as wide as their widest line, which
  // names what was learnt of each drive so far (an opened volume's label).
  if (event->type() == QEvent::Show)
    for (QComboBox* combo : {CBDiskName, CBDiskName2})
      if (watched == combo->view()) combo->view()->setMinimumWidth(DriveListWidth(combo == CBDiskName ? 1 : 2));
  return QWidget::eventFilter(watched, event);
}

QString TForm1::DriveEntryText(int selector, int entry) const {
  return LineDelegate(Selector(selector)->view())->Shown(Selector(selector)->itemText(entry));
}

int TForm1::DriveListWidth(int selector) const {
  QComboBox* combo = Selector(selector);
  const QFontMetrics metrics(combo->view()->font());
  int widest = 0;
  for (int i = 0; i < combo->count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(DriveEntryText(selector, i)));
  return widest + 2 * metrics.averageCharWidth() + combo->view()->verticalScrollBar()->sizeHint().width();
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (copies_->Busy()) {
    QMessageBox box(QMessageBox::Question, windowTitle(),
                    tr("Копирование ещё идёт. Прервать его и закрыть окно?"), QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("closeDuringCopy"));
    QPushButton* stop = box.addButton(tr("Прервать и закрыть"), QMessageBox::AcceptRole);
    QPushButton* keep = box.addButton(tr("Продолжить копирование"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() != stop) {
      event->ignore();
      return;
    }
    // The copy removes its partial file as it stops.
    copies_->CancelAll();
  }
  QWidget::closeEvent(event);
}

void TForm1::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // The window is on the screen: the scan may ask now, once this paint is out.
  if (listingPending_ && shown_) QTimer::singleShot(0, this, &TForm1::StartListing);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayOut();
}

void TForm1::LayOut() {
  const int dw = width() - kDesignWidth;
  const int dh = height() - kDesignHeight;
  // Width gained goes to the two lists and, a fifth of it, to the
  // characteristics; width lost is taken from the two lists alone.
  const int s3 = dw > 0 ? dw / 5 : 0;
  const int s1 = (dw - s3) / 2;
  const int s2 = dw - s3 - s1;
  struct Rule {
    QWidget* widget;
    int x, width, y, height;  // added to the form's place and size
  };
  const Rule rules[] = {
      {CGauge1, dw, 0, 0, dh},          {Label1, dw, 0, 0, 0},           {Label2, dw, 0, dh, 0},
      {LBFileList, 0, s1, 0, dh},       {Edit1, 0, s1, 0, 0},            {Label15, s1, 0, 0, 0},
      {Label16, s1, 0, 0, 0},           {Label17, s1, 0, 0, 0},          {LBFileList2, s1, s2, 0, dh},
      {CBDiskName2, s1, 0, 0, 0},       {Edit2, s1, s2, 0, 0},           {Button1, s1 + s2, 0, 0, 0},
      {Button2, s1 + s2, 0, 0, 0},      {GroupBox1, s1 + s2, s3, 0, dh}, {Compare, s1 + s2, s3, 0, dh},
  };
  for (const Rule& r : rules) {
    const QRect d = design_.value(r.widget);
    auto* label = qobject_cast<QLabel*>(r.widget);
    if (label != nullptr && AutoSizes(label))
      label->move(d.x() + r.x, d.y() + r.y);  // it keeps the size of its caption
    else
      r.widget->setGeometry(d.x() + r.x, d.y() + r.y, d.width() + r.width, d.height() + r.height);
  }
  // The notice in place of both panels covers them at every size.
  if (noDisk_ != nullptr)
    noDisk_->setGeometry(LBFileList->x(), LBFileList->y(), LBFileList2->geometry().right() - LBFileList->x() + 1,
                         LBFileList->height());
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  if (listingPending_) {
    // After the first paint (paintEvent), or after a while where the window
    // is not painted at once (mapped on another desktop).
    QTimer::singleShot(kListingWait, this, &TForm1::StartListing);
  } else {
    FormShow(this);  // OnShow
  }
  // Once the window manager has framed the window, a frame larger than the
  // room kept for it must not push the window's edges off the screen.
  if (QGuiApplication::platformName() != QLatin1String("offscreen"))
    QTimer::singleShot(0, this, [this] {
      QScreen* screen = this->screen();
      if (screen == nullptr || isMaximized() || isFullScreen()) return;
      const QRect room = screen->availableGeometry();
      const QRect frame = frameGeometry();
      QPoint at = frame.topLeft();
      at.setX(std::max(room.left(), std::min(at.x(), room.right() + 1 - frame.width())));
      at.setY(std::max(room.top(), std::min(at.y(), room.bottom() + 1 - frame.height())));
      if (at != frame.topLeft()) move(at);
    });
}

void TForm1::ARefreshListExecute(QObject*) {
  RefreshDriveTable(*this);
  ShowNoDiskNotice();
}
void TForm1::FormShow(QObject*) { ::FormShow(*this); }
void TForm1::APrintFileListExecute(QObject*) { RenderPanel(*this, Panel1); }
void TForm1::APrintFileListExecute2(QObject*) { RenderPanel(*this, Panel2); }
void TForm1::CBDiskNameChange(QObject*) { DriveChange(*this, Panel1); }
void TForm1::CBDiskName2Change(QObject*) { DriveChange(*this, Panel2); }
void TForm1::LBFileListDblClick(QObject*) { DoubleClickKeepingPlace(1); }
void TForm1::LBFileList2DblClick(QObject*) { DoubleClickKeepingPlace(2); }

void TForm1::DoubleClickKeepingPlace(int panel) {
  Panel& p = PanelOf(panel);
  const std::string before = p.Path;
  ListDoubleClick(*this, p);
  // Gone up: the folder just left becomes the current line, as a user who
  // walks back and forth expects; the render made the first line current.
  const std::string& now = p.Path;
  if (now.size() >= before.size() || before.compare(0, now.size(), now) != 0) return;
  const std::string left = before.substr(now.size(), before.find('\\', now.size()) - now.size());
  // Bound: the lines of the listing.
  for (int line = 0;; ++line) {
    const FileItem* item = ItemOnLine(p, line);
    if (item == nullptr) return;
    if ((item->Attributes & 0x10) != 0 && item->Name == left) {
      List(panel)->setCurrentRow(line);
      return;
    }
  }
}

void TForm1::Button1Click(QObject*) {
  Compare->hide();
  Button2->show();
  Button2->setFocus();
}

void TForm1::Button2Click(QObject*) {
  Compare->show();
  Button2->hide();
  Button1->setFocus();
}

bool TForm1::PathEntered(int panel) {
  Panel& p = PanelOf(panel);
  QLineEdit* edit = panel == 1 ? Edit1 : Edit2;
  QComboBox* selector = Selector(panel);
  const QString typed = edit->text().trimmed();
  std::string text = typed.toStdString();
  // "\DOCS\" (or "/DOCS") names a folder of the panel's own drive.
  if (!text.empty() && (text[0] == '\\' || text[0] == '/')) text = selector->currentText().left(1).toStdString() + ":" + text;
  const std::optional<DirectorySpec> spec = ParseDirectorySpec(text);
  auto refuse = [&](const QString& why) {
    // The edit shows the panel's folder again; the box tells why.
    edit->setText(selector->currentText() + QString::fromStdString(ShownName(p.Path.empty() ? "\\" : p.Path)));
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), why, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("pathRefused"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return false;
  };
  if (!spec) return refuse(tr("Путь «%1» не понят: введите его как X:\\ПАПКА\\ или \\ПАПКА\\.").arg(typed));
  PartInfo* partition = FindPartitionByLetter(spec->letter);
  const int entry = selector->findText(QStringLiteral("%1:").arg(QChar::fromLatin1(spec->letter)));
  if (partition == nullptr || entry < 0) return refuse(tr("Диска %1: нет.").arg(QChar::fromLatin1(spec->letter)));

  PartInfo* const oldPartition = p.Partition;
  const std::string oldPath = p.Path;
  const int oldEntry = selector->currentIndex();
  const QString oldText = selector->currentText();
  p.Partition = partition;
  p.Path = spec->path;
  selector->setCurrentIndex(entry);  // no change handler: the listing follows here
  const bool installed = LoadPanel(*this, p, partition, spec->path == "\\" ? std::string_view() : spec->path) == 1;
  if (!installed) {
    p.Partition = oldPartition;
    p.Path = oldPath;
    selector->setCurrentIndex(oldEntry);
    if (oldEntry < 0) selector->setEditText(oldText);
    return refuse(tr("Папку %1 не удалось открыть.").arg(typed));
  }
  // As after a double click: the path edit shows the folder, and below the
  // root the "." and ".." lines are not counted.
  edit->setText(selector->currentText() + QString::fromStdString(ShownName(p.Path)));
  if (p.Path.size() > 1) p.DirCount -= 2;
  SetDirCountText(panel, std::to_string(p.DirCount));
  if (partition != oldPartition) ShowPartitionFigures(*this, p, false, true);  // the left panel's gauge
  List(panel)->setFocus();
  return true;
}

QListWidget* TForm1::List(int panel) const { return panel == 1 ? LBFileList : LBFileList2; }
QComboBox* TForm1::Selector(int panel) const { return panel == 1 ? CBDiskName : CBDiskName2; }

void TForm1::SetCaption(QLabel* label, const std::string& text) {
  label->setText(QString::fromStdString(text));
  if (AutoSizes(label)) label->adjustSize();
}

void TForm1::ClearLines(int panel) { List(panel)->clear(); }

void TForm1::SetLines(int panel, std::vector<std::string> lines) {
  QListWidget* list = List(panel);
  QStringList texts;
  texts.reserve(static_cast<qsizetype>(lines.size()));
  std::vector<std::pair<int, QString>> deleted;  // line, its state's words
  for (const std::string& line : lines) {
    const std::string_view word = DeletedWordOf(line);
    if (!word.empty())
      deleted.emplace_back(static_cast<int>(texts.size()),
                           QStringLiteral("deleted ") + QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size())));
    const std::string_view shown = WithoutDeletedMark(line);
    texts.append(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
  }
  list->setUpdatesEnabled(false);
  list->clear();
  list->addItems(texts);
  // A deleted entry's line in grey italics (struck through when its bytes
  // are another file's now), its state in its tooltip.
  for (const auto& [row, words] : deleted) {
    QListWidgetItem* item = list->item(row);
    QFont font = list->font();
    font.setItalic(true);
    font.setStrikeOut(words.endsWith(QStringLiteral("overwritten")));
    item->setFont(font);
    item->setForeground(QColor(128, 128, 128));
    item->setToolTip(words);
  }
  // The first line is current, so that Enter, the function keys, Home and
  // End act at once after every listing.
  if (list->count() > 0) list->setCurrentRow(0);
  list->setUpdatesEnabled(true);
}

// A deleted entry's tooltip in full, its note beside its state; the lines
// of live entries keep none.
void TForm1::SetLineTips(int panel, const std::vector<std::string>& tips) {
  QListWidget* list = List(panel);
  const int rows = std::min(list->count(), static_cast<int>(std::min<std::size_t>(tips.size(), INT_MAX)));
  for (int row = 0; row < rows; ++row)  // bound: the list's lines
    if (!tips[static_cast<std::size_t>(row)].empty())
      list->item(row)->setToolTip(QString::fromStdString(tips[static_cast<std::size_t>(row)]));
}

void TForm1::SetScrollWidth(int panel, int pixels) { LineDelegate(List(panel))->SetWidth(pixels); }
int TForm1::ScrollWidth(int panel) const { return LineDelegate(List(panel))->Width(); }
int TForm1::CurrentLine(int panel) { return List(panel)->currentRow(); }
std::string TForm1::SelectorText(int panel) { return Selector(panel)->currentText().toStdString(); }

void TForm1::SelectFirstEntry(int panel) {
  if (Selector(panel)->count() > 0) Selector(panel)->setCurrentIndex(0);
}

void TForm1::SetPathText(int panel, const std::string& text) {
  (panel == 1 ? Edit1 : Edit2)->setText(QString::fromStdString(text));
}
void TForm1::SetDirCountText(int panel, const std::string& text) { SetCaption(panel == 1 ? Label22 : Label27, text); }
void TForm1::SetFileCountText(int panel, const std::string& text) { SetCaption(panel == 1 ? Label25 : Label29, text); }

void TForm1::SetCharacteristics(const std::string& fsName, const std::string& sizeMb, const std::string& startSector,
                                const std::string& freeMb) {
  SetCaption(Label11, fsName);
  SetCaption(Label12, sizeMb);
  SetCaption(Label13, startSector);
  SetCaption(Label14, freeMb);
}

void TForm1::SetGaugeProgress(int value) { CGauge1->setProgress(value); }

QString TForm1::CountingText() { return tr("считается…"); }

void TForm1::SetCountingCharacteristics(const std::string& fsName, const std::string& sizeMb,
                                        const std::string& startSector) {
  SetCaption(Label11, fsName);
  SetCaption(Label12, sizeMb);
  SetCaption(Label13, startSector);
  Label14->setText(CountingText());
  if (AutoSizes(Label14)) Label14->adjustSize();
}

void TForm1::SetGaugeCounting() { CGauge1->setCounting(CountingText()); }

void TForm1::StartFreeCount() {
  if (!freeCount_->isActive()) freeCount_->start();
}

void TForm1::FinishFreeCount() {
  // Bound: each call counts for a second at least one step, to the FAT's end.
  while (!ContinueFreeCount(*this, std::chrono::seconds(1))) {
  }
  freeCount_->stop();
}

void TForm1::ClearEntries(int selector) { Selector(selector)->clear(); }

void TForm1::AppendEntry(int selector, const std::string& text) {
  // Appending leaves the current entry and the text as they were; the first
  // entry does not become current by itself (FormShow picks it).
  QComboBox* combo = Selector(selector);
  const int index = combo->currentIndex();
  const QString typed = combo->currentText();
  combo->addItem(QString::fromStdString(text));
  // Where the system has the drive mounted, when it is: a tip on its entry.
  if (!text.empty()) {
    const PartInfo* p = FindPartitionByLetter(text[0]);
    if (p != nullptr && !p->MountPoint.empty())
      combo->setItemData(combo->count() - 1, QString::fromStdString(p->MountPoint), Qt::ToolTipRole);
  }
  if (index == -1 && combo->currentIndex() != -1) {
    combo->setCurrentIndex(-1);
    combo->setEditText(typed);
  }
}

void TForm1::SetPanelPartition(int panel, PartInfo* partition) { PanelOf(panel).Partition = partition; }
