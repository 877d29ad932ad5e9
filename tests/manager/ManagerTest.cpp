// The main window on Qt's offscreen platform: its controls as the form
// describes them, the two views, double clicks through both panels, drive
// changes, the gauge, the error box and the escaped exception, and a whole
// session over disk images that must leave them unchanged.
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "disk/ImageLayout.h"
#include "fat/FatTable.h"
#include "fat/FatVolumeReader.h"
#include "manager/Application.h"
#include "manager/BarGauge.h"
#include "manager/Manager.h"
#include "panels/FreeCount.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "containers/ImagePlatform.h"
#include "tests/support/Child.h"
#include "tests/panels/PanelDisk.h"

namespace {

// What one panel's controls show, to prove that the other panel's handlers
// leave them alone.
struct PanelControls {
  // Row texts from top to bottom, so a comparison notices changed order as well as changed
  // content.
  QStringList lines;
  // The two counters are kept as text, because their labels read "Unknown" until a directory has
  // been listed.
  QString edit, dirs, files;
  // Taken from the Panel and not from a control. It carries no drive: "\DOCS\" here goes with
  // "C:\DOCS\" in edit.
  std::string path;
  // Compares member by member, so a field added above takes part in every comparison without
  // further work.
  bool operator==(const PanelControls&) const = default;
};

// Reads the file byte for byte: binary mode and the stream buffer iterator keep line ends and
// blanks as they are. A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows, and calls cleanup() after each run. A test works over machine_ or over
// images_, and puts the form on top of whichever it has set up.
class ManagerTest : public QObject {
  Q_OBJECT

 private:
  // Members are destroyed in reverse order, so the form goes first, while the machine or the
  // images beneath it still exist. cleanup() keeps the same order by hand.
  std::unique_ptr<paneltest::Machine> machine_;
  std::unique_ptr<platform::ImagePlatform> images_;
  std::unique_ptr<TForm1> form_;

  // The window over the fake machine of the panel disk, shown.
  void StartOnFake(bool show = true) {
    // The machine has to exist before the form: the form's constructor already fills the drive
    // selectors, as startUp() checks without showing the window.
    machine_ = std::make_unique<paneltest::Machine>();
    form_ = std::make_unique<TForm1>();
    // Form1 is a plain global pointer to the form that form_ owns, so it must be cleared whenever
    // form_ is reset.
    Form1 = form_.get();
    // Without showing, the panels stay unlisted and the captions keep their initial texts;
    // controls() and startUp() depend on that state.
    if (show) {
      form_->show();
      QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
      // The left panel's free count runs between events; its figures follow.
      QTRY_VERIFY(Panel1.Partition == nullptr || FreeMbKnown(*Panel1.Partition));
    }
  }

  // Panels are numbered 1 for left and 2 for right in these helpers, which is why tests get the
  // opposite panel as 3 - panel.
  QListWidget* List(int n) const { return n == 1 ? form_->LBFileList : form_->LBFileList2; }
  QComboBox* Selector(int n) const { return n == 1 ? form_->CBDiskName : form_->CBDiskName2; }
  Panel& PanelOf(int n) const { return n == 1 ? Panel1 : Panel2; }

  // Takes a snapshot by value, so it stays valid after the list is refilled. Tests take one before
  // an action and compare it with a fresh one afterwards.
  PanelControls Controls(int n) const {
    PanelControls c;
    for (int i = 0; i < List(n)->count(); ++i) c.lines << List(n)->item(i)->text();
    c.edit = (n == 1 ? form_->Edit1 : form_->Edit2)->text();
    c.dirs = (n == 1 ? form_->Label22 : form_->Label27)->text();
    c.files = (n == 1 ? form_->Label25 : form_->Label29)->text();
    c.path = PanelOf(n).Path;
    return c;
  }

  // The row of the directory line "[name ...]" or of the file line "name ...".
  QListWidgetItem* Line(int n, const QString& name) const {
    // Compares names without their padding and columns. "[DOCS    ]" has its bracket at index 9,
    // so mid(1, 8) gives "DOCS    " and trimming leaves "DOCS". A file name ends at the first
    // double space, so single spaces inside a long name survive.
    for (int i = 0; i < List(n)->count(); ++i) {
      const QString text = List(n)->item(i)->text();
      const QString shown = text.startsWith('[') ? text.mid(1, text.indexOf(']') - 1).trimmed()
                                                 : text.left(text.indexOf("  ")).trimmed();
      if (shown == name) return List(n)->item(i);
    }
    return nullptr;
  }

  // A real double click on the line's rectangle.
  bool DoubleClick(int n, const QString& name) {
    // Returns false only when the line is absent. True means the click was delivered, not that the
    // directory was entered; the callers check the path for that.
    QListWidgetItem* item = Line(n, name);
    if (item == nullptr) return false;
    // Scrolling comes before the rectangle is taken: a row outside the viewport would give a point
    // where the click misses the list.
    List(n)->scrollToItem(item);
    // Through the window, as the windowing system delivers it: press,
    // release, press, release, the second press turned into a double click.
    const QPoint at = List(n)->viewport()->mapTo(form_.get(), List(n)->visualItemRect(item).center());
    QTest::mouseDClick(form_->windowHandle(), Qt::LeftButton, {}, at);
    return true;
  }

  bool HasLine(int n, const QString& name) const { return Line(n, name) != nullptr; }

 private slots:
  // Runs after failed tests too, so it must cope with any state: resetting an empty pointer does
  // nothing. The panels and the drive table are globals that outlive the form, and without their
  // reset the next test would start with this one's drives and paths.
  void cleanup() {
    form_.reset();
    Form1 = nullptr;
    images_.reset();
    machine_.reset();
    ResetPanels();
    ResetDriveTable();
  }

