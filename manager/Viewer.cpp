#include "manager/Viewer.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

// The page at first: this many lines of this many characters.
constexpr int kStartLines = 40;
constexpr int kStartColumns = 100;
constexpr int kFontPixels = 13;
constexpr int kWheelLines = 3;  // per notch of the wheel

// The fonts the package depends on, which draw every glyph the page uses
// (the PC character set's glyphs for control characters included); the
// desktop's fixed-pitch font where neither is installed.
QFont ViewerFont() {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"), f.family()});
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  f.setPixelSize(kFontPixels);
  return f;
}

// A character the page's font has no glyph for would be drawn from another
// font, or as a box, and may pull the text after it into that font: it is
// drawn as U+FFFD (or "?" where the font lacks that too).
QString DrawableText(const QString& line, const QFontMetrics& metrics) {
  const char32_t stand = metrics.inFontUcs4(0xFFFD) ? 0xFFFD : U'?';
  QString out;
  out.reserve(line.size());
  for (const char32_t c : line.toUcs4()) {  // bound: the line's characters
    const char32_t shown = c == U' ' || metrics.inFontUcs4(c) ? c : stand;
    out.append(QString::fromUcs4(&shown, 1));
  }
  return out;
}

}  // namespace

// The lines of the page, painted in a fixed-pitch font; its size in lines and
// characters goes to the paging whenever it changes.
class ViewerWindow::Page final : public QWidget {
 public:
  explicit Page(ViewerWindow* owner) : QWidget(owner), owner_(owner) {
    setFont(ViewerFont());
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    setFocusPolicy(Qt::NoFocus);
  }
  int LineHeight() const { return QFontMetrics(font()).height(); }
  int CharWidth() const { return QFontMetrics(font()).horizontalAdvance(QLatin1Char('0')); }
  QSize sizeHint() const override { return {CharWidth() * kStartColumns + 8, LineHeight() * kStartLines + 4}; }
  int Lines() const { return std::max(1, (height() - 4) / LineHeight()); }
  int Columns() const { return std::max(1, (width() - 8) / CharWidth()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    const QFontMetrics m(font());
    int y = 2 + m.ascent();
    for (const QString& line : owner_->lines_) {
      painter.drawText(4, y, line);
      y += m.height();
    }
  }
  void resizeEvent(QResizeEvent*) override {
    if (owner_->viewer_) owner_->viewer_->SetPage(Lines(), Columns());
  }

 private:
  ViewerWindow* owner_;
};

ViewerWindow::ViewerWindow(const QString& title, std::unique_ptr<FileBytes> bytes) : QWidget(nullptr) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(title);
  page_ = new Page(this);
  scroll_ = new QScrollBar(Qt::Vertical, this);
  scroll_->setFocusPolicy(Qt::NoFocus);
  mode_ = new QPushButton(this);
  mode_->setFocusPolicy(Qt::NoFocus);  // the keys stay with the window
  encoding_ = new QPushButton(this);
  encoding_->setObjectName(QStringLiteral("viewerEncoding"));
  encoding_->setFocusPolicy(Qt::NoFocus);
  status_ = new QLabel(this);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  top->addWidget(page_, 1);
  top->addWidget(scroll_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(mode_);
  bottom->addWidget(encoding_);
  bottom->addWidget(status_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addLayout(top, 1);
  layout->addLayout(bottom);

  viewer_ = std::make_unique<FileViewer>(*this, std::move(bytes));
  viewer_->SetPage(kStartLines, kStartColumns);

  connect(mode_, &QPushButton::clicked, this, [this] { viewer_->ToggleMode(); });
  connect(encoding_, &QPushButton::clicked, this, [this] { viewer_->CycleEncoding(); });
  connect(scroll_, &QScrollBar::actionTriggered, this, &ViewerWindow::ScrollAction);
  setFocusPolicy(Qt::StrongFocus);
}

ViewerWindow::~ViewerWindow() = default;

QString ViewerWindow::Status() const { return status_->text(); }

QFont ViewerWindow::PageFont() const { return page_->font(); }

void ViewerWindow::SetLines(std::vector<std::string> lines) {
  lines_.clear();
  const QFontMetrics metrics(page_ != nullptr ? page_->font() : ViewerFont());
  for (const std::string& line : lines) lines_.append(DrawableText(QString::fromStdString(line), metrics));
  if (page_) page_->update();
}

void ViewerWindow::SetScroll(int value, int maximum, int pageStep) {
  const QSignalBlocker block(scroll_);
  scroll_->setRange(0, maximum);
  scroll_->setPageStep(pageStep);
  scroll_->setValue(value);
}

void ViewerWindow::SetStatus(const std::string& text) { status_->setText(QString::fromStdString(text)); }
void ViewerWindow::SetModeCaption(const std::string& text) { mode_->setText(QString::fromStdString(text)); }

void ViewerWindow::ShowStatus(const ViewerStatus& s) {
  QString text = tr("Байт %1 из %2").arg(s.top).arg(s.size);
  if (s.shownEnd < s.size)
    text += s.readFailed ? tr("; файл читается только до байта %1 (ошибка чтения)").arg(s.shownEnd)
                         : tr("; файл читается только до байта %1 (цепочка кластеров короче размера)").arg(s.shownEnd);
  const QString encoding = QString::fromLatin1(s.encoding);
  if (!s.hex) text += QStringLiteral(" · ") + encoding;
  status_->setText(text);
  mode_->setText(s.hex ? tr("Текст (F4)") : tr("Шестнадцатеричный (F4)"));
  encoding_->setText(tr("%1 (F8)").arg(encoding));
}

// The scroll bar's own moves go through the paging, which sets the bar back
// to where the page really is.
void ViewerWindow::ScrollAction(int action) {
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: viewer_->Scroll(1); break;
    case QAbstractSlider::SliderSingleStepSub: viewer_->Scroll(-1); break;
    case QAbstractSlider::SliderPageStepAdd: viewer_->PageDown(); break;
    case QAbstractSlider::SliderPageStepSub: viewer_->PageUp(); break;
    case QAbstractSlider::SliderToMinimum: viewer_->Home(); break;
    case QAbstractSlider::SliderToMaximum: viewer_->End(); break;
    case QAbstractSlider::SliderMove: viewer_->ScrollTo(scroll_->sliderPosition()); break;
    default: return;
  }
  scroll_->setSliderPosition(scroll_->value());
}

void ViewerWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up: viewer_->Scroll(-1); break;
    case Qt::Key_Down: viewer_->Scroll(1); break;
    case Qt::Key_PageUp: viewer_->PageUp(); break;
    case Qt::Key_PageDown: viewer_->PageDown(); break;
    case Qt::Key_Home: viewer_->Home(); break;
    case Qt::Key_End: viewer_->End(); break;
    case Qt::Key_F4: viewer_->ToggleMode(); break;
    case Qt::Key_F8: viewer_->CycleEncoding(); break;
    case Qt::Key_Escape:
    case Qt::Key_F3: close(); break;
    default: QWidget::keyPressEvent(event); return;
  }
  event->accept();
}

