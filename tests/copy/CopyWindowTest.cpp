// The window's copy in Qt Test: F5 on a file and on a folder, the folder
// dialog, Cancel in the progress dialog, and the overwrite question, with the
// dialogs driven by the test as a user would.
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "manager/Application.h"
#include "manager/CopyDialog.h"
#include "manager/Manager.h"
#include "manager/PanelKeys.h"
#include "panels/FileContent.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "containers/ImagePlatform.h"
#include "tests/support/Child.h"

namespace fs = std::filesystem;

namespace {

// Options with changes to the environment only.
testsupport::ChildOptions Env(std::vector<std::string> env) {
  testsupport::ChildOptions o;
  o.env = std::move(env);
  return o;
}

const fs::path kDisks = QM_COPY_DISKS;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// What the disk's tools give for a file of drive C: (FAT12) or D: (FAT16).
std::string Mtype(const std::string& offset, const std::string& path) {
  return testsupport::RunProgram({"mtype", "-i", (kDisks / "disk512.img").string() + "@@" + offset, path},
                                 Env({"MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8"}))
      .out;
}

// Steps run on the window's thread against the dialogs that are up, one
// after the other: each waits until its dialog is the active modal widget
// or, for the copy's own window, which blocks nothing, a visible window.
class Driver : public QObject {
 public:
  struct Step {
    std::function<bool(QWidget*)> ready;
    std::function<void(QWidget*)> act;
  };
  explicit Driver(std::vector<Step> steps) : steps_(std::move(steps)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      if (next_ >= steps_.size()) return;
      QWidgetList up;
      if (QWidget* modal = QApplication::activeModalWidget()) up << modal;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !up.contains(w)) up << w;
      for (QWidget* w : up) {
        if (!steps_[next_].ready(w)) continue;
        steps_[next_++].act(w);
        return;
      }
    });
    timer_.start(5);
  }
  bool AllDone() const { return next_ == steps_.size(); }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  QTimer timer_;
};

bool Named(QWidget* w, const char* name) { return w->objectName() == QLatin1String(name); }

// The folder dialog: the destination typed as its name, then accepted.
Driver::Step ChooseFolder(const fs::path& folder) {
  return {[](QWidget* w) { return Named(w, "copyFolderDialog"); },
          [folder](QWidget* w) {
            auto* d = static_cast<QFileDialog*>(w);
            QCOMPARE(d->directory().absolutePath().isEmpty(), false);
            d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromStdString(folder.string()));
            QMetaObject::invokeMethod(d, "accept");
          }};
}

Driver::Step Answer(const QString& caption) {
  return {[](QWidget* w) { return Named(w, "copyOverwriteQuestion"); },
          [caption](QWidget* w) {
            for (QAbstractButton* b : static_cast<QMessageBox*>(w)->buttons())
              if (b->text() == caption) b->click();
          }};
}

}  // namespace

class CopyWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<platform::ImagePlatform> images_;
  std::unique_ptr<TForm1> form_;
  fs::path dest_;

  QListWidget* List(int n) const { return n == 1 ? form_->LBFileList : form_->LBFileList2; }
  void Select(int n, int selectorEntry) {
    QComboBox* c = n == 1 ? form_->CBDiskName : form_->CBDiskName2;
    c->setCurrentIndex(selectorEntry);
    emit c->activated(selectorEntry);
  }
  // Makes the line that begins with name current in panel n and gives the
  // list the focus.
  bool Current(int n, const QString& name) {
    for (int i = 0; i < List(n)->count(); ++i) {
      if (List(n)->item(i)->text().startsWith(name + QLatin1Char(' ')) ||
          List(n)->item(i)->text().startsWith(QLatin1Char('[') + name + QLatin1Char(' '))) {
        List(n)->setCurrentRow(i);
        List(n)->setFocus();
        return true;
      }
    }
    return false;
  }
  void F5(int n) { QTest::keyClick(List(n), Qt::Key_F5); }
  // The copy runs behind the window: its steps are done and it has ended.
  bool CopiesEnded(const Driver& driver) {
    return QTest::qWaitFor([&] { return driver.AllDone() && !form_->Copies()->Busy(); }, 20000);
  }

 private slots:
  void init() {
    if (fs::exists(kDisks / "SKIP")) QSKIP("the copy disks could not be made");
    std::string error;
    images_ = platform::ImagePlatform::Open({{(kDisks / "disk512.img").string(), 512}}, &error);
    QVERIFY2(images_ != nullptr, error.c_str());
    platform::Install(images_.get());
    InstallStderrSink();
    ResetDriveTable();
    ResetPanels();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    dest_ = fs::temp_directory_path() / ("qm-copywindow-" + std::to_string(::getpid()));
    fs::remove_all(dest_);
    fs::create_directories(dest_);
  }

  void cleanup() {
    form_.reset();
    Form1 = nullptr;
    ResetPanels();
    ResetDriveTable();
    platform::Install(nullptr);
    images_.reset();
    fs::remove_all(dest_);
  }

  void f5OnAFileCopiesItAndOffersTheFolderAgain() {
    Select(1, 0);  // C:, FAT12
    QVERIFY(Current(1, "MORE.BIN"));
    Driver driver({ChooseFolder(dest_)});
    F5(1);
    QVERIFY(CopiesEnded(driver));
    QCOMPARE(ReadAll(dest_ / "MORE.BIN"), Mtype("1048576", "::/MORE.BIN"));
    QCOMPARE(CopyCommand::LastDestination(), QString::fromStdString(dest_.string()));
  }

  void f5OnAFolderCopiesTheTreeFromTheRightPanel() {
    Select(2, 1);  // D:, FAT16
    QVERIFY(Current(2, "deep"));
    Driver driver({ChooseFolder(dest_)});
    F5(2);
    QVERIFY(CopiesEnded(driver));
    QCOMPARE(ReadAll(dest_ / "deep/a/b/LEAF.TXT"), Mtype("5242880", "::/deep/a/b/LEAF.TXT"));
    QCOMPARE(ReadAll(dest_ / "deep/MixedCase.Txt"), Mtype("5242880", "::/deep/MixedCase.Txt"));
  }

  void theLineMenuOffersTheCopy() {
    Select(1, 0);
    QVERIFY(Current(1, "ONE.BIN"));
    std::unique_ptr<QMenu> menu = form_->Input()->LineMenu(1, List(1)->currentRow());
    QVERIFY(menu != nullptr);
    QAction* copy = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == QStringLiteral("Копировать…\tF5")) copy = a;
    QVERIFY(copy != nullptr);
    Driver driver({ChooseFolder(dest_)});
    copy->trigger();
    QVERIFY(CopiesEnded(driver));
    QCOMPARE(ReadAll(dest_ / "ONE.BIN"), Mtype("1048576", "::/ONE.BIN"));
    // Not on the ".." line of a folder.
    QVERIFY(Current(1, "deep"));
    QTest::keyClick(List(1), Qt::Key_Return);
    QCOMPARE(List(1)->item(1)->text().left(4), QStringLiteral("[.. "));
    QVERIFY(CopyableItem(1, 1) == nullptr);
  }

  void cancelStopsTheCopyAndLeavesNothing() {
    Select(2, 1);  // D:
    QVERIFY(Current(2, "BIG.BIN"));
    // The reader's lock held on this thread keeps the copy waiting until
    // Cancel has been pressed.
    QVERIFY(Panel2.Partition != nullptr);
    QVERIFY(Panel2.Partition->Reader != nullptr);
    std::unique_lock<std::recursive_mutex> hold(Panel2.Partition->Reader->Mutex(), std::defer_lock);
    Driver driver({{[](QWidget* w) { return Named(w, "copyFolderDialog"); },
                    [&](QWidget* w) {
                      ChooseFolder(dest_).act(w);
                      hold.lock();
                    }},
                   {[](QWidget* w) { return Named(w, "copyProgressDialog"); },
                    [&](QWidget* w) {
                      w->findChild<QPushButton*>(QStringLiteral("copyCancel"))->click();
                      hold.unlock();
                    }}});
    F5(2);
    QVERIFY(CopiesEnded(driver));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dest_)) left.push_back(e.path().filename().string());
    QVERIFY2(left.empty(), left.empty() ? "" : left.front().c_str());
  }

  // The copy's window blocks nothing: while a copy runs, the other panel
  // moves and the copying panel's keys answer.
  void thePanelsAnswerWhileACopyRuns() {
    Select(2, 1);  // D:
    Select(1, 0);  // C:
    QVERIFY(Current(2, "BIG.BIN"));
    QVERIFY(Panel2.Partition != nullptr && Panel2.Partition->Reader != nullptr);  // D:'s reader
    std::unique_lock<std::recursive_mutex> hold(Panel2.Partition->Reader->Mutex(), std::defer_lock);
    Driver driver({{[](QWidget* w) { return Named(w, "copyFolderDialog"); },
                    [&](QWidget* w) {
                      ChooseFolder(dest_).act(w);
                      hold.lock();  // the copy waits until the panels have been used
                    }}});
    F5(2);
    QTRY_VERIFY(driver.AllDone());
    CopyProgressDialog* running = form_->Copies()->Running();
    QVERIFY(running != nullptr);
    QVERIFY(running->isVisible());
    QVERIFY(!running->isModal());
    QCOMPARE(QApplication::activeModalWidget(), static_cast<QWidget*>(nullptr));
    QVERIFY(Current(1, "deep"));
    QTest::keyClick(List(1), Qt::Key_Return);
    QCOMPARE(Panel1.Path, std::string("\\deep\\"));
    QTest::keyClick(List(1), Qt::Key_Backspace);
    QCOMPARE(Panel1.Path, std::string("\\"));
    QVERIFY(!running->Done());
    hold.unlock();
    QVERIFY(CopiesEnded(driver));
    QCOMPARE(ReadAll(dest_ / "BIG.BIN"), Mtype("5242880", "::/BIG.BIN"));
  }

  // A copy asked for while one runs waits for it, and runs after it.
  void aSecondCopyWaitsForTheFirst() {
    Select(2, 1);  // D:
    Select(1, 0);  // C:
    QVERIFY(Panel2.Partition != nullptr && Panel2.Partition->Reader != nullptr);  // D:'s reader
    std::unique_lock<std::recursive_mutex> hold(Panel2.Partition->Reader->Mutex(), std::defer_lock);
    Driver first({{[](QWidget* w) { return Named(w, "copyFolderDialog"); },
                   [&](QWidget* w) {
                     ChooseFolder(dest_).act(w);
                     hold.lock();
                   }}});
    QVERIFY(Current(2, "BIG.BIN"));
    F5(2);
    QTRY_VERIFY(first.AllDone());
    Driver second({ChooseFolder(dest_)});
    QVERIFY(Current(1, "ONE.BIN"));
    F5(1);
    QTRY_VERIFY(second.AllDone());
    QCOMPARE(form_->Copies()->Waiting(), 1);
    QVERIFY(form_->Copies()->Running()->findChild<QLabel*>("copyWaiting")->isVisibleTo(form_->Copies()->Running()));
    QVERIFY(!fs::exists(dest_ / "ONE.BIN"));
    hold.unlock();
    QVERIFY(CopiesEnded(second));
    QCOMPARE(ReadAll(dest_ / "BIG.BIN"), Mtype("5242880", "::/BIG.BIN"));
    QCOMPARE(ReadAll(dest_ / "ONE.BIN"), Mtype("1048576", "::/ONE.BIN"));
  }

  // Closing the window during a copy asks first: going on keeps the window
  // and the copy; stopping cancels the copy, leaves no partial file, and
  // drops the copies that wait.
  void closingDuringACopyAsksAndCancelsCleanly() {
    Select(2, 1);  // D:
    Select(1, 0);  // C:
    QVERIFY(Panel2.Partition != nullptr && Panel2.Partition->Reader != nullptr);  // D:'s reader
    std::unique_lock<std::recursive_mutex> hold(Panel2.Partition->Reader->Mutex(), std::defer_lock);
    Driver start({{[](QWidget* w) { return Named(w, "copyFolderDialog"); },
                   [&](QWidget* w) {
                     ChooseFolder(dest_).act(w);
                     hold.lock();
                   }},
                  ChooseFolder(dest_)});
    QVERIFY(Current(2, "BIG.BIN"));
    F5(2);
    QVERIFY(Current(1, "ONE.BIN"));
    F5(1);
    QTRY_VERIFY(start.AllDone());
    QCOMPARE(form_->Copies()->Waiting(), 1);

    auto answer = [](const QString& caption) {
      return Driver::Step{[](QWidget* w) { return Named(w, "closeDuringCopy"); },
                          [caption](QWidget* w) {
                            for (QAbstractButton* b : static_cast<QMessageBox*>(w)->buttons())
                              if (b->text() == caption) b->click();
                          }};
    };
    {
      Driver keep({answer(QStringLiteral("Продолжить копирование"))});
      QVERIFY(!form_->close());
      QVERIFY(keep.AllDone());
      QVERIFY(form_->isVisible());
      QVERIFY(form_->Copies()->Busy());
    }
    Driver stop({{answer(QStringLiteral("Прервать и закрыть")).ready, [&](QWidget* w) {
                    hold.unlock();  // the copy may go on to see the cancel
                    answer(QStringLiteral("Прервать и закрыть")).act(w);
                  }}});
    QVERIFY(form_->close());
    QVERIFY(stop.AllDone());
    QVERIFY(!form_->isVisible());
    QVERIFY(!form_->Copies()->Busy());
    QTest::qWait(50);  // nothing starts after the close
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dest_)) left.push_back(e.path().filename().string());
    QVERIFY2(left.empty(), left.empty() ? "" : left.front().c_str());
  }

  // F5 on an exFAT folder, the volume under type 0x0C (made and filled
  // through exfat-fuse by make-exfat-disk): the copy equals the mount's tree.
  void anExfatFolderCopiesOutAsTheMountShowsIt() {
    const fs::path made = dest_.string() + "-exfat";
    fs::remove_all(made);
    fs::create_directories(made);
    const std::string disk = (made / "disk.img").string();
    const int status = testsupport::RunProgram({QM_SOURCE_DIR "/tests/exfat/make-exfat-disk", disk, "512", "mbr0c"}).status;
    struct Cleanup {
      fs::path dir;
      ~Cleanup() { fs::remove_all(dir); }
    } cleanup{made};
    if (status == 77) QSKIP("this machine cannot mount exFAT through FUSE on a loop device");
    QCOMPARE(status, 0);
    // The window again, over the copy disk and the exFAT disk after it.
    form_.reset();
    ResetPanels();
    ResetDriveTable();
    std::string error;
    images_ = platform::ImagePlatform::Open({{(kDisks / "disk512.img").string(), 512}, {disk, 512}}, &error);
    QVERIFY2(images_ != nullptr, error.c_str());
    platform::Install(images_.get());
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QComboBox* selector = form_->CBDiskName;
    const int last = selector->count() - 1;
    QVERIFY(last >= 0);
    Select(1, last);  // the exFAT partition, the last drive
    QVERIFY(Current(1, QStringLiteral("Документы")));
    Driver driver({ChooseFolder(dest_)});
    F5(1);
    QVERIFY(CopiesEnded(driver));  // the copy runs behind the window
    const fs::path mount = fs::path(disk + ".tree") / "Документы";
    std::vector<std::string> ours, theirs;
    for (const auto& e : fs::recursive_directory_iterator(dest_ / "Документы")) {
      ours.push_back(fs::relative(e.path(), dest_ / "Документы").string());
      const fs::path other = mount / ours.back();
      QVERIFY2(fs::exists(other), ours.back().c_str());
      if (!e.is_regular_file()) continue;
      QVERIFY2(ReadAll(e.path()) == ReadAll(other), ours.back().c_str());
      QCOMPARE(fs::last_write_time(e.path()), fs::last_write_time(other));
    }
    for (const auto& e : fs::recursive_directory_iterator(mount)) theirs.push_back(fs::relative(e.path(), mount).string());
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    QVERIFY(ours == theirs);
    QVERIFY(!theirs.empty());
  }

  void anExistingFileAsksOverwriteSkipOrCancel() {
    Select(1, 0);
    QVERIFY(Current(1, "ONE.BIN"));
    const std::string theirs = Mtype("1048576", "::/ONE.BIN");
    struct Case {
      QString answer;
      std::string content;
    };
    for (const Case& c : {Case{CopyProgressDialog::SkipCaption(), "old"},
                          Case{CopyProgressDialog::CancelCaption(), "old"},
                          Case{CopyProgressDialog::OverwriteCaption(), theirs}}) {
      std::ofstream(dest_ / "ONE.BIN", std::ios::trunc) << "old";
      Driver driver({ChooseFolder(dest_), Answer(c.answer)});
      F5(1);
      QVERIFY2(CopiesEnded(driver), qPrintable(c.answer));
      QVERIFY2(ReadAll(dest_ / "ONE.BIN") == c.content, qPrintable(c.answer));
    }
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  CopyWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "CopyWindowTest.moc"
