// The habits of two-panel users in the window: a current line after every
// listing and the folder just left current after going up, Home and End at
// the first press, a path typed into the path edit, a window that resizes
// and fits small screens.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <vector>

#include "manager/Application.h"
#include "manager/BarGauge.h"
#include "manager/Manager.h"
#include "panels/FreeCount.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "tests/manager/WindowDriver.h"
#include "tests/panels/PanelDisk.h"

using windowtest::Controls;
using windowtest::List;
using windowtest::PanelControls;
using windowtest::PanelOf;
using windowtest::Row;

class WindowHabitsTest : public QObject {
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

  QLineEdit* Edit(int n) const { return n == 1 ? form_->Edit1 : form_->Edit2; }

  // The boxes the path edit opened, closed.
  int CloseRefusals() {
    int n = 0;
    for (QMessageBox* box : form_->findChildren<QMessageBox*>("pathRefused")) {
      ++n;
      box->close();
    }
    return n;
  }

 private slots:
  void cleanup() {
    form_.reset();
    Form1 = nullptr;
    machine_.reset();
  }

  void currentLine_data() {
    QTest::addColumn<int>("panel");
    QTest::addColumn<int>("drive");
    QTest::addColumn<QStringList>("steps");    // a name: Enter on its line; "^": Backspace; "..": double click on ".."
    QTest::addColumn<QString>("current");      // the line current afterwards; empty: the first line
    QTest::newRow("left, at start") << 1 << 0 << QStringList{} << "";
    QTest::newRow("right, at start") << 2 << 0 << QStringList{} << "";
    QTest::newRow("left, into DOCS") << 1 << 0 << QStringList{"DOCS"} << "";
    QTest::newRow("left, DOCS and back by Backspace") << 1 << 0 << QStringList{"DOCS", "^"} << "DOCS";
    QTest::newRow("right, DOCS and back by Backspace") << 2 << 0 << QStringList{"DOCS", "^"} << "DOCS";
    QTest::newRow("left, SUB and back by '..'") << 1 << 0 << QStringList{"DOCS", "SUB", ".."} << "SUB";
    QTest::newRow("left, two levels up") << 1 << 0 << QStringList{"DOCS", "SUB", "^", "^"} << "DOCS";
    QTest::newRow("left, long name and back") << 1 << 0 << QStringList{"Папка с длинным именем", "^"}
                                              << "Папка с длинным именем";
    QTest::newRow("left, a failed step stays") << 1 << 0 << QStringList{"DOCS", "BROKEN"} << "BROKEN";
    QTest::newRow("right, system listing, DOCS and back") << 2 << 1 << QStringList{"DOCS", "^"} << "DOCS";
    QTest::newRow("left, system listing, into DOCS") << 1 << 1 << QStringList{"DOCS"} << "";
  }

  // After every listing a line is current: the first, or after a step up
  // the folder just left.
  void currentLine() {
    QFETCH(int, panel);
    QFETCH(int, drive);
    QFETCH(QStringList, steps);
    QFETCH(QString, current);
    Start();
    if (drive != 0) PickDrive(panel, drive);
    QListWidget* list = List(*form_, panel);
    for (const QString& s : steps) {
      if (s == "^") {
        QTest::keyClick(list, Qt::Key_Backspace);
      } else if (s == "..") {
        QVERIFY(windowtest::DoubleClick(*form_, panel, ".."));
      } else {
        const int row = Row(*form_, panel, s);
        QVERIFY2(row >= 0, qPrintable(s));
        list->setCurrentRow(row);
        QTest::keyClick(list, Qt::Key_Return);
      }
    }
    QVERIFY(list->count() > 0);
    QCOMPARE(list->currentRow(), current.isEmpty() ? 0 : Row(*form_, panel, current));
    QVERIFY(list->currentItem()->isSelected());
  }

