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

QFont PageFont() {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(kFontPixels);
  return f;
}

}  // namespace

// The lines of the page, painted in a fixed-pitch font; its size in lines and
// characters goes to the paging whenever it changes.
class ViewerWindow::Page final : public QWidget {
 public:
  explicit Page(ViewerWindow* owner) : QWidget(owner), owner_(owner) {
    setFont(PageFont());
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
  status_ = new QLabel(this);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  top->addWidget(page_, 1);
  top->addWidget(scroll_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(mode_);
  bottom->addWidget(status_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addLayout(top, 1);
  layout->addLayout(bottom);

  viewer_ = std::make_unique<FileViewer>(*this, std::move(bytes));
  viewer_->SetPage(kStartLines, kStartColumns);

  connect(mode_, &QPushButton::clicked, this, [this] { viewer_->ToggleMode(); });
  connect(scroll_, &QScrollBar::actionTriggered, this, &ViewerWindow::ScrollAction);
  setFocusPolicy(Qt::StrongFocus);
}

ViewerWindow::~ViewerWindow() = default;

QString ViewerWindow::Status() const { return status_->text(); }

void ViewerWindow::SetLines(std::vector<std::string> lines) {
  lines_.clear();
  for (const std::string& line : lines) lines_.append(QString::fromStdString(line));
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
