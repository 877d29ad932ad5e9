// The window over a disk image whose one partition (type 0x83) holds an ext4
// volume made by mkfs.ext4 from a host folder: the drive in the selector, its
// characteristics, the root and a subfolder listed, Enter and Backspace, F3
// on a file and on a link (its target's text), F5 on a folder and on a link
// (copied as a link), as a user would drive them.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "manager/Application.h"
#include "manager/CopyDialog.h"
#include "manager/Manager.h"
#include "manager/Viewer.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "containers/ImagePlatform.h"
#include "tests/ext/ExtFixture.h"
#include "tests/manager/WindowDriver.h"
#include "tests/support/Child.h"

namespace fs = std::filesystem;
using windowtest::Row;

namespace {

// Reads through the stream buffer, which passes on every byte, blanks and newlines included. A
// file that does not open gives an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The folder dialog of F5, answered with folder as soon as it is up.
class ChooseFolder : public QObject {
 public:
  // The timer must be running before F5 is pressed, because the dialog's own event loop then holds
  // the test inside the key press, and only the ticks in that loop can answer it.
  explicit ChooseFolder(const fs::path& folder) : folder_(folder) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      // Ticks before the dialog is up, or under another modal window, do nothing and leave the
      // next tick to try again; done_ keeps the answer to one.
      if (done_ || modal == nullptr || modal->objectName() != QLatin1String("copyFolderDialog")) return;
      // The cast is unchecked and rests on the object name tested above.
      auto* d = static_cast<QFileDialog*>(modal);
      d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromStdString(folder_.string()));
      // QFileDialog declares accept protected, so it is called by name through the meta-object.
      QMetaObject::invokeMethod(d, "accept");
      done_ = true;
    });
    timer_.start(5);
  }
  bool Done() const { return done_; }

 private:
  fs::path folder_;
  QTimer timer_;
  bool done_ = false;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, and all cases share one window.
