// The lists by keyboard and by mouse button: Enter and Backspace give what
// the double clicks give, only the left button's double click moves a panel,
// the keys that move the current line and the focus still do, and the line
// menu offers what applies to its line.
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

#include "manager/Application.h"
#include "manager/Manager.h"
#include "manager/PanelKeys.h"
#include "panels/Panel.h"
#include "tests/manager/WindowDriver.h"
#include "tests/panels/PanelDisk.h"

using windowtest::Controls;
using windowtest::List;
using windowtest::PanelControls;
using windowtest::Row;

namespace {

// One step of a walk: open the named line, or go up.
struct Step {
  const char* open;  // null: up (Backspace, or a double click on "..")
};

}  // namespace

class PanelKeysTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<paneltest::Machine> machine_;
  std::unique_ptr<TForm1> form_;

  void Start() {
    form_.reset();
    Form1 = nullptr;
    machine_.reset();
    machine_ = std::make_unique<paneltest::Machine>();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }

  void PickDrive(int n, int entry) {
    QComboBox* selector = n == 1 ? form_->CBDiskName : form_->CBDiskName2;
    selector->setCurrentIndex(entry);
    emit selector->activated(entry);
  }

  // Runs the steps with the mouse or with the keys and returns the panel's
  // controls after each.
  std::vector<PanelControls> Walk(int n, int drive, const std::vector<Step>& steps, bool keys) {
    Start();
    PickDrive(n, drive);
    std::vector<PanelControls> after;
    for (const Step& s : steps) {
      if (s.open != nullptr) {
        const int row = Row(*form_, n, s.open);
        if (row < 0) qWarning("no line %s", s.open);
        if (keys) {
          List(*form_, n)->setCurrentRow(row);
          QTest::keyClick(List(*form_, n), Qt::Key_Return);
        } else {
          windowtest::DoubleClick(*form_, n, s.open);
        }
      } else if (keys) {
        QTest::keyClick(List(*form_, n), Qt::Key_Backspace);
      } else {
        windowtest::DoubleClick(*form_, n, "..");  // at the root there is none: nothing happens
      }
      after.push_back(Controls(*form_, n));
    }
    return after;
  }

 private slots:
  void cleanup() {
    form_.reset();
    Form1 = nullptr;
    machine_.reset();
  }

  void keysGiveTheDoubleClicksState_data() {
    QTest::addColumn<int>("panel");
    QTest::addColumn<int>("drive");
    QTest::newRow("left, FAT") << 1 << 0;
    QTest::newRow("right, FAT") << 2 << 0;
    QTest::newRow("left, system listing") << 1 << 1;
    QTest::newRow("right, system listing") << 2 << 1;
  }

  // The same walk by double clicks and by Enter and Backspace: the same
  // lines, path edit, counters, Path and selected line after every step.
  void keysGiveTheDoubleClicksState() {
    QFETCH(int, panel);
    QFETCH(int, drive);
    std::vector<Step> steps;
    if (drive == 0) {
      steps = {{nullptr},      {"README.TXT"}, {"DOCS"},   {"NOTE.TXT"}, {"SUB"}, {"."},  {nullptr},
               {"BROKEN"},     {nullptr},      {nullptr},  {"BROKEN"},   {"Папка с длинным именем"},
               {nullptr},      {nullptr}};
    } else {
      steps = {{nullptr}, {"DOCS"}, {"INNER"}, {nullptr}, {nullptr}, {"FILE.BIN"}};
    }
    const std::vector<PanelControls> clicked = Walk(panel, drive, steps, false);
    const std::vector<PanelControls> keyed = Walk(panel, drive, steps, true);
    QCOMPARE(keyed.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const QByteArray what = QByteArray::number(static_cast<int>(i)) + ": " + (steps[i].open ? steps[i].open : "up");
      QVERIFY2(keyed[i] == clicked[i], what.constData());
    }
    // The walk went somewhere: deep, and back to the root at the end.
    bool deep = false;
    for (const PanelControls& c : clicked) deep = deep || c.path.size() > 6;
    QVERIFY(drive == 1 || deep);
    QCOMPARE(clicked.back().path, std::string("\\"));
    QVERIFY(machine_->boxes().empty());
  }

  void backspaceAtTheRootDoesNothing() {
    Start();
    for (int n : {1, 2}) {
      const PanelControls before = Controls(*form_, n);
      List(*form_, n)->setCurrentRow(2);
      QTest::keyClick(List(*form_, n), Qt::Key_Backspace);
      QCOMPARE(Controls(*form_, n), before);
      QCOMPARE(List(*form_, n)->currentRow(), 2);
    }
  }

  void otherButtonsDoubleClickNothing_data() {
    QTest::addColumn<int>("panel");
    QTest::addColumn<int>("button");
    QTest::newRow("left list, right button") << 1 << int(Qt::RightButton);
    QTest::newRow("right list, right button") << 2 << int(Qt::RightButton);
    QTest::newRow("left list, middle button") << 1 << int(Qt::MiddleButton);
    QTest::newRow("right list, middle button") << 2 << int(Qt::MiddleButton);
  }

  // A double click with the right or the middle button on a directory line,
  // through the window, leaves the panel where it was; the left button then
  // enters it.
  void otherButtonsDoubleClickNothing() {
    QFETCH(int, panel);
    QFETCH(int, button);
    Start();
    const PanelControls before = Controls(*form_, panel);
    // The right button's press opens the line menu; it is closed unused.
    QTimer closer;
    connect(&closer, &QTimer::timeout, [] {
      if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    });
    closer.start(0);
    QVERIFY(windowtest::DoubleClick(*form_, panel, "DOCS", Qt::MouseButton(button)));
    closer.stop();
    PanelControls now = Controls(*form_, panel);
    now.selectedIndex = before.selectedIndex;
    QCOMPARE(now, before);
    QVERIFY(windowtest::DoubleClick(*form_, panel, "DOCS"));
    QCOMPARE(windowtest::PanelOf(panel).Path, std::string("\\DOCS\\"));
  }

  // Arrows, Home, End and the page keys move the current line; Tab moves the
  // focus on to the next control.
  void movingKeysStillMove() {
    Start();
    QListWidget* list = form_->LBFileList;
    list->setFocus();
    list->setCurrentRow(0);
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->currentRow(), 1);
    QTest::keyClick(list, Qt::Key_End);
    QCOMPARE(list->currentRow(), list->count() - 1);
    QTest::keyClick(list, Qt::Key_Home);
    QCOMPARE(list->currentRow(), 0);
    QTest::keyClick(list, Qt::Key_PageDown);
    QCOMPARE(list->currentRow(), list->count() - 1);  // fewer lines than a page
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(list->currentRow(), list->count() - 2);
    QCOMPARE(Panel1.Path, std::string("\\"));

    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->CBDiskName));
  }

  void lineMenu() {
    Start();
    PanelInput* input = form_->Input();
    QVERIFY(input != nullptr);
    auto texts = [](const QMenu* menu) {
      QStringList t;
      for (const QAction* a : menu->actions()) t << a->text();
      return t;
    };
    const int docs = Row(*form_, 1, "DOCS");
    std::unique_ptr<QMenu> menu = input->LineMenu(1, docs);
    QVERIFY(menu != nullptr);
    QVERIFY(texts(menu.get()).contains(QStringLiteral("Открыть\tEnter")));

    // Its "open" is the double click.
    menu->actions().first()->trigger();
    QCOMPARE(Panel1.Path, std::string("\\DOCS\\"));
    QCOMPARE(form_->Edit1->text(), QString("C:\\DOCS\\"));
    // The "." line below the root offers nothing to open.
    menu = input->LineMenu(1, 0);
    QVERIFY(menu == nullptr || !texts(menu.get()).contains(QStringLiteral("Открыть\tEnter")));

    // A right click on a line through the window opens the menu on it.
    QStringList shown;
    QTimer::singleShot(0, [&] {
      if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        shown = texts(popup);
        popup->close();
      }
    });
    const int up = Row(*form_, 1, "..");
    QTest::mouseClick(form_->windowHandle(), Qt::RightButton, {}, windowtest::LinePoint(*form_, 1, up));
    QTRY_VERIFY(!shown.isEmpty());
    QVERIFY(shown.contains(QStringLiteral("Открыть\tEnter")));
    QCOMPARE(List(*form_, 1)->currentRow(), up);
    QCOMPARE(Panel1.Path, std::string("\\DOCS\\"));  // the menu closed without a choice
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  PanelKeysTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "PanelKeysTest.moc"