  // With the first line current, End and Home move at the first press, and
  // Enter opens a line at once: no arrow key is needed to wake the list.
  void keysAtTheFirstPress() {
    Start();
    QListWidget* list = form_->LBFileList;
    list->setFocus();
    QTest::keyClick(list, Qt::Key_End);
    QCOMPARE(list->currentRow(), list->count() - 1);
    QTest::keyClick(list, Qt::Key_Home);
    QCOMPARE(list->currentRow(), 0);
    // Into DOCS and straight on: End, then Enter on its last line is a file.
    list->setCurrentRow(Row(*form_, 1, "DOCS"));
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(Panel1.Path, std::string("\\DOCS\\"));
    QTest::keyClick(list, Qt::Key_End);
    QCOMPARE(list->currentRow(), list->count() - 1);
    // Backspace puts DOCS under the cursor, and Enter goes straight back in.
    QTest::keyClick(list, Qt::Key_Backspace);
    QCOMPARE(Panel1.Path, std::string("\\"));
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(Panel1.Path, std::string("\\DOCS\\"));
  }

  void pathEdit_data() {
    QTest::addColumn<int>("panel");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("path");   // the panel's Path afterwards
    QTest::addColumn<QString>("edit");   // the path edit afterwards
    QTest::addColumn<QString>("line");   // a line the list shows afterwards
    QTest::newRow("left, a folder two levels down") << 1 << "C:\\DOCS\\SUB\\" << true << "\\DOCS\\SUB\\"
                                                    << "C:\\DOCS\\SUB\\" << "DEEP.TXT";
    QTest::newRow("right, without the last backslash") << 2 << "C:\\DOCS\\SUB" << true << "\\DOCS\\SUB\\"
                                                       << "C:\\DOCS\\SUB\\" << "DEEP.TXT";
    QTest::newRow("left, the drive's own folder") << 1 << "\\DOCS" << true << "\\DOCS\\" << "C:\\DOCS\\" << "SUB";
    QTest::newRow("left, slashes") << 1 << "c:/DOCS/" << true << "\\DOCS\\" << "C:\\DOCS\\" << "SUB";
    QTest::newRow("left, '..' by the text") << 1 << "C:\\DOCS\\SUB\\..\\" << true << "\\DOCS\\" << "C:\\DOCS\\"
                                            << "SUB";
    QTest::newRow("left, the root") << 1 << "C:" << true << "\\" << "C:\\" << "README.TXT";
    QTest::newRow("right, another drive") << 2 << "D:\\DOCS\\" << true << "\\DOCS\\" << "D:\\DOCS\\" << "INNER";
    QTest::newRow("left, another drive's root") << 1 << "D:\\" << true << "\\" << "D:\\" << "FILE.BIN";
    QTest::newRow("left, no such folder") << 1 << "C:\\NOWHERE\\" << false << "\\" << "C:\\" << "README.TXT";
    QTest::newRow("left, a folder that cannot be read") << 1 << "C:\\BROKEN\\" << false << "\\" << "C:\\"
                                                       << "README.TXT";
    QTest::newRow("right, no such drive") << 2 << "Q:\\DOCS\\" << false << "\\" << "C:\\" << "README.TXT";
    QTest::newRow("left, no path at all") << 1 << "DOCS" << false << "\\" << "C:\\" << "README.TXT";
  }

  // Enter on a typed path lists it; what cannot be listed leaves the panel
  // as it was and says why.
  void pathEdit() {
    QFETCH(int, panel);
    QFETCH(QString, typed);
    QFETCH(bool, listed);
    QFETCH(QString, path);
    QFETCH(QString, edit);
    QFETCH(QString, line);
    Start();
    const int other = 3 - panel;
    const PanelControls before = Controls(*form_, panel);
    const PanelControls otherBefore = Controls(*form_, other);
    QLineEdit* e = Edit(panel);
    e->setFocus();
    e->selectAll();
    QTest::keyClicks(e, typed);
    QTest::keyClick(e, Qt::Key_Return);
    const PanelControls now = Controls(*form_, panel);
    QCOMPARE(QString::fromStdString(now.path), path);
    QCOMPARE(now.edit, edit);
    QVERIFY2(Row(*form_, panel, line) >= 0, qPrintable(line));
    QCOMPARE(CloseRefusals(), listed ? 0 : 1);
    if (!listed) {
      QCOMPARE(now, before);
    } else {
      QCOMPARE(PanelOf(panel).Partition->Letter, edit.at(0).toLatin1());
      QCOMPARE((panel == 1 ? form_->CBDiskName : form_->CBDiskName2)->currentText(), edit.left(2));
      // Counted as after a double click: "." and ".." are no folders.
      if (path != "\\") QCOMPARE(now.dirs.toInt(), PanelOf(panel).DirCount);
      QCOMPARE(List(*form_, panel)->currentRow(), 0);
    }
    QCOMPARE(Controls(*form_, other), otherBefore);
  }

