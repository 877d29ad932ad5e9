#include "manager/PanelKeys.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>

#include "manager/Manager.h"
#include "manager/Viewer.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "panels/PanelLines.h"
#include "panels/Render.h"
#include "panels/ViewedFile.h"
#include "platform/Platform.h"

namespace {

Panel& PanelOf(int panel) { return panel == 1 ? Panel1 : Panel2; }
QListWidget* ListOf(TForm1& form, int panel) { return panel == 1 ? form.LBFileList : form.LBFileList2; }

// A double click on list line `line`, as the mouse gives it: the line becomes
// current, then the list's double-click handler runs.
void DoubleClickOn(TForm1& form, int panel, int line) {
  ListOf(form, panel)->setCurrentRow(line);
  if (panel == 1)
    form.LBFileListDblClick(form.LBFileList);
  else
    form.LBFileList2DblClick(form.LBFileList2);
}

// A viewer of the file on list line `line`, titled with the file's path.
void ViewLine(ViewerWindows& viewers, int panel, int line) {
  const Panel& p = PanelOf(panel);
  if (!IsFileLine(p, line)) return;
  const FileItem& item = *ItemOnLine(p, line);
  std::string name, error;
  std::unique_ptr<FileBytes> bytes = OpenViewedFile(p.Partition, p.Path, item, &name, &error);
  if (!bytes) {
    platform::ShowMessageBox("#Quillmoor#", error);
    return;
  }
  // A deleted file's viewer says so in its title, with its state and what
  // the reader adds to it.
  if (item.State != Recovery::kLive) name += " (" + DeletedStateText(item) + ")";
  viewers.Open(QString::fromStdString(name), std::move(bytes));
}

}  // namespace

std::vector<PanelCommand> PanelCommands(TForm1& form, ViewerWindows& viewers) {
  std::vector<PanelCommand> commands;
  // Enter runs the double click on any line, as the mouse would: the handler
  // itself leaves a file line, the "." line and an empty list alone.
  commands.push_back({QCoreApplication::translate("PanelCommands", "Открыть"), QStringLiteral("Enter"), {Qt::Key_Return, Qt::Key_Enter},
                      [](int panel, int line) { return OpensOnLine(PanelOf(panel), line); },
                      [&form](int panel, int line) { DoubleClickOn(form, panel, line); }});
  // At the root there is no ".." line, and Backspace does nothing.
  commands.push_back({QString(), QStringLiteral("Backspace"), {Qt::Key_Backspace},
                      [](int panel, int) { return ParentLine(PanelOf(panel)) >= 0; },
                      [&form](int panel, int) {
                        const int parent = ParentLine(PanelOf(panel));
                        if (parent >= 0) DoubleClickOn(form, panel, parent);
                      }});
  commands.push_back({QCoreApplication::translate("PanelCommands", "Просмотр"), QStringLiteral("F3"), {Qt::Key_F3},
                      [](int panel, int line) { return IsFileLine(PanelOf(panel), line); },
                      [&viewers](int panel, int line) { ViewLine(viewers, panel, line); }});
  // Each panel shows its deleted entries or not, on its own.
  commands.push_back({QStringLiteral("Удалённые файлы"), QStringLiteral("Ctrl+D"),
                      {static_cast<int>(Qt::ControlModifier) | Qt::Key_D},
                      [](int panel, int) { return PanelOf(panel).Partition != nullptr; },
                      [&form](int panel, int) { ToggleDeleted(form, PanelOf(panel)); }});
  return commands;
}

PanelInput::PanelInput(QListWidget* left, QListWidget* right, std::vector<PanelCommand> commands, QObject* parent)
    : QObject(parent),
      left_(left),
      right_(right),
      viewports_{left->viewport(), right->viewport()},
      commands_(std::move(commands)) {
  for (QListWidget* list : {left_, right_}) {
    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
  }
}

// By address only: events also come while a list is being destroyed.
int PanelInput::PanelOf(QObject* watched) const {
  if (watched == left_ || watched == viewports_[0]) return 1;
  if (watched == right_ || watched == viewports_[1]) return 2;
  return 0;
}

std::unique_ptr<QMenu> PanelInput::LineMenu(int panel, int line) const {
  auto menu = std::make_unique<QMenu>(List(panel));
  for (const PanelCommand& c : commands_) {
    if (c.caption.isEmpty() || !c.applies(panel, line)) continue;
    // The text after a tab is the menu's column of keys.
    QAction* action = menu->addAction(c.caption + QLatin1Char('\t') + c.keyText);
    const auto run = c.run;
    connect(action, &QAction::triggered, menu.get(), [run, panel, line] { run(panel, line); });
  }
  if (menu->actions().isEmpty()) return nullptr;
  return menu;
}

bool PanelInput::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonDblClick && type != QEvent::KeyPress && type != QEvent::ContextMenu) return false;
  const int panel = PanelOf(watched);
  if (panel == 0) return false;
  QListWidget* list = List(panel);

  switch (type) {
    case QEvent::MouseButtonDblClick:
      // Only the left button's double click reaches the double-click handler.
      return static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton;

    case QEvent::KeyPress: {
      if (watched != list) return false;
      auto* key = static_cast<QKeyEvent*>(event);
      // Plain keys, and Ctrl with a key (a command lists it with the modifier).
      const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
      if (mods != Qt::NoModifier && mods != Qt::ControlModifier) return false;
      const int pressed = key->key() | (mods == Qt::ControlModifier ? static_cast<int>(Qt::ControlModifier) : 0);
      for (const PanelCommand& c : commands_) {
        if (std::find(c.keys.begin(), c.keys.end(), pressed) == c.keys.end()) continue;
        c.run(panel, list->currentRow());
        return true;
      }
      return false;
    }

    case QEvent::ContextMenu: {
      auto* e = static_cast<QContextMenuEvent*>(event);
      int line = -1;
      QPoint at;
      if (e->reason() == QContextMenuEvent::Mouse) {
        const QPoint pos = watched == list->viewport() ? e->pos() : list->viewport()->mapFrom(list, e->pos());
        line = list->indexAt(pos).row();
        at = e->globalPos();
      } else {
        line = list->currentRow();
        if (QListWidgetItem* item = list->item(line))
          at = list->viewport()->mapToGlobal(list->visualItemRect(item).center());
      }
      if (line < 0) return true;
      list->setCurrentRow(line);
      if (std::unique_ptr<QMenu> menu = LineMenu(panel, line)) menu->exec(at);
      return true;
    }

    default:
      return false;
  }
}
