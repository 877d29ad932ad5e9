// The keys, the mouse buttons and the line menu of the two list boxes.
//
// Every key runs the same panel operation as the mouse: Enter is a double
// click on the current line, Backspace a double click on the ".." line. What
// a line offers is one list of commands that both the keys and the line menu
// read, so a new command is one more entry of PanelCommands.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QListWidget;
class QMenu;
class TForm1;
class ViewerWindows;

struct PanelCommand {
  QString caption;        // in the line menu; empty: a key only
  QString keyText;        // the key as the menu shows it
  std::vector<int> keys;  // the Qt::Key codes that run it, without modifiers or with Qt::ControlModifier or'ed in
  // Whether the line menu offers it on list line `line` of panel 1 or 2.
  std::function<bool(int panel, int line)> applies;
  // Runs it on that line (the current line for a key; -1 when none is
  // current), doing nothing where it does not apply.
  std::function<void(int panel, int line)> run;
};

// The commands of the window's lines: open (Enter), up (Backspace), view (F3,
// a viewer window of the file on the line), deleted entries on or off in the
// panel (Ctrl+D, "Удалённые файлы").
std::vector<PanelCommand> PanelCommands(TForm1& form, ViewerWindows& viewers);

// Watches both list boxes: runs the commands by their keys, lets only the
// left button's double click through to the lists' double-click handlers,
// and opens the line menu on a right click (or the menu key).
class PanelInput final : public QObject {
  Q_OBJECT

 public:
  PanelInput(QListWidget* left, QListWidget* right, std::vector<PanelCommand> commands, QObject* parent);

  // The menu of list line `line` of the panel: one entry per command with a
  // caption that applies there, captioned with its key, running it when
  // chosen. Null when none applies.
  std::unique_ptr<QMenu> LineMenu(int panel, int line) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int PanelOf(QObject* watched) const;  // 1, 2, or 0 for neither list
  QListWidget* List(int panel) const { return panel == 1 ? left_ : right_; }

  QListWidget* left_;
  QListWidget* right_;
  QObject* viewports_[2];
  std::vector<PanelCommand> commands_;
};