  void controls_data() {
    // The columns are fetched by these names in controls(), and each row below must supply its
    // values in the same order and with the same types.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("autoSize");  // only the place is fixed
    struct Row {
      const char* name;
      const char* kind;
      const char* parent;
      QRect g;
      const char* caption;
      bool autoSize;
    };
    // Geometry is relative to the parent, as Qt reports it: Label7 at (8, 16) inside GroupBox1 at
    // (757, 8) lies at (765, 24) in the form. Button1 and Button2 share one rectangle on purpose
    // of the two views, which take turns in showing them.
    const Row rows[] = {
        {"CGauge1", "BarGauge", "Form1", {1000, 12, 113, 514}, "", false},
        {"Label1", "QLabel", "Form1", {1029, 16, 97, 13}, "Свободно", false},
        {"Label2", "QLabel", "Form1", {1031, 509, 97, 17}, "Занято", false},
        {"Label3", "QLabel", "Form1", {8, 32, 22, 13}, "Имя", true},
        {"Label4", "QLabel", "Form1", {231, 32, 39, 13}, "Размер", true},
        {"Label5", "QLabel", "Form1", {303, 32, 48, 13}, "Атрибуты", true},
        {"Label15", "QLabel", "Form1", {384, 32, 22, 13}, "Имя", true},
        {"Label16", "QLabel", "Form1", {607, 32, 39, 13}, "Размер", true},
        {"Label17", "QLabel", "Form1", {679, 32, 48, 13}, "Атрибуты", true},
        {"LBFileList", "QListWidget", "Form1", {7, 48, 362, 481}, "", false},
        {"CBDiskName", "QComboBox", "Form1", {8, 8, 49, 21}, "", false},
        {"GroupBox1", "QGroupBox", "Form1", {757, 8, 241, 519}, "Характеристики", false},
        {"Label7", "QLabel", "GroupBox1", {8, 16, 102, 13}, "Файловая система:", true},
        {"Label8", "QLabel", "GroupBox1", {8, 32, 61, 13}, "Обьем (Мб):", true},
        {"Label9", "QLabel", "GroupBox1", {8, 48, 40, 13}, "Начало:", true},
        {"Label10", "QLabel", "GroupBox1", {8, 64, 76, 13}, "Свободно (Мб):", true},
        {"Label11", "QLabel", "GroupBox1", {120, 16, 38, 13}, "", true},  // empty until a partition is shown
        {"Label12", "QLabel", "GroupBox1", {120, 32, 38, 13}, "", true},  // empty until a partition is shown
        {"Label13", "QLabel", "GroupBox1", {120, 48, 38, 13}, "", true},  // empty until a partition is shown
        {"Label14", "QLabel", "GroupBox1", {120, 64, 38, 13}, "", true},  // empty until a partition is shown
        {"LBFileList2", "QListWidget", "Form1", {383, 48, 362, 481}, "", false},
        {"CBDiskName2", "QComboBox", "Form1", {384, 8, 49, 21}, "", false},
        {"Button1", "QPushButton", "Form1", {624, 8, 121, 25}, "Данные о диске", false},
        {"Compare", "QGroupBox", "Form1", {752, 8, 361, 521}, "Сравнение", false},
        {"Label19", "QLabel", "Compare", {16, 24, 64, 20}, "Папка 1:", true},
        {"Label20", "QLabel", "Compare", {16, 240, 64, 20}, "Папка 2:", true},
        {"Label21", "QLabel", "Compare", {16, 48, 44, 16}, "Папок:", true},
        {"Label22", "QLabel", "Compare", {24, 64, 55, 16}, "Unknown", true},
        {"Label23", "QLabel", "Compare", {16, 80, 54, 16}, "Файлов:", true},
        {"Label25", "QLabel", "Compare", {24, 96, 55, 16}, "Unknown", true},
        {"Label26", "QLabel", "Compare", {16, 264, 44, 16}, "Папок:", true},
        {"Label27", "QLabel", "Compare", {24, 280, 55, 16}, "Unknown", true},
        {"Label28", "QLabel", "Compare", {16, 296, 54, 16}, "Файлов:", true},
        {"Label29", "QLabel", "Compare", {24, 312, 55, 16}, "Unknown", true},
        {"Button2", "QPushButton", "Form1", {624, 8, 121, 25}, "Сравнение папок", false},
        {"Edit1", "QLineEdit", "Form1", {64, 8, 305, 21}, "\\", false},
        {"Edit2", "QLineEdit", "Form1", {440, 8, 177, 21}, "\\", false},
    };
    // The captions are UTF-8 bytes in plain C strings, hence fromUtf8 for the Cyrillic ones. The
    // control's name also serves as the row's tag, so a failure names the control.
    for (const Row& r : rows)
      QTest::newRow(r.name) << QString(r.name) << QString(r.kind) << QString(r.parent) << r.g
                            << QString::fromUtf8(r.caption) << r.autoSize;
  }

