// A long session of the window (Qt Test, offscreen): thousands of drive
// changes and directory changes in both panels over the sample disk, copies
// of it with a damaged NTFS volume (which never mounts) and a damaged FAT,
// a disk whose 4,200 boot sectors lie past its end and a disk with an EBR
// chain of 65,536 links. After a warm-up the process must hold its memory
// (resident size) and its open descriptors, however long it runs.
#include <QComboBox>
#include <QListWidget>
#include <QThread>
#include <QtTest>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "manager/Application.h"
#include "manager/Manager.h"
#include "manager/TextMode.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "readers/Readers.h"
#include "containers/ImagePlatform.h"
#include "tests/support/HostileTables.h"

namespace {

constexpr int kWarmUp = 300;     // iterations before the first measure
constexpr int kSession = 3000;   // iterations between the two measures
// What a session may gain in resident memory after the warm-up: the
// allocator's pools settling, far below one listing kept per change.
constexpr long kMaxRssGrowthKb = 2048;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The wakeup descriptor of a thread's event loop.
const QString kEventFd = QStringLiteral("anon_inode:[eventfd]");

// What the open descriptors name, the listing's own left out.
QStringList OpenDescriptors() {
  QStringList names;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    names << QString("%1 %2").arg(e->d_name, n > 0 ? QString::fromLocal8Bit(target, n) : QString());
  }
  ::closedir(d);
  names.sort();
  return names;
}

