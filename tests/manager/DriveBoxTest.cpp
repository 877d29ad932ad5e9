// The drive selectors' open lists tell the drives apart: each line names the
// drive's file system, size and GPT name (or, on MBR disks, the volume's
// label once it is open) beside the letter, while the closed box shows the
// letter alone. Over images made by sgdisk, sfdisk, mkfs.fat and mtools.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QtTest>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "manager/Application.h"
#include "manager/Manager.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "containers/ImagePlatform.h"
#include "tests/support/Child.h"

namespace fs = std::filesystem;

namespace {

bool Run(const std::vector<std::string>& argv, std::string* why) {
  const testsupport::ChildResult r = testsupport::RunProgram(argv);
  if (r.status == 0) return true;
  *why = argv.front() + " failed: " + r.err;
  return false;
}

}  // namespace

class DriveBoxTest : public QObject {
  Q_OBJECT

  fs::path dir_;
  std::string gpt_, mbr_;
  std::string skip_;
  std::unique_ptr<platform::ImagePlatform> images_;
  std::unique_ptr<TForm1> form_;

  void Open(const std::string& image) {
    std::string error;
    images_ = platform::ImagePlatform::Open({{image, 512}}, &error);
    QVERIFY2(images_ != nullptr, error.c_str());
    platform::Install(images_.get());
    ResetDriveTable();
    ResetPanels();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }

  QStringList Lines(int selector) {
    QStringList lines;
    QComboBox* c = selector == 1 ? form_->CBDiskName : form_->CBDiskName2;
    for (int i = 0; i < c->count(); ++i) lines << form_->DriveEntryText(selector, i);
    return lines;
  }

 private slots:
  void initTestCase() {
    for (const char* tool : {"sgdisk", "sfdisk", "mkfs.fat", "mmd"})
      if (testsupport::RunProgram({"sh", "-c", std::string("command -v ") + tool}).status != 0) skip_ = tool;
    if (!skip_.empty()) return;
    dir_ = fs::path(QM_BINARY_DIR) / ("drive-box-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string why;
    // An EFI system partition and two data partitions, told apart by name only.
    gpt_ = (dir_ / "gpt.img").string();
    QVERIFY2(Run({"truncate", "-s", "64M", gpt_}, &why), why.c_str());
    QVERIFY2(Run({"sgdisk", "-n1:2048:+16M", "-t1:ef00", "-c1:EFI system partition", "-n2:0:+16M", "-t2:0700",
                  "-c2:Система", "-n3:0:+16M", "-t3:0700", "-c3:Данные", gpt_},
                 &why),
             why.c_str());
    const char* serials[] = {"E5F10001", "D0D00002", "D0D00003"};
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t start = 2048 + static_cast<std::uint64_t>(i) * 32768;
      QVERIFY2(Run({"mkfs.fat", "-F", "16", "-i", serials[i], "--offset", std::to_string(start), gpt_, "16384"}, &why),
               why.c_str());
      // A folder in each, so that its root lists.
      QVERIFY2(Run({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", gpt_ + "@@" + std::to_string(start * 512), "::/DIR"},
                   &why),
               why.c_str());
    }
    // An MBR disk whose FAT volume carries a label.
    mbr_ = (dir_ / "mbr.img").string();
    QVERIFY2(Run({"truncate", "-s", "24M", mbr_}, &why), why.c_str());
    QVERIFY2(Run({"sh", "-c", "printf 'label: dos\\nstart=2048, size=40960, type=6, bootable\\n' | sfdisk --quiet " + mbr_},
                 &why),
             why.c_str());
    QVERIFY2(Run({"mkfs.fat", "-F", "16", "-i", "ABCD0001", "-n", "ARCHIVE", "--offset", "2048", mbr_, "20480"}, &why),
             why.c_str());
    QVERIFY2(Run({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", mbr_ + "@@1048576", "::/DIR"}, &why), why.c_str());
  }

  void cleanup() {
    form_.reset();
    Form1 = nullptr;
    ResetPanels();
    ResetDriveTable();
    platform::Install(nullptr);
    images_.reset();
  }

  void cleanupTestCase() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Each line of the open list names the drive's file system, size and GPT
  // name, in both selectors; the closed box shows the letter.
  void gptNamesTellTheDrivesApart() {
    if (!skip_.empty()) QSKIP(qPrintable("missing tool " + QString::fromStdString(skip_)));
    Open(gpt_);
    const QStringList expected{"C:  FAT, 16 МБ, «EFI system partition»", "D:  FAT, 16 МБ, «Система»",
                               "E:  FAT, 16 МБ, «Данные»"};
    QCOMPARE(Lines(1), expected);
    QCOMPARE(Lines(2), expected);
    QCOMPARE(form_->CBDiskName->currentText(), QString("C:"));
    QCOMPARE(form_->CBDiskName->itemText(2), QString("E:"));
    // Picked from the list, the entry is its letter as before.
    form_->CBDiskName->setCurrentIndex(2);
    emit form_->CBDiskName->activated(2);
    QCOMPARE(form_->CBDiskName->currentText(), QString("E:"));
    QCOMPARE(form_->Edit1->text(), QString("E:\\"));
    QCOMPARE(Panel1.Partition->Letter, 'E');
  }

  // The open list is wide enough for its widest line.
  void theOpenListShowsWholeLines() {
    if (!skip_.empty()) QSKIP(qPrintable("missing tool " + QString::fromStdString(skip_)));
    Open(gpt_);
    QComboBox* box = form_->CBDiskName2;
    box->showPopup();
    QTRY_VERIFY(box->view()->isVisible());
    const QFontMetrics metrics(box->view()->font());
    for (const QString& line : Lines(2))
      QVERIFY2(box->view()->viewport()->width() >= metrics.horizontalAdvance(line), qPrintable(line));
    box->hidePopup();
  }

  // On an MBR disk the name is the volume's label, read from its root
  // directory once the volume is open (the left panel has listed it).
  void mbrVolumeLabel() {
    if (!skip_.empty()) QSKIP(qPrintable("missing tool " + QString::fromStdString(skip_)));
    Open(mbr_);
    QCOMPARE(Lines(1), QStringList{"C:  FAT, 20 МБ, «ARCHIVE»"});
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  InstallStderrSink();
  DriveBoxTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "DriveBoxTest.moc"