  // Created but not shown: the captions of the form, nothing rendered yet.
  void controls() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    QFETCH(bool, autoSize);
    StartOnFake(false);
    // findChild searches the whole tree by object name, so the labels inside the two group boxes
    // are found from the form as well.
    auto* w = form_->findChild<QWidget*>(name);
    QVERIFY(w != nullptr);
    // The class name must match exactly; a control replaced by a subclass with its own meta-object
    // fails here.
    QCOMPARE(QString(w->metaObject()->className()), kind);
    QCOMPARE(w->parentWidget()->objectName(), parent);
    // The size of a self-sizing label depends on the fonts of the machine, so only its top left
    // corner can be compared.
    if (autoSize) {
      QCOMPARE(w->pos(), geometry.topLeft());
    } else {
      QCOMPARE(w->geometry(), geometry);
    }
    // At most one of the casts below succeeds. The gauge and the lists match none, so their text
    // stays empty and meets the empty caption in their rows.
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* b = qobject_cast<QPushButton*>(w)) text = b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) text = c->currentText();
    QCOMPARE(text, caption);
  }

  // Later controls lie above earlier ones where they overlap.
  void stacking() {
    StartOnFake(false);
    // Qt keeps child widgets in stacking order, the topmost last, so a greater index means lying
    // above.
    const QObjectList& kids = form_->children();
    auto at = [&](const char* name) { return kids.indexOf(form_->findChild<QWidget*>(name)); };
    QVERIFY(at("CGauge1") < at("Label1"));
    QVERIFY(at("CGauge1") < at("Label2"));
    QVERIFY(at("Button1") < at("Button2"));
    QVERIFY(at("GroupBox1") < at("Compare"));
  }

  void window() {
    StartOnFake();
    QCOMPARE(form_->objectName(), QString("Form1"));
    QCOMPARE(form_->windowTitle(), QString("TORVIK 547031"));
    QCOMPARE(form_->size(), QSize(1119, 532));
    // The form's size is the size the window starts with; it resizes, is
    // maximised, and goes down to a size that fits a 1024 x 768 screen.
    QVERIFY(form_->minimumWidth() < 1024 - 16 && form_->minimumHeight() < 768 - 48);
    // QWIDGETSIZE_MAX is Qt's value for "no limit", so this proves that no maximum size was set.
    QCOMPARE(form_->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    QVERIFY(form_->windowFlags() & Qt::WindowMaximizeButtonHint);

    QCOMPARE(form_->palette().color(QPalette::Window), QColor(0x3A, 0x6E, 0xA5));
    for (QWidget* w : std::initializer_list<QWidget*>{form_->LBFileList, form_->LBFileList2, form_->CBDiskName,
                                                      form_->CBDiskName2, form_->Edit1, form_->Edit2})
      QCOMPARE(w->palette().color(QPalette::Base), QColor(0xC0, 0xC0, 0xC0));
    QCOMPARE(form_->Label1->palette().color(QPalette::WindowText), QColor(Qt::white));
    QCOMPARE(form_->Label2->palette().color(QPalette::WindowText), QColor(Qt::white));
    QCOMPARE(form_->CGauge1->foreColor(), QColor(0, 0, 255));
    QCOMPARE(form_->CGauge1->backColor(), QColor(255, 0, 255));
    // The mask drops the vertical flags, which alignment() returns together with the horizontal
    // ones.
    QCOMPARE(form_->Label1->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    // font() returns the font that was asked for, so these checks hold on machines where it is not
    // installed. QFontInfo, used for the lists below, describes the font actually found.
    QCOMPARE(form_->font().family(), QString("MS Sans Serif"));
    QCOMPARE(form_->font().pixelSize(), 11);
    QCOMPARE(form_->Label7->font().pixelSize(), 11);
    QCOMPARE(form_->Label19->font().pixelSize(), 16);
    QCOMPARE(form_->Label22->font().pixelSize(), 13);
    for (QListWidget* list : {form_->LBFileList, form_->LBFileList2}) {
      QCOMPARE(list->font().family(), QString("Courier New"));
      QCOMPARE(list->font().pixelSize(), 13);
      QVERIFY(list->font().bold());
      QVERIFY(QFontInfo(list->font()).fixedPitch());
      QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
      QVERIFY(!list->isSortingEnabled());
      // Guards the line below, where item(0) would be null for an empty list.
      QVERIFY(list->count() > 0);
      QCOMPARE(list->visualItemRect(list->item(0)).height(), 16);
    }
    for (QComboBox* combo : {form_->CBDiskName, form_->CBDiskName2}) {
      QVERIFY(combo->isEditable());
      // An editable combo box would by default add typed text as a new entry on Enter; NoInsert
      // keeps the entries to the drives found.
      QCOMPARE(combo->insertPolicy(), QComboBox::NoInsert);
    }
  }

  void actions() {
    StartOnFake(false);
    QCOMPARE(form_->AL->actions().size(), 2);
    QCOMPARE(form_->ARefreshList->objectName(), QString("ARefreshList"));
    QCOMPARE(form_->ARefreshList->text(), QString("ARefreshList"));
    QCOMPARE(form_->APrintFileList->text(), QString("APrintFileList"));
    // Bound to no control, menu or key.
    QVERIFY(form_->ARefreshList->associatedObjects().size() <= 1);
    QVERIFY(form_->APrintFileList->shortcut().isEmpty());
  }

  void tabOrder() {
    StartOnFake();
    QStringList order;
    QWidget* w = form_->LBFileList;
    // Bounded by the number of widgets in the chain.
    for (int guard = 0; guard < 1000; ++guard) {
      // The focus chain is a ring through all widgets, including the inner parts of lists and
      // combo boxes. Kept are those that take Tab, do not pass the focus on to another widget (as
      // a combo box's line edit does) and lie inside the form.
      if ((w->focusPolicy() & Qt::TabFocus) && w->focusProxy() == nullptr && form_->isAncestorOf(w))
        order << w->objectName();
      w = w->nextInFocusChain();
      if (w == form_->LBFileList) break;
    }
    QCOMPARE(order, (QStringList{"LBFileList", "CBDiskName", "LBFileList2", "CBDiskName2", "Button1", "Button2",
                                 "Edit1", "Edit2"}));
    for (QWidget* none : std::initializer_list<QWidget*>{form_->GroupBox1, form_->Compare, form_->CGauge1,
                                                         form_->Label11})
      QCOMPARE(none->focusPolicy(), Qt::NoFocus);
  }

  // With no disk read the window says so, and why, in place of both
  // panels; with one it shows the panels.
  void noDiskNotice_data() {
    QTest::addColumn<bool>("hasDisk");
    QTest::addColumn<int>("openError");  // 0: disk 0 opens
    QTest::addColumn<QString>("notice");  // "" for a hidden notice
    QTest::newRow("no disk at all") << false << 0
                                    << "Ни один диск не удалось прочитать.\n\nНа этой машине не найдено ни одного диска.";
    // The row's error code reappears in the notice: 5 is shown as "(5)" followed by the system's
    // text for it.
    QTest::newRow("disk 0 refused") << true << 5
                                    << "Ни один диск не удалось прочитать.\n\nДиск 0 не читается: (5) Permission denied.";
    QTest::newRow("disk 0 read") << true << 0 << "";
  }
  void noDiskNotice() {
    QFETCH(bool, hasDisk);
    QFETCH(int, openError);
    QFETCH(QString, notice);
    // Built by hand instead of through StartOnFake(), because the disks must be changed after the
    // machine exists and before the form's constructor looks for them.
    machine_ = std::make_unique<paneltest::Machine>();
    std::vector<platform::FakeMedium>& disks = machine_->fake().disks;
    if (!hasDisk) disks.clear();
    // front() needs a disk in the list, so a row with an error code must also have hasDisk set.
    if (openError != 0) disks.front().openError = static_cast<std::uint32_t>(openError);
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QLabel* shown = form_->NoDiskNotice();
    QCOMPARE(shown->isVisible(), !notice.isEmpty());
    if (notice.isEmpty()) return;
    QCOMPARE(shown->text(), notice);
    // childAt() returns the topmost visible child at a point. Finding the notice at the centre of
    // both lists proves that it covers both, not merely that it is visible.
    QCOMPARE(form_->childAt(form_->LBFileList->geometry().center()), static_cast<QWidget*>(shown));
    QCOMPARE(form_->childAt(form_->LBFileList2->geometry().center()), static_cast<QWidget*>(shown));
    // A refused disk also raises one error box; a machine without disks raises none.
    QCOMPARE(machine_->boxes().size(), std::size_t(openError != 0 ? 1 : 0));
  }

  void startView() {
    StartOnFake();
    // isVisible() is true only when all parents are shown too, so these checks make sense only on
    // a shown window.
    QVERIFY(!form_->Compare->isVisible());
    QVERIFY(form_->Button2->isVisible());
    QVERIFY(form_->GroupBox1->isVisible());
    QVERIFY(form_->CGauge1->isVisible());
    QVERIFY(form_->Label1->isVisible());
    // The button seen is Button2, lying over Button1.
    QCOMPARE(form_->childAt(QPoint(684, 20)), static_cast<QWidget*>(form_->Button2));
  }

  void views() {
    StartOnFake();
    // focusWidget() is null while the application has no active window, so the focus checks below
    // need the window activated first.
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // The second round proves that switching back restores a state from which the switch works
    // again.
    for (int round = 0; round < 2; ++round) {
      QTest::mouseClick(form_->Button2, Qt::LeftButton);
      QVERIFY(form_->Compare->isVisible());
      QVERIFY(!form_->Button2->isVisible());
      // The clicked button disappears, so the focus must move to the button that takes its place;
      // otherwise a keyboard user would lose it.
      QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->Button1));
      QCOMPARE(form_->childAt(QPoint(684, 20)), static_cast<QWidget*>(form_->Button1));
      QCOMPARE(form_->childAt(QPoint(1050, 300)), static_cast<QWidget*>(form_->Compare));  // over the gauge

      QTest::mouseClick(form_->Button1, Qt::LeftButton);
      QVERIFY(!form_->Compare->isVisible());
      QVERIFY(form_->Button2->isVisible());
      QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->Button2));
    }
  }

  void startUp() {
    StartOnFake(false);
    // OnCreate filled both selectors; none of their entries is current yet.
    for (int n : {1, 2}) {
      QCOMPARE(Selector(n)->count(), 2);
      QCOMPARE(Selector(n)->itemText(0), QString("C:"));
      QCOMPARE(Selector(n)->itemText(1), QString("D:"));
      QCOMPARE(Selector(n)->currentText(), QString());
      QCOMPARE(List(n)->count(), 0);
    }
    // Set before the window is shown, though the selectors display no drive yet.
    QVERIFY(Panel1.Partition != nullptr);  // the active partition, C:
    QCOMPARE(Panel1.Partition->Letter, 'C');
    // OnShow lists both panels.
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    for (int n : {1, 2}) {
      QCOMPARE(Selector(n)->currentText(), QString("C:"));
      QVERIFY(HasLine(n, "README.TXT"));
      QCOMPARE(Controls(n).edit, QString("C:\\"));
      QCOMPARE(Controls(n).dirs, QString("3"));
      QCOMPARE(Controls(n).files, QString("2"));
      QCOMPARE(PanelOf(n).Path, std::string("\\"));
    }
    // The characteristics follow the free count, made between events.
    QTRY_COMPARE(form_->Label11->text(), QString("FAT  "));
    // The first label is retried until it has its text; the others are read at once, since they
    // are filled by then.
    QCOMPARE(form_->Label13->text(), QString("2048"));
    QCOMPARE(form_->Label12->text(), QString("4"));
    QVERIFY(FreeCounted(*FatVolumeOf(Panel1.Partition->Reader.get())));
    QCOMPARE(form_->Label14->text(), QString::number(Panel1.Partition->FreeMb));
    QVERIFY(Panel1.Partition->FreeMb > 0);
    // The gauge shows the used share, while Label14 above shows the free megabytes of the same
    // partition.
    QCOMPARE(form_->CGauge1->progress(), UsedPercent(*Panel1.Partition));
    // "A file with a long name.txt" makes the longest line: 47 characters.
    QCOMPARE(form_->ScrollWidth(1), 47 * 8 + 10);
    // The bar's range is the content width less what the viewport shows. It is retried because a
    // list view may lay out its rows only after events have run.
    QTRY_COMPARE(form_->LBFileList->horizontalScrollBar()->maximum(),
                 47 * 8 + 10 - form_->LBFileList->viewport()->width());
    QVERIFY(machine_->boxes().empty());
  }

  void workedExamples_data() {
    QTest::addColumn<int>("panel");
    QTest::newRow("left") << 1;
    QTest::newRow("right") << 2;
  }

  // The worked examples of the navigation on C:, clicked through one panel
  // while the other keeps what it shows.
  void workedExamples() {
    QFETCH(int, panel);
    StartOnFake();
    // 3 - 1 = 2 and 3 - 2 = 1, so each row watches the panel it does not click.
    const int other = 3 - panel;
    const PanelControls otherBefore = Controls(other);
    // Joined into one string, so a single comparison at the end shows whether any of the three
    // labels changed.
    const QString labels = form_->Label11->text() + form_->Label12->text() + form_->Label13->text();

    struct Step {
      const char* click;
      const char* path;
      const char* edit;
      const char* dirs;
      const char* shows;  // a line the list must hold afterwards
    };
    // The steps build on each other: each click starts in the directory the previous step left.
    // DOCS, SUB, ".." and again ".." go down two levels and back to the root. Both BROKEN steps
    // stay where they are, since that directory cannot be entered.
    const Step steps[] = {
        {"DOCS", "\\DOCS\\", "C:\\DOCS\\", "2", "SUB"},
        {"SUB", "\\DOCS\\SUB\\", "C:\\DOCS\\SUB\\", "0", "DEEP.TXT"},
        {"..", "\\DOCS\\", "C:\\DOCS\\", "2", "SUB"},
        {"BROKEN", "\\DOCS\\", "C:\\DOCS\\", "2", "SUB"},
        {"..", "\\", "C:\\", "3", "README.TXT"},
        {"BROKEN", "\\", "C:\\", "3", "README.TXT"},
    };
    for (const Step& s : steps) {
      // Taken anew for every step, because the BROKEN step inside DOCS is compared with the rows
      // just before its own click.
      const QStringList before = Controls(panel).lines;
      QVERIFY2(DoubleClick(panel, s.click), s.click);
      const PanelControls now = Controls(panel);
      QCOMPARE(now.path, std::string(s.path));
      QCOMPARE(now.edit, QString(s.edit));
      QCOMPARE(now.dirs, QString(s.dirs));
      QVERIFY2(HasLine(panel, s.shows), s.shows);
      // A directory that cannot be entered must leave the old listing in place, row for row. The
      // step at the root checks the path, the directory count and one line instead.
      if (std::string(s.click) == "BROKEN" && std::string(s.path) != "\\") QCOMPARE(now.lines, before);
    }
    QCOMPARE(Controls(other), otherBefore);
    QCOMPARE(form_->Label11->text() + form_->Label12->text() + form_->Label13->text(), labels);
    QVERIFY(machine_->boxes().empty());
  }

  void doubleClickOnFileLine() {
    StartOnFake();
    const PanelControls before = Controls(1);
    QVERIFY(DoubleClick(1, "README.TXT"));
    QCOMPARE(Controls(1), before);
    // Checked separately, because PanelControls does not hold the selected index.
    QCOMPARE(Panel1.SelectedIndex, 0);
  }

  void driveChangeToUnknownLetter_data() {
    QTest::addColumn<int>("panel");
    QTest::addColumn<QString>("typed");
    QTest::newRow("left, no such drive") << 1 << "Q:";
    // Drive letters are matched with their case: "c" does not select C: and is treated like a
    // drive that does not exist.
    QTest::newRow("left, lower case") << 1 << "c";
    QTest::newRow("right, no such drive") << 2 << "Q:";
  }

  void driveChangeToUnknownLetter() {
    QFETCH(int, panel);
    QFETCH(QString, typed);
    StartOnFake();
    const int other = 3 - panel;
    const PanelControls before = Controls(panel);
    const PanelControls otherBefore = Controls(other);
    const int gauge = form_->CGauge1->progress();
    QLineEdit* edit = Selector(panel)->lineEdit();
    // With the old text selected, the first key replaces it; without this the letter would be
    // added to "C:". No Enter follows, so the panel must react to the editing itself.
    edit->selectAll();
    QTest::keyClicks(edit, typed);
    // An editable combo box completes typed text by default. This proves that "c" stays "c" and is
    // not turned into an existing entry.
    QCOMPARE(Selector(panel)->currentText(), typed);
    QCOMPARE(List(panel)->count(), 0);
    QCOMPARE(PanelOf(panel).Partition, nullptr);
    const PanelControls now = Controls(panel);
    // Only the list and the partition are emptied. The path field, the directory count and the
    // path keep the values of the last drive, and so does the gauge.
    QCOMPARE(now.edit, before.edit);
    QCOMPARE(now.dirs, before.dirs);
    QCOMPARE(now.path, before.path);
    QCOMPARE(Controls(other), otherBefore);
    QCOMPARE(form_->CGauge1->progress(), gauge);
    QVERIFY(machine_->boxes().empty());

    // Picking an entry lists its root again.
    Selector(panel)->setCurrentIndex(0);
    // setCurrentIndex() does not emit activated(), which Qt sends only for a choice by the user.
    // The tests therefore emit it themselves after setting the index.
    emit Selector(panel)->activated(0);
    QVERIFY(PanelOf(panel).Partition != nullptr);
    QVERIFY(HasLine(panel, "README.TXT"));
  }

  void emptiedSelector() {
    StartOnFake();
    Form1->CBDiskName->lineEdit()->selectAll();
    QTest::keyClick(Form1->CBDiskName->lineEdit(), Qt::Key_Backspace);
    QCOMPARE(Form1->CBDiskName->currentText(), QString());
    QCOMPARE(Panel1.Partition, nullptr);
    QCOMPARE(List(1)->count(), 0);
    // An empty selector has no letter to build a drive path from. A path made from the string's
    // terminator would contain a zero character, and find() sees it because std::string keeps its
    // length.
    for (const std::string& path : machine_->fake().opened) QVERIFY(path.find('\0') == std::string::npos);
  }

  void gauge() {
    StartOnFake();
    QCOMPARE(form_->CGauge1->progress(), UsedPercent(*Panel1.Partition));
    // D: has 1 MB free of 2 MB.
    Selector(1)->setCurrentIndex(1);
    emit Selector(1)->activated(1);
    // 1 MB used out of 2 MB is 50 percent.
    QCOMPARE(form_->CGauge1->progress(), 50);
    QCOMPARE(form_->CGauge1->text(), QString("50%"));
    QCOMPARE(form_->Label11->text(), QString("NTFS  "));
    // The right panel's change leaves it.
    Selector(2)->setCurrentIndex(0);
    emit Selector(2)->activated(0);
    QCOMPARE(form_->CGauge1->progress(), 50);
    QCOMPARE(form_->Label11->text(), QString("NTFS  "));

    // A gauge of its own, without window or drive, to test the limits: values outside 0 to 100 are
    // pulled to the nearer end, so -49 gives 0 and 150 gives 100, and the text follows the limited
    // value.
    BarGauge g;
    for (auto [in, out] : {std::pair{-49, 0}, {0, 0}, {75, 75}, {100, 100}, {150, 100}}) {
      g.setProgress(in);
      QCOMPARE(g.progress(), out);
      QCOMPARE(g.text(), QString::number(out) + "%");
    }
  }

  void errorBox() {
    StartOnFake(false);
    // Puts the real message box in place, so the call below opens a QMessageBox on the screen.
    InstallMessageBoxSink();
    QString title, text;
    int buttons = 0;
    // Starts with a value the box must not have, so the check for NoIcon passes only if the icon
    // was really read from the box.
    QMessageBox::Icon icon = QMessageBox::Critical;
    // Queued before the box opens, because showing it blocks until it is closed. The box's own
    // event loop runs this function, which reads the box and then presses Ok; without the click
    // the test would hang.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // With no box found the variables keep their initial values, and the comparisons below fail.
      if (box == nullptr) return;
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      buttons = static_cast<int>(box->buttons().size());
      box->button(QMessageBox::Ok)->click();
    });
    platform::ShowMessageBox("#Quillmoor#", "# Error at ReadFile:  (5) Отказано");
    QCOMPARE(title, QString("#Quillmoor#"));
    QCOMPARE(text, QString("# Error at ReadFile:  (5) Отказано"));
    QCOMPARE(icon, QMessageBox::NoIcon);
    QCOMPARE(buttons, 1);
  }

  void escapedException_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("shown");
    QTest::newRow("std::exception") << 0 << "the disk went away";
    QTest::newRow("anything else") << 1 << "";
  }

  // An exception thrown by a handler ends the message loop and is shown; the
  // entry still returns 0.
  void escapedException() {
    QFETCH(int, kind);
    QFETCH(QString, shown);
    // Succeeds because main() creates a ManagerApplication; escaped exceptions are kept by that
    // class and not by QApplication.
    auto* app = qobject_cast<ManagerApplication*>(qApp);
    QVERIFY(app != nullptr);
    // The throw must come from inside the event loop, as it would from a real handler. kind is
    // copied into the lambda.
    QTimer::singleShot(0, [kind] {
      if (kind == 0) throw std::runtime_error("the disk went away");
      // An int has no message to show, so the expected text for this row is empty.
      throw 42;
    });
    std::vector<std::string> messages;
    // Two steps in a fixed order: exec() returns once an exception has escaped a handler, and
    // RethrowEscaped() throws it again outside Qt's loop, where RunGuarded() catches it and passes
    // its text to the second function.
    const int status = RunGuarded(
        [&] {
          app->exec();
          app->RethrowEscaped();
        },
        [&](const std::string& m) { messages.push_back(m); });
    QCOMPARE(status, 0);
    // Exactly one message also proves that the exception was not lost: with nothing thrown there
    // would be none.
    QCOMPARE(messages.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(messages[0]), shown);
  }

  // A GPT disk made by sfdisk, mkfs.fat and mtools (the image tests' helper):
  // its EFI system partition and its basic data partition are offered in
  // both selectors and browsed in both panels.
  void gptDiskBrowsed() {
    const std::string img = std::string(QM_BINARY_DIR) + "/tests/manager/window-gpt.img";
    // The quotes keep paths with spaces whole in the shell. The two macros are string literals,
    // which the compiler joins with their neighbours.
    const std::string make = "'" QM_SOURCE_DIR "/tests/image/make-image' gpt-sample '" + img + "' 512";
    const int rc = std::system((make + " >/dev/null 2>&1").c_str());
    // system() returns a wait status, not the exit code, so it is unpacked first. Exit code 77
    // means that a tool is missing and skips the test; any other failure is caught by the
    // comparison below.
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) QSKIP("a tool to make the GPT disk is missing");
    QCOMPARE(rc, 0);
    std::string error;
    images_ = platform::ImagePlatform::Open({{img, 512}}, &error);
    QVERIFY2(images_ != nullptr, error.c_str());
    // Takes a plain pointer, and images_ remains the owner. The platform must be uninstalled
    // before that object is destroyed or replaced.
    platform::Install(images_.get());
    InstallStderrSink();
    // The drive table and the panels are cleared after the new platform is installed and before
    // the form is built, so that the form finds the drives of this disk and nothing left from
    // before.
    ResetDriveTable();
    ResetPanels();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));

    for (int n : {1, 2}) {
      QCOMPARE(Selector(n)->count(), 2);
      // Each round ends at the root again: EFI and BOOT go down two levels, and the two ".." come
      // back.
      for (int entry = 0; entry < 2; ++entry) {
        Selector(n)->setCurrentIndex(entry);
        emit Selector(n)->activated(entry);
        QCOMPARE(Selector(n)->currentText(), entry == 0 ? QString("C:") : QString("D:"));
        QVERIFY(HasLine(n, QString::fromUtf8("Длинное имя каталога")));
        QVERIFY(DoubleClick(n, "EFI"));
        QCOMPARE(PanelOf(n).Path, std::string("\\EFI\\"));
        QVERIFY(DoubleClick(n, "BOOT"));
        QVERIFY(HasLine(n, "BOOTX64.EFI"));  // a short name shows in its 8.3 form
        QVERIFY(DoubleClick(n, ".."));
        QVERIFY(DoubleClick(n, ".."));
        QCOMPARE(PanelOf(n).Path, std::string("\\"));
      }
    }
    // The form goes first, then the drive table with its open handles, then the platform, and the
    // file is deleted last, when nothing reads it any more.
    form_.reset();
    Form1 = nullptr;
    ResetDriveTable();
    platform::Install(nullptr);
    std::remove(img.c_str());
  }

  // Disks formatted whole (FAT32, exFAT, NTFS, filled through the tools):
  // the window offers their one drive, and its root and a folder show the
  // lines that quillmoor --list prints for them.
  void wholeDiskBrowsed() {
    for (const char* kind : {"fat32", "exfat", "ntfs"}) {
      // The process number in the name keeps test runs at the same time from overwriting each
      // other's disks.
      const std::string img = std::string(QM_BINARY_DIR) + "/tests/manager/window-" + kind + "-" +
                              std::to_string(::getpid()) + ".img";
      const std::string make = "'" QM_SOURCE_DIR "/tests/layout/make-layout-image' " + std::string(kind) + " '" + img + "'";
      const int rc = std::system((make + " >/dev/null 2>&1").c_str());
      if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) {
        qWarning("%s: this machine cannot make the disk", kind);
        // Leaves out only this kind of disk; QSKIP would end the test for the remaining kinds as
        // well.
        continue;
      }
      QCOMPARE(rc, 0);
      std::string error;
      // As the window program opens its images.
      images_ = platform::ImagePlatform::Open({{img, 512, true}}, &error, DriveTableReader());
      QVERIFY2(images_ != nullptr, error.c_str());
      platform::Install(images_.get());
      InstallStderrSink();
      ResetDriveTable();
      ResetPanels();
      form_ = std::make_unique<TForm1>();
      Form1 = form_.get();
      form_->show();
      QVERIFY(QTest::qWaitForWindowExposed(form_.get()));

      QCOMPARE(Selector(1)->count(), 1);
      QCOMPARE(Selector(1)->currentText(), QString("C:"));
      // The order matters: the root is compared first, as the window opens with it, and the second
      // round enters the folder by a double click before comparing.
      for (const char* dir : {"\\", "\\Документы\\"}) {
        if (std::string(dir) != "\\") QVERIFY(DoubleClick(1, QString::fromUtf8("Документы")));
        // The program runs as a separate process over the same image while the window still has it
        // open.
        const testsupport::ChildResult r =
            testsupport::RunProgram({QM_QUILLMOOR, "--list", img, std::string("C:") + dir});
        QVERIFY2(r.Ok(), (std::string(kind) + " " + dir + ": " + r.how + r.err).c_str());
        // The output ends with a line break, which would otherwise add an empty last entry that
        // the list does not have.
        QStringList want = QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(Controls(1).lines, want);
      }
      QVERIFY(DoubleClick(1, ".."));
      QCOMPARE(PanelOf(1).Path, std::string("\\"));
      // Torn down inside the loop and not left to cleanup(), because the next round assigns a new
      // platform to images_ and thereby destroys this one.
      form_.reset();
      Form1 = nullptr;
      ResetDriveTable();
      platform::Install(nullptr);
      std::remove(img.c_str());
      std::remove((img + ".manifest").c_str());
    }
  }

  // quillmoor --info prints, for every drive of the sample disk, what the
  // characteristics group and the gauge show once the drive is chosen in
  // the left panel.
  void infoEqualsTheWindowsLabels() {
    // Opened only to learn whether the file is there; the disk itself is read through the platform
    // below.
    std::ifstream sample(QM_SAMPLE_DISK);
    if (!sample) QSKIP("the sample disk is missing");
    std::string error;
    images_ = platform::ImagePlatform::Open({{QM_SAMPLE_DISK, 512}}, &error);
    QVERIFY2(images_ != nullptr, error.c_str());
    platform::Install(images_.get());
    InstallStderrSink();
    ResetDriveTable();
    ResetPanels();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    // Without a lower bound the loop below could run over no drives at all and still pass.
    QVERIFY(Selector(1)->count() >= 5);
    for (int entry = 0; entry < Selector(1)->count(); ++entry) {
      Selector(1)->setCurrentIndex(entry);
      emit Selector(1)->activated(entry);
      // The free count is made between events, so the test lets the event loop run until the
      // figure is known; only then can it equal the program's output.
      QTRY_VERIFY(Panel1.Partition != nullptr && FreeMbKnown(*Panel1.Partition));
      // One more pass lets the labels and the gauge take over the figure that has just become
      // known.
      QCoreApplication::processEvents();
      const std::string drive = Selector(1)->currentText().toStdString();
      // One line for each value, with a tab between key and value. The labels go in unchanged, so
      // the blanks at the end of a name such as "FAT  " must appear in the program's output too.
      const std::string expected = "filesystem\t" + form_->Label11->text().toStdString() + "\nsize_mb\t" +
                                   form_->Label12->text().toStdString() + "\nstart_sector\t" +
                                   form_->Label13->text().toStdString() + "\nfree_mb\t" +
                                   form_->Label14->text().toStdString() + "\nused_percent\t" +
                                   std::to_string(form_->CGauge1->progress()) + "\n";
      const testsupport::ChildResult r = testsupport::RunProgram({QM_QUILLMOOR, "--info", QM_SAMPLE_DISK, drive});
      QVERIFY2(r.Ok(), (drive + ": " + r.how + ": " + r.err).c_str());
      QCOMPARE(QString::fromStdString(r.out), QString::fromStdString(expected));
    }
  }

  // Start, both panels, directories entered and left on every drive: the
  // images stay byte for byte what they were, their times too.
  void sessionLeavesImagesUnchanged() {
    // The panel disk is always used; the sample disk joins in when it is present, and its absence
    // does not skip the test.
    std::vector<std::string> paths = {paneltest::DiskPath()};
    std::ifstream sample(QM_SAMPLE_DISK);
    if (sample) paths.push_back(QM_SAMPLE_DISK);
    else qWarning("the sample disk is missing; the session runs over the panel disk alone");

    std::vector<std::vector<std::uint8_t>> before;
    std::vector<struct stat> times;
    for (const std::string& p : paths) {
      before.push_back(ReadAll(p));
      struct stat st {};
      // The times are recorded before the platform opens the images, so that a write during
      // opening would be noticed too.
      QCOMPARE(stat(p.c_str(), &st), 0);
      times.push_back(st);
    }

    std::vector<platform::ImageSpec> specs;
    for (const std::string& p : paths) specs.push_back({p, 512});
    std::string error;
    images_ = platform::ImagePlatform::Open(specs, &error);
    QVERIFY2(images_ != nullptr, error.c_str());
    platform::Install(images_.get());
    InstallStderrSink();
    ResetDriveTable();
    ResetPanels();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));

    // Every drive in both panels: into each directory of its root and its
    // first subdirectories, and back.
    int entered = 0;
    for (int n : {1, 2}) {
      for (int entry = 0; entry < Selector(n)->count(); ++entry) {
        Selector(n)->setCurrentIndex(entry);
        emit Selector(n)->activated(entry);
        // The names are collected before the first click, because each directory entered replaces
        // the rows of the list.
        QStringList dirs;
        for (int i = 0; i < List(n)->count(); ++i) {
          const QString t = List(n)->item(i)->text();
          if (t.startsWith('[')) dirs << t.mid(1, t.indexOf(']') - 1).trimmed();
        }
        for (const QString& d : dirs) {
          if (!DoubleClick(n, d)) continue;
          // An unchanged path means that the directory could not be entered, so there is nothing
          // to count and nothing to leave.
          if (PanelOf(n).Path != "\\") {
            ++entered;
            // Looks at rows 2 and 3 at most and enters the first directory among them. A listing
            // of two rows or fewer has nothing to try.
            for (int i = 2; i < std::min(List(n)->count(), 4); ++i) {
              const QString t = List(n)->item(i)->text();
              if (!t.startsWith('[')) continue;
              DoubleClick(n, t.mid(1, t.indexOf(']') - 1).trimmed());
              DoubleClick(n, "..");
              // The two clicks have refilled the list, so the search ends here with one
              // subdirectory per directory.
              break;
            }
            DoubleClick(n, "..");
          }
          // The next name is looked up in the root's listing, so every round must end there,
          // whether or not its directory could be entered.
          QCOMPARE(PanelOf(n).Path, std::string("\\"));
        }
      }
    }
    // Shows that the session did real work: with no directory entered, unchanged images would
    // prove nothing.
    QVERIFY(entered >= 4);
    form_.reset();
    Form1 = nullptr;
    ResetDriveTable();  // every handle closed
    platform::Install(nullptr);

    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Compares the whole content and names the image on failure, without printing its bytes.
      QVERIFY2(ReadAll(paths[i]) == before[i], paths[i].c_str());
      struct stat st {};
      QCOMPARE(stat(paths[i].c_str(), &st), 0);
      QCOMPARE(st.st_mtim.tv_sec, times[i].st_mtim.tv_sec);
      // The nanoseconds matter: writing the same bytes back within the same second would pass both
      // the content check and the check of the seconds.
      QCOMPARE(st.st_mtim.tv_nsec, times[i].st_mtim.tv_nsec);
      QCOMPARE(st.st_size, times[i].st_size);
    }
  }
};

int main(int argc, char** argv) {
  // Must precede the application object, whose constructor loads the platform plugin. A value
  // already set in the environment is kept, so the tests can also be watched on a real screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  ManagerTest test;
  // qExec() returns the number of failed tests, so the process ends with 0 only when all have
  // passed.
  return QTest::qExec(&test, argc, argv);
}

#include "ManagerTest.moc"
