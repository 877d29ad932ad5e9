// Driving the main window in Qt Test: what one panel's controls show, its
// lines by name, and real double clicks through the window.
#pragma once

#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <string>

#include "manager/Manager.h"
#include "panels/Panel.h"

namespace windowtest {

// What one panel's controls and state show.
struct PanelControls {
  QStringList lines;
  QString edit, dirs, files;
  std::string path;
  int selectedIndex = 0;
  bool operator==(const PanelControls&) const = default;
};

inline QListWidget* List(TForm1& form, int n) { return n == 1 ? form.LBFileList : form.LBFileList2; }
inline Panel& PanelOf(int n) { return n == 1 ? Panel1 : Panel2; }

inline PanelControls Controls(TForm1& form, int n) {
  PanelControls c;
  for (int i = 0; i < List(form, n)->count(); ++i) c.lines << List(form, n)->item(i)->text();
  c.edit = (n == 1 ? form.Edit1 : form.Edit2)->text();
  c.dirs = (n == 1 ? form.Label22 : form.Label27)->text();
  c.files = (n == 1 ? form.Label25 : form.Label29)->text();
  c.path = PanelOf(n).Path;
  c.selectedIndex = PanelOf(n).SelectedIndex;
  return c;
}

// The row of the directory line "[name ...]" or of the file line "name ...", or -1.
inline int Row(TForm1& form, int n, const QString& name) {
  QListWidget* list = List(form, n);
  for (int i = 0; i < list->count(); ++i) {
    const QString text = list->item(i)->text();
    const QString shown = text.startsWith('[') ? text.mid(1, text.indexOf(']') - 1).trimmed()
                                               : text.left(text.indexOf("  ")).trimmed();
    if (shown == name) return i;
  }
  return -1;
}

// Where a line lies, in the window's coordinates, scrolled into view.
inline QPoint LinePoint(TForm1& form, int n, int row) {
  QListWidget* list = List(form, n);
  list->scrollToItem(list->item(row));
  return list->viewport()->mapTo(&form, list->visualItemRect(list->item(row)).center());
}

// A double click of button on the line, through the window as the windowing
// system delivers it. False when there is no such line.
inline bool DoubleClick(TForm1& form, int n, const QString& name, Qt::MouseButton button = Qt::LeftButton) {
  const int row = Row(form, n, name);
  if (row < 0) return false;
  QTest::mouseDClick(form.windowHandle(), button, {}, LinePoint(form, n, row));
  return true;
}

}  // namespace windowtest
