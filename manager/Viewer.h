// The file viewer: a window of its own per viewed file, over the paging of
// panels/FileViewer.h, and the set of viewers opened from the main window,
// which closes them when the main window closes.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QFont>
#include <QWidget>

#include <memory>

#include "panels/FileViewer.h"
#include "panels/ViewerView.h"

class QLabel;
class QPushButton;
class QScrollBar;

class ViewerWindow final : public QWidget, public ViewerView {
  Q_OBJECT

 public:
  // A window titled title (the file's path) in the text view, deleted when
  // closed.
  ViewerWindow(const QString& title, std::unique_ptr<FileBytes> bytes);
  ~ViewerWindow() override;

  FileViewer& Logic() { return *viewer_; }
  // What the window shows: the page's lines, the status line, the button
  // that switches the view, the scroll bar.
  QStringList Lines() const { return lines_; }
  QString Status() const;
  QPushButton* ModeButton() const { return mode_; }
  // The button that goes on to the next encoding (F8), captioned with the one shown.
  QPushButton* EncodingButton() const { return encoding_; }
  // The font the page is drawn in.
  QFont PageFont() const;
  QScrollBar* ScrollBar() const { return scroll_; }

  // ViewerView
  void SetLines(std::vector<std::string> lines) override;
  void SetScroll(int value, int maximum, int pageStep) override;
  void SetStatus(const std::string& text) override;
  void SetModeCaption(const std::string& text) override;
  void ShowStatus(const ViewerStatus& status) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  class Page;
  void ScrollAction(int action);

  QStringList lines_;
  Page* page_ = nullptr;
  QScrollBar* scroll_ = nullptr;
  QPushButton* mode_ = nullptr;
  QPushButton* encoding_ = nullptr;
  QLabel* status_ = nullptr;
  std::unique_ptr<FileViewer> viewer_;
};

// The viewers of one main window: any number open at a time, each closed by
// itself or all together when the main window closes or goes away.
class ViewerWindows final : public QObject {
  Q_OBJECT

 public:
  explicit ViewerWindows(QWidget* main);
  ~ViewerWindows() override;

  // Opens and shows a new viewer.
  ViewerWindow* Open(const QString& title, std::unique_ptr<FileBytes> bytes);
  // The viewers still open, oldest first.
  QList<ViewerWindow*> Windows() const;
  void CloseAll();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QList<QPointer<ViewerWindow>> windows_;
};