// Patches bytes of a file in place (test images only).
bool Patch(const std::string& file, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::vector<std::uint8_t> Scramble(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed;
  for (std::uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

}  // namespace

class LongSessionTest : public QObject {
  Q_OBJECT

 private:
  std::string dir_;
  std::vector<std::string> images_;
  std::unique_ptr<platform::ImagePlatform> platform_;
  std::unique_ptr<TForm1> form_;
  long boxes_ = 0;

  QListWidget* List(int n) const { return n == 1 ? form_->LBFileList : form_->LBFileList2; }
  QComboBox* Selector(int n) const { return n == 1 ? form_->CBDiskName : form_->CBDiskName2; }
  Panel& PanelOf(int n) const { return n == 1 ? Panel1 : Panel2; }

  QStringList Directories(int n) const {
    QStringList dirs;
    for (int i = 0; i < List(n)->count(); ++i) {
      const QString t = List(n)->item(i)->text();
      if (!t.startsWith('[')) continue;
      const QString name = t.mid(1, t.indexOf(']') - 1).trimmed();
      if (name != "." && name != "..") dirs << name;
    }
    return dirs;
  }
  // Double-clicks the directory line of name.
  bool Enter(int n, const QString& name) {
    for (int i = 0; i < List(n)->count(); ++i) {
      if (!List(n)->item(i)->text().startsWith("[" + name + " ")) continue;
      List(n)->setCurrentRow(i);
      emit List(n)->itemDoubleClicked(List(n)->item(i));
      return true;
    }
    return false;
  }

  // One step of the session: a drive change in one panel, then into one of
  // the root's directories and one below it, and back up. Each action ends
  // in the message loop, as a user's does (the list boxes lay their lines
  // out there, from queued calls).
  void Step(int i) {
    StepActions(i);
    QCoreApplication::processEvents();
  }
  void StepActions(int i) {
    const int n = 1 + i % 2;
    const int entries = Selector(n)->count();
    const int entry = (i * 7 + i / 5) % entries;
    Selector(n)->setCurrentIndex(entry);
    emit Selector(n)->activated(entry);
    QCoreApplication::processEvents();
    const QStringList dirs = Directories(n);
    if (dirs.isEmpty()) return;
    if (!Enter(n, dirs[(i / 2) % dirs.size()])) return;
    QCoreApplication::processEvents();
    const QStringList below = Directories(n);
    if (!below.isEmpty() && Enter(n, below[i % below.size()])) {
      QCoreApplication::processEvents();
      Enter(n, "..");
      QCoreApplication::processEvents();
    }
    Enter(n, "..");
  }

  std::string Copy(const std::string& from, const std::string& name) {
    const std::string to = dir_ + "/" + name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }

 private slots:
  void initTestCase() {
    const std::string sample = QM_SAMPLE_DISK;
    if (!std::filesystem::exists(sample)) QSKIP("the sample disk is missing (scripts/sample-disk)");
    dir_ = std::string(QM_BINARY_DIR) + "/long-session";
    std::filesystem::create_directories(dir_);

    // Where the sample's volumes lie, as the drive table reads them.
    std::string error;
    auto probe = platform::ImagePlatform::Open({{sample, 512}}, &error);
    QVERIFY2(probe != nullptr, error.c_str());
    platform::Install(probe.get());
    ResetDriveTable();
    ScanDriveTable();
    std::uint64_t ntfs = 0, fat = 0;
    for (const PartInfo* p = DiskTable[0] != nullptr ? DiskTable[0]->Partitions : nullptr; p != nullptr; p = p->Next) {
      const std::string reader = ReaderName(p->ReaderRow);
      if (reader == "NTFS" && ntfs == 0) ntfs = p->Range.offset;
      if (reader == "FAT" && fat == 0) fat = p->Range.offset;
    }
    ResetDriveTable();
    platform::Install(nullptr);
    probe.reset();
    QVERIFY(ntfs != 0 && fat != 0);

    // The NTFS volume with its MFT's first records scrambled: the boot
    // sector and the serial stay, the mount fails.
    const std::string badNtfs = Copy(sample, "damaged-ntfs.img");
    std::ifstream in(sample, std::ios::binary);
    std::vector<std::uint8_t> boot(512);
    in.seekg(static_cast<std::streamoff>(ntfs));
    in.read(reinterpret_cast<char*>(boot.data()), 512);
    std::uint64_t cluster = (boot[11] | boot[12] << 8) * std::uint64_t{boot[13]};
    std::uint64_t mftLcn = 0;
    for (int i = 7; i >= 0; --i) mftLcn = mftLcn << 8 | boot[48 + i];
    QVERIFY(Patch(badNtfs, ntfs + mftLcn * cluster + 64, Scramble(4 * 1024, 7)));
    // The first FAT volume with its FAT scrambled past its first two entries.
    const std::string badFat = Copy(sample, "damaged-fat.img");
    std::uint8_t reservedField[2] = {};
    in.seekg(static_cast<std::streamoff>(fat + 14));
    in.read(reinterpret_cast<char*>(reservedField), 2);
    const std::uint64_t reserved = reservedField[0] | reservedField[1] << 8;  // BPB_RsvdSecCnt
    QVERIFY(Patch(badFat, fat + reserved * 512 + 4, Scramble(8 * 1024, 11)));

    const std::string storm = dir_ + "/boot-sectors-past-the-end.img";
    QVERIFY(hostile::WriteDiskFile(storm, hostile::EbrChainDisk(1400, hostile::DataEntries::kPastTheEnd)));
    const std::string chain = dir_ + "/chain-65536.img";
    QVERIFY(hostile::WriteDiskFile(chain, hostile::EbrChainDisk(65536, hostile::DataEntries::kInsideTheChain)));
    images_ = {sample, badNtfs, badFat, storm, chain};

    std::vector<platform::ImageSpec> specs;
    for (const std::string& p : images_) specs.push_back({p, 512});
    const auto start = std::chrono::steady_clock::now();
    platform_ = platform::ImagePlatform::Open(specs, &error);
    QVERIFY2(platform_ != nullptr, error.c_str());
    platform::Install(platform_.get());
    // The boxes are counted, not shown: no one is there to close them.
    platform::SetMessageSink([this](const std::string&, const std::string&) { ++boxes_; });
    ResetDriveTable();
    ResetPanels();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    const double startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    qInfo("start over %zu images: %.3f s, %ld boxes, %d drives", images_.size(), startSeconds, boxes_,
          Selector(1)->count());
    // The storm disk's partitions past its end are none: no box.
    QCOMPARE(boxes_, 0L);
    QCOMPARE(Selector(1)->count(), 15);
  }

  void cleanupTestCase() {
    form_.reset();
    Form1 = nullptr;
    ResetPanels();
    ResetDriveTable();
    platform::SetMessageSink(nullptr);
    platform::Install(nullptr);
    platform_.reset();
    std::error_code ec;
    for (std::size_t i = 1; i < images_.size(); ++i) std::filesystem::remove(images_[i], ec);
  }

  void holdsMemoryAndDescriptors() {
    for (int i = 0; i < kWarmUp; ++i) Step(i);
    const long rss0 = ResidentKb();
    const QStringList fds0 = OpenDescriptors();
    const long boxes0 = boxes_;
    const auto start = std::chrono::steady_clock::now();
    for (int i = kWarmUp; i < kWarmUp + kSession; ++i) Step(i);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rss1 = ResidentKb();
    const QStringList fds1 = OpenDescriptors();
    qInfo("%d steps in %.2f s; resident %ld kB after the warm-up, %ld kB after the session (%+ld kB); "
          "descriptors %lld, %lld; boxes during the session %ld",
          kSession, seconds, rss0, rss1, rss1 - rss0, static_cast<long long>(fds0.size()),
          static_cast<long long>(fds1.size()), boxes_ - boxes0);
    // Qt paints with a pool of worker threads that it starts as it needs
    // them (at most one a core), each with the wakeup descriptor of its event
    // loop; every other descriptor must be the one there was.
    QStringList own0 = fds0, own1 = fds1;
    own0.removeIf([](const QString& fd) { return fd.endsWith(kEventFd); });
    own1.removeIf([](const QString& fd) { return fd.endsWith(kEventFd); });
    QVERIFY2(own1 == own0, qPrintable("before:\n" + own0.join('\n') + "\nafter:\n" + own1.join('\n')));
    QVERIFY(fds1.size() - own1.size() <= fds0.size() - own0.size() + QThread::idealThreadCount());
    // Freed memory waits in the address sanitizer's quarantine, so the
    // resident size means nothing there; its leak check looks at the end.
    if (!UnderAddressSanitizer()) QVERIFY2(rss1 - rss0 <= kMaxRssGrowthKb, qPrintable(QString::number(rss1 - rss0)));
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  LongSessionTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "LongSessionTest.moc"