void ViewerWindow::wheelEvent(QWheelEvent* event) {
  const int notches = event->angleDelta().y() / QWheelEvent::DefaultDeltasPerStep;
  if (notches != 0) viewer_->Scroll(-static_cast<std::int64_t>(notches) * kWheelLines);
  event->accept();
}

ViewerWindows::ViewerWindows(QWidget* main) : QObject(main) { main->installEventFilter(this); }

ViewerWindows::~ViewerWindows() {
  for (const QPointer<ViewerWindow>& w : windows_) delete w.data();
}

ViewerWindow* ViewerWindows::Open(const QString& title, std::unique_ptr<FileBytes> bytes) {
  windows_.removeIf([](const QPointer<ViewerWindow>& w) { return w.isNull(); });
  auto* window = new ViewerWindow(title, std::move(bytes));
  windows_.append(window);
  window->show();
  window->activateWindow();
  return window;
}

QList<ViewerWindow*> ViewerWindows::Windows() const {
  QList<ViewerWindow*> open;
  for (const QPointer<ViewerWindow>& w : windows_)
    if (w) open.append(w.data());
  return open;
}

void ViewerWindows::CloseAll() {
  for (ViewerWindow* w : Windows()) w->close();
  windows_.clear();
}

bool ViewerWindows::eventFilter(QObject* watched, QEvent* event) {
  // The main window going away: closed, not minimised (a close it refuses
  // does not hide it).
  if (event->type() == QEvent::Hide && !event->spontaneous() && watched == parent()) CloseAll();
  return QObject::eventFilter(watched, event);
}
