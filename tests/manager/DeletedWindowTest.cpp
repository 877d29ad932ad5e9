// The window's deleted entries over a disk whose FAT16 partition mtools
// emptied: Ctrl+D and the line menu turn them on in one panel and not in the
// other, their lines come after the live ones, drawn apart and with their
// state in the tooltip, the counters leave them out; a deleted folder is
// entered and left; F3 views and F5 copies a deleted file's recovered bytes.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QtTest>

#include <functional>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "manager/Application.h"
#include "manager/Manager.h"
#include "manager/PanelKeys.h"
#include "manager/Viewer.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "panels/Render.h"
#include "platform/FakePlatform.h"
#include "platform/SectorDevice.h"
#include "tests/manager/WindowDriver.h"
#include "tests/support/Child.h"

using windowtest::List;
using windowtest::Row;

namespace {

constexpr std::uint64_t kPartitionByte = 2048 * 512;
constexpr std::uint32_t kSerial = 0x1234ABCD;

bool Tool(std::vector<std::string> argv) {
  argv[0] = testsupport::FindTool(argv[0]);
  testsupport::ChildOptions o;
  o.env = {"LC_*", "LANG", "MTOOLS*", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
  return testsupport::RunProgram(argv, o).Ok();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Answers the folder dialog of F5 with a folder, on the window's thread,
// once it is the active modal widget.
class ChooseFolder : public QObject {
 public:
  explicit ChooseFolder(QString folder) : folder_(std::move(folder)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (done_ || d == nullptr || d->objectName() != QLatin1String("copyFolderDialog")) return;
      done_ = true;
      d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(folder_);
      QMetaObject::invokeMethod(d, "accept");
    });
    timer_.start(5);
  }
  bool Done() const { return done_; }

 private:
  QString folder_;
  QTimer timer_;
  bool done_ = false;
};

}  // namespace

class DeletedWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<platform::FakeSession> session_;
  std::unique_ptr<TForm1> form_;
  std::filesystem::path dir_;
  std::string disk_;

  // The disk: an MBR with a FAT16 partition at sector 2048 whose README.TXT
  // and folder Photos (with a text file) were deleted; each file fits one
  // cluster, which comes back exact.
  bool MakeDisk() {
    char tmpl[] = "/tmp/qm-deleted-window-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    const std::string volume = (dir_ / "volume.img").string();
    const std::string text = (dir_ / "text").string();
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "holiday line " + std::to_string(i) + "\n";
    std::ofstream(text) << lines;
    if (!Tool({"mkfs.fat", "-C", "-F", "16", "-i", "1234ABCD", volume, "20480"}) ||
        !Tool({"mmd", "-i", volume, "::/Photos", "::/KEEP"}) ||
        !Tool({"mcopy", "-i", volume, text, "::/Photos/Holiday notes.txt"}) ||
        !Tool({"mcopy", "-i", volume, text, "::/README.TXT"}) ||
        !Tool({"mcopy", "-i", volume, text, "::/KEEP/kept.txt"}) ||
        !Tool({"mdel", "-i", volume, "::/README.TXT"}) || !Tool({"mdeltree", "-i", volume, "::/Photos"}))
      return false;
    disk_ = (dir_ / "disk.img").string();
    {
      std::ofstream out(disk_, std::ios::binary);
      out << std::string(kPartitionByte, '\0') << ReadFile(volume);
    }
    testsupport::ChildOptions o;
    o.input = "start=2048, type=6\n";
    return testsupport::RunProgram({testsupport::FindTool("sfdisk"), "-q", "--no-reread", disk_}, o).Ok();
  }

  void Start() {
    ResetDriveTable();
    ResetPanels();
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "sfdisk"})
      if (testsupport::FindTool(tool).empty()) QSKIP("the FAT tools are not installed");
    QVERIFY(MakeDisk());
    session_ = std::make_unique<platform::FakeSession>();
    std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(disk_.c_str());
    QVERIFY(source != nullptr);
    platform::FakeMedium disk;
    disk.source = source;
    session_->fake.disks.push_back(disk);
    platform::FakeDrive c;
    c.medium.source = source;
    c.medium.base = kPartitionByte;
    c.medium.length = source->Size() - kPartitionByte;
    c.serial = kSerial;
    session_->fake.drives['C'] = c;
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QVERIFY(Row(*form_, 1, "KEEP") >= 0);
  }

  QStringList Lines(int n) {
    QStringList out;
    for (int i = 0; i < List(*form_, n)->count(); ++i) out << List(*form_, n)->item(i)->text();
    return out;
  }
  QString Tip(int n, const QString& name) {
    const int row = Row(*form_, n, name);
    return row < 0 ? QString() : List(*form_, n)->item(row)->toolTip();
  }
  QString Dirs(int n) { return (n == 1 ? form_->Label22 : form_->Label27)->text(); }
  QString Files(int n) { return (n == 1 ? form_->Label25 : form_->Label29)->text(); }

 private slots:
  void cleanup() {
    form_.reset();
    Form1 = nullptr;
    ResetPanels();
    ResetDriveTable();
    session_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void eachPanelShowsItsDeletedEntriesOnItsOwn() {
    Start();
    const QStringList live1 = Lines(1), live2 = Lines(2);
    const QString dirs = Dirs(1), files = Files(1);
    QCOMPARE(Row(*form_, 1, "_EADME.TXT"), -1);

    QTest::keyClick(List(*form_, 1), Qt::Key_D, Qt::ControlModifier);
    const QStringList shown = Lines(1);
    QCOMPARE(shown.mid(0, live1.size()), live1);  // the live lines first, as they were
    QVERIFY(Row(*form_, 1, "_EADME.TXT") >= live1.size());
    QVERIFY(Row(*form_, 1, "Photos") >= live1.size());
    QCOMPARE(Tip(1, "_EADME.TXT"), QString("deleted exact"));
    QCOMPARE(Tip(1, "Photos"), QString("deleted exact"));
    QVERIFY(List(*form_, 1)->item(Row(*form_, 1, "_EADME.TXT"))->font().italic());
    QVERIFY(Tip(1, "KEEP").isEmpty());
    QCOMPARE(Dirs(1), dirs);  // the counters leave them out
    QCOMPARE(Files(1), files);
    QCOMPARE(Lines(2), live2);  // the other panel keeps its own setting

    // The line menu of panel 2 turns them on there.
    std::unique_ptr<QMenu> menu = form_->Input()->LineMenu(2, 0);
    QVERIFY(menu != nullptr);
    QAction* toggle = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == QStringLiteral("Удалённые файлы\tCtrl+D")) toggle = a;
    QVERIFY(toggle != nullptr);
    toggle->trigger();
    QCOMPARE(Lines(2), shown);

    // Off again in panel 1.
    QTest::keyClick(List(*form_, 1), Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(Lines(1), live1);
  }

  void aDeletedFolderIsEnteredAndItsFileViewed() {
    Start();
    QTest::keyClick(List(*form_, 1), Qt::Key_D, Qt::ControlModifier);
    QVERIFY(windowtest::DoubleClick(*form_, 1, "Photos"));
    QCOMPARE(Panel1.Path, std::string("\\Photos\\"));
    QCOMPARE(form_->Edit1->text(), QString("C:\\Photos\\"));
    QCOMPARE(Tip(1, "Holiday notes.txt"), QString("deleted exact"));
    QCOMPARE(Dirs(1), QString("0"));
    QCOMPARE(Files(1), QString("0"));

    List(*form_, 1)->setCurrentRow(Row(*form_, 1, "Holiday notes.txt"));
    QTest::keyClick(List(*form_, 1), Qt::Key_F3);
    const QList<ViewerWindow*> windows = form_->Viewers()->Windows();
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows.back()->windowTitle(), QString("C:\\Photos\\Holiday notes.txt (deleted exact)"));
    QVERIFY(windows.back()->Lines().contains(QString("holiday line 0")));

    // F5 on the deleted file copies its recovered bytes out.
    const std::filesystem::path out = dir_ / "out";
    std::filesystem::create_directories(out);
    {
      ChooseFolder choose(QString::fromStdString(out.string()));
      List(*form_, 1)->setCurrentRow(Row(*form_, 1, "Holiday notes.txt"));
      QTest::keyClick(List(*form_, 1), Qt::Key_F5);
      QVERIFY(choose.Done());
    }
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "holiday line " + std::to_string(i) + "\n";
    QVERIFY(ReadFile((out / "Holiday notes.txt").string()) == lines);

    // Up through its "..", and in again.
    QVERIFY(windowtest::DoubleClick(*form_, 1, ".."));
    QCOMPARE(Panel1.Path, std::string("\\"));
    QCOMPARE(Tip(1, "Photos"), QString("deleted exact"));
    QVERIFY(windowtest::DoubleClick(*form_, 1, "Photos"));
    QCOMPARE(Panel1.Path, std::string("\\Photos\\"));

    // Turned off inside the deleted folder, the panel goes back to the root.
    QTest::keyClick(List(*form_, 1), Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(Panel1.Path, std::string("\\"));
    QVERIFY(Row(*form_, 1, "KEEP") >= 0);
    QCOMPARE(Row(*form_, 1, "Photos"), -1);
  }

  // What a reader adds to a deleted entry's state (FileItem::StateNote) is
  // in the line's tooltip and the viewer's title, beside the state, and the
  // line itself stays as it was. The note is set here on the listed item, as
  // a reader that found its clusters shared would set it.
  void aDeletedEntrysNoteIsInItsTooltipAndItsViewersTitle() {
    Start();
    QTest::keyClick(List(*form_, 1), Qt::Key_D, Qt::ControlModifier);
    const int row = Row(*form_, 1, "_EADME.TXT");
    QVERIFY(row >= 0);
    const QString line = List(*form_, 1)->item(row)->text();
    FileItem* item = nullptr;
    for (FileItem* i = Panel1.Items; i != nullptr; i = i->Next)
      if (i->Name == "_EADME.TXT") item = i;
    QVERIFY(item != nullptr);
    item->State = Recovery::kGuess;
    item->StateNote = "clusters 120 to 127 are claimed by the deleted entry \\OLD\\B.TXT too";
    Panel1.DirCount = Panel1.FileCount = 0;
    RenderPanel(*form_, Panel1);
    const QString words =
        QStringLiteral("deleted guess: clusters 120 to 127 are claimed by the deleted entry \\OLD\\B.TXT too");
    QCOMPARE(Tip(1, "_EADME.TXT"), words);
    QCOMPARE(List(*form_, 1)->item(row)->text(), line);
    QVERIFY(Tip(1, "KEEP").isEmpty());

    List(*form_, 1)->setCurrentRow(row);
    QTest::keyClick(List(*form_, 1), Qt::Key_F3);
    const QList<ViewerWindow*> windows = form_->Viewers()->Windows();
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows.back()->windowTitle(), QStringLiteral("C:\\_EADME.TXT (") + words + QStringLiteral(")"));
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  DeletedWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "DeletedWindowTest.moc"
