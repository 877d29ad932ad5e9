// The window's start over the machine's disks, as user 65534 through udisks2:
// run by host_udisks_test (HostUdisksTest.cpp) with the private bus, the
// host's view narrowed to one loop device (QM_LOOP), and QM_EXPECT telling
// what polkit answers: "granted" (the window starts on the disk, with no box
// and no notice) or "refused" (one box and the notice in place of the
// panels, both naming the device, why and what to do). Either way the
// window is on the screen before udisks2 is asked.
#include <QLabel>
#include <QWindow>
#include <QtTest/QtTest>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "manager/Backend.h"
#include "manager/Manager.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "platform/Platform.h"

class HostUdisksWindowCheck : public QObject {
  Q_OBJECT

 private slots:
  void startMessage() {
    const QString expect = QString::fromLocal8Bit(qgetenv("QM_EXPECT"));
    const QString loop = QString::fromLocal8Bit(qgetenv("QM_LOOP"));
    QVERIFY(expect == "granted" || expect == "refused");
    std::vector<std::string> boxes;
    bool boxOverTheWindow = true;  // every box came while the window was on the screen
    TForm1* shown = nullptr;
    platform::SetMessageSink([&](const std::string&, const std::string& text) {
      boxes.push_back(text);
      boxOverTheWindow = boxOverTheWindow && shown != nullptr && shown->windowHandle() != nullptr &&
                         shown->windowHandle()->isExposed();
    });
    std::string error;
    std::unique_ptr<platform::Platform> backend = MakeBackend(Options{}, &error);
    QVERIFY(backend != nullptr);
    platform::Install(backend.get());
    {
      TForm1 form;
      Form1 = &form;
      shown = &form;
      // udisks2 (and polkit's prompt) is asked only once the window is on
      // the screen.
      QVERIFY(form.ListingPending());
      QVERIFY(DiskTable[0] == nullptr);
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      QTRY_VERIFY_WITH_TIMEOUT(!form.ListingPending(), 60000);
      QVERIFY(boxOverTheWindow);
      // Never the placeholders of the form.
      for (QLabel* label : {form.Label11, form.Label12, form.Label13, form.Label14})
        QVERIFY2(!label->text().startsWith("Label"), qPrintable(label->text()));
      if (expect == "granted") {
        QVERIFY2(boxes.empty(), boxes.empty() ? "" : boxes.front().c_str());
        QVERIFY(!form.NoDiskNotice()->isVisible());
        QVERIFY(DiskTable[0] != nullptr);
        QVERIFY(DiskTable[1] == nullptr);
        const PartInfo* fat = DiskTable[0]->Partitions;
        QVERIFY(fat != nullptr && fat->Next != nullptr);
        QCOMPARE(QString(fat->FsName).trimmed(), QString("FAT"));
        QCOMPARE(fat->Serial, 0x1234ABCDu);
        QCOMPARE(QString(fat->Next->FsName).trimmed(), QString("NTFS"));
      } else {
        QCOMPARE(boxes.size(), std::size_t{1});
        const QString box = QString::fromStdString(boxes.front());
        const QString why = "Диск 0 (" + loop +
                            ") не читается: у пользователя нет права открыть устройство, а udisks2 не разрешил "
                            "доступ (org.freedesktop.UDisks2.Error.NotAuthorized";
        QVERIFY2(box.startsWith("# Error at CreateFile:  (5) Permission denied\n\n" + why), qPrintable(box));
        QVERIFY2(box.contains("группы disk") && box.contains("через udisks2"), qPrintable(box));
        // The refused disk keeps its place, without a handle.
        QVERIFY(DiskTable[0] != nullptr && DiskTable[0]->Handle == nullptr && DiskTable[0]->Partitions == nullptr);
        QVERIFY(DiskTable[1] == nullptr);
        QVERIFY(form.NoDiskNotice()->isVisible());
        const QString notice = form.NoDiskNotice()->text();
        QVERIFY2(notice.startsWith("Ни один диск не удалось прочитать.\n\n" + why), qPrintable(notice));
        // It stands over both panels.
        const QRect covered = form.NoDiskNotice()->geometry();
        QVERIFY(covered.contains(form.LBFileList->geometry()) && covered.contains(form.LBFileList2->geometry()));
      }
      Form1 = nullptr;
      shown = nullptr;
    }
    platform::SetMessageSink(nullptr);
    ResetPanels();
    ResetDriveTable();
    platform::Install(nullptr);
  }
};

QTEST_MAIN(HostUdisksWindowCheck)
#include "HostUdisksWindowCheck.moc"