// Each case looks its entries up in the folder shown, so a case that enters a folder has to come
// back to the root for the next.
class ExtWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<exttest::Scratch> scratch_;
  std::string tree_;
  std::unique_ptr<platform::ImagePlatform> images_;
  std::unique_ptr<TForm1> form_;

  QListWidget* List() const { return form_->LBFileList; }
  // Makes the named entry current so that the next key acts on it. Row gives a negative number for
  // a name not listed; the selection then stays as it was.
  bool Current(const QString& name) {
    const int row = Row(*form_, 1, name);
    if (row < 0) return false;
    List()->setCurrentRow(row);
    List()->setFocus();
    return true;
  }

 private slots:
  // Builds the volume first, then a disk around it, then the window over that disk. A missing tool
  // skips the whole class, while a tool that is there but fails is a failure.
  void initTestCase() {
    scratch_ = std::make_unique<exttest::Scratch>();
    QVERIFY(!scratch_->Path().empty());
    tree_ = *scratch_ / "tree";
    fs::create_directories(tree_);
    exttest::TreeOptions options;
    options.sparseBeyond4GiB = false;
    options.manyFiles = 20;
    exttest::MakeHostTree(tree_, options);
    const std::string volume = *scratch_ / "volume.img";
    std::string log;
    if (!exttest::MakeImage(volume, 32u << 20, {"mkfs.ext4", "-b", "4096"}, tree_, &log)) {
      if (testsupport::FindTool("mkfs.ext4").empty()) QSKIP("mkfs.ext4 is missing");
      QFAIL(log.c_str());
    }
    if (testsupport::FindTool("sfdisk").empty()) QSKIP("sfdisk is missing");
    const std::string disk = *scratch_ / "disk.img";
    {
      // truncate needs an existing file, so an empty one is created and closed first.
      std::ofstream create(disk, std::ios::binary);
    }
    QCOMPARE(::truncate(disk.c_str(), (34 << 20)), 0);
    testsupport::ChildOptions in;
    // In 512-byte sectors, 2048 is 1 MiB and 65536 is 32 MiB, the exact size of the volume. The
    // partition ends at 33 MiB of the disk's 34.
    in.input = "label: dos\nstart=2048, size=65536, type=83\n";
    QVERIFY(testsupport::RunProgram({"sfdisk", "--quiet", disk}, in).Ok());
    // seek=1 with blocks of 1 MiB lands on the partition's start, sector 2048. Without notrunc, dd
    // would cut the disk there and leave it ending at 33 MiB.
    QVERIFY(testsupport::RunProgram({"dd", "if=" + volume, "of=" + disk, "bs=1M", "seek=1", "conv=notrunc", "status=none"})
                .Ok());
    std::string error;
    images_ = platform::ImagePlatform::Open({{disk, 512}}, &error);
    QVERIFY2(images_ != nullptr, error.c_str());
    // Install gets a bare pointer: images_ keeps ownership and has to outlive the window built
    // next.
    platform::Install(images_.get());
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }

  // The window goes before the panels and the drive table are reset, as these are state outside
  // it.
  void cleanupTestCase() {
    form_.reset();
    ResetPanels();
    ResetDriveTable();
    scratch_.reset();
  }

  void theDriveListsWithItsCharacteristics() {
    QCOMPARE(form_->CBDiskName->count(), 1);
    QCOMPARE(form_->CBDiskName->itemText(0), QStringLiteral("C:"));
    QCOMPARE(form_->Label11->text(), QStringLiteral("ext4  "));
    for (const char* name : {"docs", "lost+found", "Документы", "hello.txt", "big.bin", "fast-link", "fifo"})
      QVERIFY2(Row(*form_, 1, QString::fromUtf8(name)) >= 0, name);
    // An ext root holds a ".." entry that points to itself; the list must leave it out, though a
    // subfolder shows it.
    QCOMPARE(Row(*form_, 1, QStringLiteral("..")), -1);
    QVERIFY(List()->item(Row(*form_, 1, "docs"))->text().contains(QStringLiteral("<DIR>")));
  }

  void enterAndBackspaceWalkTheFolders() {
    QVERIFY(Current("docs"));
    QTest::keyClick(List(), Qt::Key_Return);
    QCOMPARE(Panel1.Path, std::string("\\docs\\"));
    QCOMPARE(Row(*form_, 1, QStringLiteral(".")), 0);
    QCOMPARE(Row(*form_, 1, QStringLiteral("..")), 1);
    QVERIFY(Row(*form_, 1, QStringLiteral("block.bin")) >= 0);
    // Also returns the shared window to the root, where the later cases look for their names.
    QTest::keyClick(List(), Qt::Key_Backspace);
    QCOMPARE(Panel1.Path, std::string("\\"));
    QVERIFY(Row(*form_, 1, QStringLiteral("hello.txt")) >= 0);
  }

  void f3ShowsAFileAndALinksTarget() {
    struct Case {
      const char* name;
      // For the link, the text expected is its target's name, "hello.txt", and not that file's
      // content, "Hello, ext!".
      const char* first;
    } cases[] = {{"hello.txt", "Hello, ext!"}, {"fast-link", "hello.txt"}};
    for (const Case& c : cases) {
      QVERIFY(Current(c.name));
      const qsizetype before = form_->Viewers()->Windows().size();
      QTest::keyClick(List(), Qt::Key_F3);
      QCOMPARE(form_->Viewers()->Windows().size(), before + 1);
      ViewerWindow* v = form_->Viewers()->Windows().last();
      QCOMPARE(v->windowTitle(), QStringLiteral("C:\\") + c.name);
      QVERIFY2(!v->Lines().isEmpty() && v->Lines().first().startsWith(QString::fromUtf8(c.first)),
               qPrintable(v->Lines().join('\n')));
    }
    form_->Viewers()->CloseAll();
  }

  void f5CopiesAFolderAndALinkAsALink() {
    const fs::path dest = *scratch_ / "dest";
    fs::create_directories(dest);
    for (const char* name : {"docs", "fast-link"}) {
      QVERIFY(Current(name));
      ChooseFolder chooser(dest);
      QTest::keyClick(List(), Qt::Key_F5);
      // Checked straight after the key, so the folder must have been chosen while the key press
      // was still being handled.
      QVERIFY(chooser.Done());
      // The copy runs beside the window; its dialog stays until Close. A
      // close before the copy's end cancels it: the dialog is closed once
      // the copy is done (a folder's first file in place is no such sign on
      // a loaded machine).
      QTRY_VERIFY_WITH_TIMEOUT(fs::exists(fs::symlink_status(dest / name)), 20000);
      // Also true when no copy dialog is open, so the wait for the entry in dest comes first, as
      // the sign that the copy has begun.
      const auto copiesDone = [] {
        for (QWidget* w : QApplication::topLevelWidgets())  // bound: the window's top-level widgets
          if (auto* d = dynamic_cast<CopyProgressDialog*>(w); d != nullptr && !d->Done()) return false;
        return true;
      };
      QTRY_VERIFY_WITH_TIMEOUT(copiesDone(), 20000);
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("copyProgressDialog")) w->close();
    }
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(dest / "docs" / "nested" / "deep" / "leaf.txt"), 20000);
    QCOMPARE(ReadAll(dest / "docs" / "nested" / "deep" / "leaf.txt"), ReadAll(fs::path(tree_) / "docs/nested/deep/leaf.txt"));
    QCOMPARE(ReadAll(dest / "docs" / "block.bin"), ReadAll(fs::path(tree_) / "docs/block.bin"));
    QVERIFY(fs::is_symlink(fs::symlink_status(dest / "fast-link")));
    // The target is compared as stored: still relative, not rewritten to a full path.
    QCOMPARE(fs::read_symlink(dest / "fast-link"), fs::path("hello.txt"));
  }
};

int main(int argc, char** argv) {
  // The platform is read when the application object is built, so it is set before; a value
  // already in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  // Declared after app, so the test and the widgets it owns are destroyed while the application
  // still exists.
  ExtWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "ExtWindowTest.moc"
