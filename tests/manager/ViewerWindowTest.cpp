// The file viewer over a FAT32 disk made by real tools: F3 opens a window
// per file whose text and hex views hold the file's bytes as mtype gives
// them; a file of 4 GiB opens and moves after a few reads of its disk; a
// chain cut short shows its good part and says where it ends; Esc and F3
// close a viewer, and the main window closes them all.
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

#include <memory>
#include <numeric>

#include "manager/Application.h"
#include "manager/Manager.h"
#include "manager/PanelKeys.h"
#include "manager/Viewer.h"
#include "panels/FreeCount.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "platform/FakePlatform.h"
#include "platform/SectorDevice.h"
#include "tests/manager/WindowDriver.h"

using windowtest::List;
using windowtest::Row;

namespace {

constexpr std::uint64_t kPartitionByte = 2048 * 512;
constexpr std::uint32_t kSerial = 0x2468ACE0;
constexpr std::uint64_t kClusterBytes = 32768;
constexpr std::uint64_t kBigSize = 4294967295u;

// The file as mtype prints it.
QByteArray Mtype(const QString& name) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("MTOOLS_SKIP_CHECK", "1");
  p.setProcessEnvironment(env);
  p.start("mtype", {"-i", QString(QM_VIEWER_DISK "@@%1").arg(kPartitionByte), "::/" + name});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) qWarning("mtype failed: %s", p.readAllStandardError().constData());
  return p.readAllStandardOutput();
}

// The bytes of hex lines: the two-digit fields between the offset and the
// characters.
QByteArray HexBytes(const QStringList& lines) {
  QByteArray bytes;
  for (const QString& line : lines) {
    const int digits = static_cast<int>(line.indexOf(' '));
    for (const QString& field : line.mid(digits + 2, 49).split(' ', Qt::SkipEmptyParts))
      bytes.append(static_cast<char>(field.toInt(nullptr, 16)));
  }
  return bytes;
}

}  // namespace

class ViewerWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<platform::FakeSession> session_;
  std::unique_ptr<TForm1> form_;

  platform::FakePlatform& fake() { return session_->fake; }

  // The window over a fake machine whose disk 0 and drive C: read the image
  // file, so that every read of the disk is in the fake's read log.
  void Start() {
    ResetDriveTable();
    ResetPanels();
    session_ = std::make_unique<platform::FakeSession>();
    std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(QM_VIEWER_DISK);
    QVERIFY2(source != nullptr, "the viewer disk is missing (made by ctest's fixture)");
    platform::FakeMedium disk;
    disk.source = source;
    fake().disks.push_back(disk);
    platform::FakeDrive c;
    c.medium.source = source;
    c.medium.base = kPartitionByte;
    c.medium.length = source->Size() - kPartitionByte;
    c.serial = kSerial;
    fake().drives['C'] = c;
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QVERIFY(Row(*form_, 1, "BIG.BIN") >= 0);
    // The window counts the free space in steps on its timer, each step a
    // FAT read; the tests count the viewer's reads, so the count ends first.
    QVERIFY(Panel1.Partition != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(FreeMbKnown(*Panel1.Partition), 60000);
  }

  // F3 on the named line of panel n; the viewer it opened, or null.
  ViewerWindow* View(int n, const QString& name) {
    const int before = static_cast<int>(form_->Viewers()->Windows().size());
    List(*form_, n)->setCurrentRow(Row(*form_, n, name));
    QTest::keyClick(List(*form_, n), Qt::Key_F3);
    const QList<ViewerWindow*> windows = form_->Viewers()->Windows();
    if (windows.size() != before + 1) return nullptr;
    ViewerWindow* v = windows.back();
    v->resize(1200, 700);  // lines of TEXT.TXT fit unbroken
    return v;
  }

  // Every line of the view from the start, one Down key at a time.
  QStringList AllLines(ViewerWindow* v) {
    QTest::keyClick(v, Qt::Key_Home);
    QStringList all = v->Lines();
    // Bound: one line per key, the file's lines at most.
    for (int guard = 0; guard < 100000; ++guard) {
      const std::uint64_t top = v->Logic().Top();
      QTest::keyClick(v, Qt::Key_Down);
      if (v->Logic().Top() == top) break;
      all << v->Lines().last();
    }
    return all;
  }

  std::size_t ReadsSince(std::size_t from, std::uint64_t* bytes) const {
    *bytes = 0;
    for (std::size_t i = from; i < session_->fake.reads.size(); ++i) {
      *bytes += session_->fake.reads[i].count;
    }
    return session_->fake.reads.size() - from;
  }

 private slots:
  void cleanup() {
    form_.reset();
    Form1 = nullptr;
    ResetPanels();
    ResetDriveTable();
    session_.reset();
  }

  void textAndHexHoldTheFilesBytes() {
    Start();
    const QByteArray bytes = Mtype("TEXT.TXT");
    QVERIFY(bytes.size() > 6000 && bytes.size() % 16 != 0 && !bytes.endsWith('\n'));
    ViewerWindow* v = View(1, "TEXT.TXT");
    QVERIFY(v != nullptr);
    QCOMPARE(v->windowTitle(), QString("C:\\TEXT.TXT"));
    QCOMPARE(v->ModeButton()->text(), QString("Шестнадцатеричный (F4)"));

    QCOMPARE(AllLines(v).join('\n'), QString::fromUtf8(bytes));

    QTest::keyClick(v, Qt::Key_F4);
    QCOMPARE(v->ModeButton()->text(), QString("Текст (F4)"));
    const QStringList hex = AllLines(v);
    QCOMPARE(hex.size(), (bytes.size() + 15) / 16);
    QCOMPARE(HexBytes(hex), bytes);
    // The last, short line: its offset, its bytes, blanks where the rest
    // would be, and its characters under those of the lines above.
    const int last = static_cast<int>(bytes.size() / 16 * 16);
    QString expected = QString("%1  ").arg(last, 8, 16, QLatin1Char('0')).toUpper();
    for (int i = 0; i < 16; ++i) {
      if (i == 8) expected += ' ';
      expected += i < bytes.size() - last ? QString("%1").arg(quint8(bytes[last + i]), 2, 16, QLatin1Char('0')).toUpper()
                                          : QString("  ");
      if (i < 15) expected += ' ';
    }
    expected += "  ";
    for (int i = last; i < bytes.size(); ++i)
      expected += bytes[i] >= 0x20 && bytes[i] < 0x7F ? QChar(bytes[i]) : QChar('.');
    QCOMPARE(hex.last(), expected);
    QCOMPARE(hex.first().size(), 8 + 2 + 48 + 2 + 16);
    QCOMPARE(hex.last().size(), 8 + 2 + 48 + 2 + bytes.size() - last);

    // The button switches back.
    QTest::mouseClick(v->ModeButton(), Qt::LeftButton);
    QCOMPARE(v->Logic().Mode(), ViewMode::kText);
    QVERIFY(session_->boxes.empty());
  }

  // 4 GiB on a raw FAT32 volume: the viewer opens, goes to the middle and to
  // the end, each after a few reads of a cluster or less.
  void bigFileReadsOnlyWhatIsShown() {
    Start();
    const std::size_t before = fake().reads.size();
    ViewerWindow* v = View(1, "BIG.BIN");
    QVERIFY(v != nullptr);
    std::uint64_t bytes = 0;
    QVERIFY(ReadsSince(before, &bytes) <= 2);
    QVERIFY(bytes <= 2 * kClusterBytes);
    QVERIFY(v->Lines().first().startsWith("BIG FILE START"));
    QVERIFY(v->Status().startsWith(QString("Байт 0 из %1").arg(kBigSize)));

    QTest::keyClick(v, Qt::Key_F4);
    std::size_t at = fake().reads.size();
    v->ScrollBar()->setSliderPosition(v->ScrollBar()->maximum() / 2);  // dragged to the middle
    QVERIFY(ReadsSince(at, &bytes) <= 2);
    QVERIFY(bytes <= kClusterBytes);
    const QStringList middle = v->Lines().filter(QRegularExpression("^80000000  "));
    QCOMPARE(middle.size(), 1);
    QVERIFY2(middle.first().startsWith("80000000  4D 49 44 44 4C 45"), qPrintable(middle.first()));
    QVERIFY(middle.first().endsWith("MIDDLE OF BIG..."));

    at = fake().reads.size();
    QTest::keyClick(v, Qt::Key_End);
    QVERIFY(ReadsSince(at, &bytes) <= 1);
    QVERIFY(bytes <= kClusterBytes);
    QVERIFY2(v->Lines().last().startsWith("FFFFFFF0  45 4E 44 20"), qPrintable(v->Lines().last()));
    QVERIFY(v->Lines().last().endsWith("END OF BIG FILE"));
    QCOMPARE(v->ScrollBar()->value(), v->ScrollBar()->maximum());

    // Back up a page and to the start: what was read is read again, no more.
    at = fake().reads.size();
    QTest::keyClick(v, Qt::Key_PageUp);
    QTest::keyClick(v, Qt::Key_Home);
    QVERIFY(ReadsSince(at, &bytes) <= 1);
    QVERIFY(v->Lines().first().startsWith("00000000  42 49 47"));
    QVERIFY(session_->boxes.empty());
  }

  void brokenChainShowsItsGoodPart() {
    Start();
    ViewerWindow* v = View(1, "BROKEN.BIN");
    QVERIFY(v != nullptr);
    QVERIFY2(v->Status().contains("файл читается только до байта 65536"), qPrintable(v->Status()));
    QTest::keyClick(v, Qt::Key_F4);
    QTest::keyClick(v, Qt::Key_End);
    QVERIFY(v->Lines().last().startsWith("0000FFF0  "));
    QByteArray good;
    for (int i = 65536 - 16 * static_cast<int>(v->Lines().size()); i < 65536; ++i) good.append(char(i % 251));
    QCOMPARE(HexBytes(v->Lines()), good);
    QVERIFY(session_->boxes.empty());
  }

  void viewersOpenAndClose() {
    Start();
    // A directory line opens nothing.
    QVERIFY(Row(*form_, 1, "DIR") >= 0);
    QVERIFY(View(1, "DIR") == nullptr);
    ViewerWindow* first = View(1, "TEXT.TXT");
    ViewerWindow* second = View(2, "BIG.BIN");
    ViewerWindow* third = View(2, "TEXT.TXT");
    QVERIFY(first && second && third);
    QCOMPARE(form_->Viewers()->Windows().size(), 3);
    QTest::keyClick(first, Qt::Key_Escape);
    QTRY_COMPARE(form_->Viewers()->Windows().size(), 2);
    QTest::keyClick(second, Qt::Key_F3);
    QTRY_COMPARE(form_->Viewers()->Windows().size(), 1);
    View(1, "BROKEN.BIN");
    QCOMPARE(form_->Viewers()->Windows().size(), 2);
    form_->close();
    QTRY_COMPARE(form_->Viewers()->Windows().size(), 0);
  }

  // The line menu of a file offers the view with its key; the view runs F3.
  void lineMenuViews() {
    Start();
    std::unique_ptr<QMenu> menu = form_->Input()->LineMenu(2, Row(*form_, 2, "TEXT.TXT"));
    QVERIFY(menu != nullptr);
    QAction* view = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == QString("Просмотр\tF3")) view = a;
    QVERIFY(view != nullptr);
    view->trigger();
    QCOMPARE(form_->Viewers()->Windows().size(), 1);
    QCOMPARE(form_->Viewers()->Windows().first()->windowTitle(), QString("C:\\TEXT.TXT"));
    menu = form_->Input()->LineMenu(2, Row(*form_, 2, "DIR"));
    QVERIFY(menu != nullptr);
    for (QAction* a : menu->actions()) QVERIFY(!a->text().startsWith("Просмотр"));
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  ViewerWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "ViewerWindowTest.moc"
