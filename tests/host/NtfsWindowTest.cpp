// The window over the sample disk with NTFS listed through libntfs-3g: the
// NTFS partition in either panel, beside a FAT partition in the other, and a
// walk into an NTFS directory and back.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "panels/Refresh.h"
#include "manager/Application.h"
#include "manager/Manager.h"
#include "panels/Panel.h"
#include "containers/ImagePlatform.h"
#include "tests/host/NtfsFixture.h"

// One window and one installed disk image serve every test, so each test picks its own drives
// first and relies on nothing that another left in the panels. The widgets are driven through
// their signals, and the results are read back from the list lines and from Panel1 and Panel2.
class NtfsWindowTest : public QObject {
  Q_OBJECT

 private:
  // Members are destroyed in reverse order: the window, then the platform it reads through, and
  // the folder with the image last.
  ntfsfix::TempDir dir_;
  std::string sample_;
  std::unique_ptr<platform::ImagePlatform> images_;
  std::unique_ptr<TForm1> form_;

  QListWidget* List(int n) const { return n == 1 ? form_->LBFileList : form_->LBFileList2; }
  QComboBox* Selector(int n) const { return n == 1 ? form_->CBDiskName : form_->CBDiskName2; }

  QStringList Lines(int n) const {
    QStringList lines;
    for (int i = 0; i < List(n)->count(); ++i) lines << List(n)->item(i)->text();
    return lines;
  }
  // A caller ends start with a space to match a whole name: "[. " does not match the line of "..",
  // which begins "[.. ".
  bool HasLineStarting(int n, const QString& start) const {
    for (const QString& l : Lines(n))
      if (l.startsWith(start)) return true;
    return false;
  }
  // Picks the selector entry "X:" as a user would.
  bool Choose(int n, const QString& drive) {
    int i = Selector(n)->findText(drive);
    if (i < 0) return false;
    // setCurrentIndex does not emit activated, which Qt keeps for a user's choice, so the signal
    // is emitted by hand.
    Selector(n)->setCurrentIndex(i);
    emit Selector(n)->activated(i);
    return true;
  }
  // Double-clicks the line of a directory named name.
  bool Enter(int n, const QString& name) {
    for (int i = 0; i < List(n)->count(); ++i) {
      if (!List(n)->item(i)->text().startsWith("[" + name + " ")) continue;
      List(n)->setCurrentRow(i);
      // Entering a directory refills this list, so the loop returns at once and does not touch its
      // items again.
      emit List(n)->itemDoubleClicked(List(n)->item(i));
      return true;
    }
    return false;
  }

 private slots:
  void initTestCase() {
    sample_ = dir_ / "sample-disk.img";
    if (!ntfsfix::Runs({std::string(QM_SOURCE_DIR) + "/scripts/sample-disk", sample_}))
      QSKIP("the sample disk could not be made (scripts/sample-disk)");
    std::string error;
    images_ = platform::ImagePlatform::Open({{sample_, 512}}, &error);
    QVERIFY2(images_ != nullptr, error.c_str());
    // The platform is installed and the old tables are dropped before the window is built. Install
    // gets a plain pointer; images_ keeps the ownership.
    platform::Install(images_.get());
    InstallStderrSink();
    ResetDriveTable();
    ResetPanels();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }

  void cleanupTestCase() {
    // The reverse of the setup: the window goes first, and the platform is uninstalled before
    // images_ frees it, so no pointer to a dead object stays installed.
    form_.reset();
    Form1 = nullptr;
    ResetPanels();
    ResetDriveTable();
    platform::Install(nullptr);
    images_.reset();
  }

  void ntfsBesideFat_data() {
    QTest::addColumn<int>("ntfsPanel");
    QTest::newRow("NTFS left, FAT right") << 1;
    QTest::newRow("NTFS right, FAT left") << 2;
  }

  void ntfsBesideFat() {
    QFETCH(int, ntfsPanel);
    // The other panel: 3 - 1 = 2 and 3 - 2 = 1.
    const int fatPanel = 3 - ntfsPanel;
    QVERIFY(Choose(ntfsPanel, "G:"));
    QVERIFY(Choose(fatPanel, "C:"));
    // The NTFS root: its files through libntfs-3g, no "." or "..", no $ files.
    QVERIFY2(HasLineStarting(ntfsPanel, "README.TXT "), qPrintable(Lines(ntfsPanel).join('\n')));
    QVERIFY(HasLineStarting(ntfsPanel, QString::fromUtf8("Документ.txt ")));
    QVERIFY(!HasLineStarting(ntfsPanel, "[. "));
    QVERIFY(!HasLineStarting(ntfsPanel, "$"));
    // The FAT root beside it, from the raw reader.
    QVERIFY2(HasLineStarting(fatPanel, "README.TXT "), qPrintable(Lines(fatPanel).join('\n')));
    QVERIFY(HasLineStarting(fatPanel, "[DOCS "));
    QCOMPARE((ntfsPanel == 1 ? Panel1 : Panel2).Path, std::string("\\"));
  }

  void intoAnNtfsDirectoryAndBack() {
    QVERIFY(Choose(2, "G:"));
    if (!Enter(2, "Folder")) QSKIP("the sample's NTFS volume has no directories (made without FUSE)");
    QCOMPARE(Panel2.Path, std::string("\\Folder\\"));
    QCOMPARE(form_->Edit2->text(), QString("G:\\Folder\\"));
    // The size is tested first, so that a short listing fails here and is not indexed past its
    // end.
    QVERIFY2(Lines(2).size() >= 2 && Lines(2)[0].startsWith("[. ") && Lines(2)[1].startsWith("[.. "),
             qPrintable(Lines(2).join('\n')));
    QVERIFY(HasLineStarting(2, "note.txt "));
    QVERIFY(Enter(2, ".."));
    QCOMPARE(Panel2.Path, std::string("\\"));
    QVERIFY(HasLineStarting(2, "README.TXT "));
  }
};

// The class is defined in a .cpp file, so the moc output has to be included below it.
QTEST_MAIN(NtfsWindowTest)
#include "NtfsWindowTest.moc"