  void placeOnScreen_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("size");
    QTest::newRow("full HD: the form's size, centred") << QRect(0, 0, 1920, 1050) << QSize(1119, 532);
    QTest::newRow("1024 x 768 with a panel at the bottom") << QRect(0, 0, 1024, 740) << QSize(1024 - 16, 532);
    QTest::newRow("1024 x 768 right of another screen") << QRect(1280, 0, 1024, 768) << QSize(1024 - 16, 532);
    QTest::newRow("1280 x 600, a low screen") << QRect(0, 24, 1280, 576) << QSize(1119, 576 - 48);
    QTest::newRow("800 x 600: the minimum width") << QRect(0, 0, 800, 600) << QSize(900, 532);
    QTest::newRow("640 x 400: the minimum size") << QRect(0, 0, 640, 400) << QSize(900, 420);
  }

  // The window starts with the form's size where it fits, else with what
  // fits, and its frame never starts left of or above the screen's free
  // area (a window at x = -47 has its left edge cut off).
  void placeOnScreen() {
    QFETCH(QRect, available);
    QFETCH(QSize, size);
    Start();
    const QRect place = form_->PlaceOnScreen(available);
    QCOMPARE(place.size(), size);
    QVERIFY(place.left() >= available.left());
    QVERIFY(place.top() >= available.top());
    if (size.width() + 16 <= available.width()) {
      QVERIFY(place.left() + size.width() + 16 <= available.right() + 1);
      // Centred, to a pixel.
      QVERIFY(std::abs((place.left() - available.left()) - (available.right() + 1 - place.left() - size.width() - 16)) <= 1);
    }
    if (size.height() + 48 <= available.height()) QVERIFY(place.top() + size.height() + 48 <= available.bottom() + 1);
  }

  void resize_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("the form's size") << QSize(1119, 532);
    QTest::newRow("full HD, maximised") << QSize(1920, 1020);
    QTest::newRow("1024 x 768 less a frame") << QSize(1008, 700);
    QTest::newRow("the minimum size") << QSize(900, 420);
    QTest::newRow("wide and low") << QSize(1600, 420);
  }

  // The lists, path edits and characteristics follow the window: every
  // control inside it, the panels side by side without overlapping, the
  // buttons beside the right path edit, the gauge at the right edge and
  // the lists down to the bottom; at the form's size every control is where
  // the form puts it.
  void resize() {
    QFETCH(QSize, size);
    Start();
    struct Place {
      QWidget* w;
      QRect at;
    };
    std::vector<Place> design;
    for (QWidget* w : form_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) design.push_back({w, w->geometry()});
    form_->resize(size);
    QCOMPARE(form_->size(), size);
    const int dw = size.width() - 1119;
    const int dh = size.height() - 532;
    // Every control that the form places inside it (the form lets the
    // gauge's two labels stand out a little on the right).
    for (const Place& p : design)
      if (QRect(0, 0, 1119, 532).contains(p.at))
        QVERIFY2(form_->rect().contains(p.w->geometry()), qPrintable(p.w->objectName()));
    QListWidget* left = form_->LBFileList;
    QListWidget* right = form_->LBFileList2;
    QVERIFY(left->geometry().right() < right->geometry().left());
    QVERIFY(right->geometry().right() < form_->GroupBox1->geometry().left());
    QVERIFY(form_->GroupBox1->geometry().right() < form_->CGauge1->geometry().left());
    QVERIFY(form_->Edit1->geometry().right() < form_->CBDiskName2->geometry().left());
    QVERIFY(form_->Edit2->geometry().right() < form_->Button1->geometry().left());
    QCOMPARE(form_->Button1->geometry(), form_->Button2->geometry());
    QCOMPARE(form_->CGauge1->geometry().right(), size.width() - 1 - 6);
    QCOMPARE(left->geometry().bottom(), size.height() - 1 - 3);
    QCOMPARE(right->geometry().height(), left->geometry().height());
    QVERIFY(std::abs(right->width() - left->width()) <= 1);
    QVERIFY(left->width() >= 362 + std::min(dw, 0));  // lists give up width before the rest
    QCOMPARE(form_->GroupBox1->height(), 519 + dh);
    QCOMPARE(form_->Label2->geometry().bottom(), form_->CGauge1->geometry().bottom());
    QCOMPARE(form_->Compare->geometry().right(), form_->CGauge1->geometry().right());
    // The lines keep their columns under the headings.
    QCOMPARE(form_->Label4->x(), 231);
    QCOMPARE(form_->Label16->x() - right->x(), 607 - 383);

    form_->resize(1119, 532);
    for (const Place& p : design) {
      auto* label = qobject_cast<QLabel*>(p.w);
      QCOMPARE(label != nullptr ? QRect(p.w->pos(), p.at.size()) : p.w->geometry(), p.at);
    }
  }

  // The left panel's characteristics come with its listing: the file system,
  // size and start at once, the free space and the gauge counting until the
  // count (made between events) ends; never the placeholders.
  void characteristicsAtOnce() {
    machine_ = std::make_unique<paneltest::Machine>();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();  // OnShow lists both panels; no event has run the count yet
    QVERIFY(Panel1.Partition != nullptr && !FreeMbKnown(*Panel1.Partition));
    QCOMPARE(form_->Label11->text(), QString("FAT  "));
    QCOMPARE(form_->Label12->text(), QString("4"));
    QCOMPARE(form_->Label13->text(), QString("2048"));
    QCOMPARE(form_->Label14->text(), TForm1::CountingText());
    QVERIFY(form_->CGauge1->counting());
    QCOMPARE(form_->CGauge1->text(), TForm1::CountingText());
    QTRY_VERIFY(!form_->CGauge1->counting());
    QCOMPARE(form_->Label14->text(), QString::number(Panel1.Partition->FreeMb));
    QCOMPARE(form_->CGauge1->progress(), UsedPercent(*Panel1.Partition));
    QCOMPARE(form_->CGauge1->text(), QString::number(UsedPercent(*Panel1.Partition)) + "%");
    QCOMPARE(form_->Label11->text(), QString("FAT  "));
  }

  // A drive change while the count runs shows the new drive's figures at
  // once, and going back shows the first drive's own, counting or counted:
  // the figures beside a listing are always its drive's.
  void driveChangesDuringTheCount() {
    machine_ = std::make_unique<paneltest::Machine>();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(form_->CGauge1->counting());
    PickDrive(1, 1);  // D:, listed by the system: 1 MB free of 2 MB
    QCOMPARE(form_->Label11->text(), QString("NTFS  "));
    QCOMPARE(form_->Label12->text(), QString("2"));
    QCOMPARE(form_->Label14->text(), QString("1"));
    QVERIFY(!form_->CGauge1->counting());
    QCOMPARE(form_->CGauge1->progress(), 50);
    PickDrive(1, 0);  // back to C:, not yet counted
    QCOMPARE(form_->Label11->text(), QString("FAT  "));
    QCOMPARE(form_->Label13->text(), QString("2048"));
    QCOMPARE(form_->Label14->text(), TForm1::CountingText());
    QVERIFY(form_->CGauge1->counting());
    QTRY_VERIFY(!form_->CGauge1->counting());
    QCOMPARE(form_->Label14->text(), QString::number(Panel1.Partition->FreeMb));
    // Counted once: D: and back show C:'s figures at once.
    PickDrive(1, 1);
    PickDrive(1, 0);
    QVERIFY(!form_->CGauge1->counting());
    QCOMPARE(form_->Label14->text(), QString::number(Panel1.Partition->FreeMb));
    // The right panel's changes leave the characteristics alone.
    PickDrive(2, 1);
    QCOMPARE(form_->Label11->text(), QString("FAT  "));
  }

  // The folder a typed path reaches is counted as the double click counts it.
  void pathEditCountsAsTheDoubleClick() {
    Start();
    QVERIFY(windowtest::DoubleClick(*form_, 1, "DOCS"));
    const PanelControls clicked = Controls(*form_, 1);
    Start();
    form_->Edit1->setText("C:\\DOCS\\");
    QVERIFY(form_->PathEntered(1));
    PanelControls typed = Controls(*form_, 1);
    typed.selectedIndex = clicked.selectedIndex;
    QCOMPARE(typed, clicked);
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  WindowHabitsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "WindowHabitsTest.moc"
