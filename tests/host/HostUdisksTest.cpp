// The machine's disks for a user who may not open them, through udisks2: a
// loop device of a disk with a FAT16 and an NTFS partition, seen by the real
// udisksd on a private system bus with polkit mocked (UdisksFixture.h), read
// by user 65534 with the host backend narrowed to that loop device. With
// polkit's grant the disk is read through the descriptor that udisks2 hands
// over; without it one box says which device, why and what to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs/NtfsLister.h"
#include "platform/SectorDevice.h"
#include "platform/UdisksOpener.h"
#include "tests/host/NtfsFixture.h"
#include "tests/host/UdisksFixture.h"
#include "tests/support/Child.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildOptions;
using testsupport::ChildResult;

constexpr std::uint64_t kFatStart = 2048;
constexpr std::uint64_t kFatSectors = 40960;
constexpr std::uint64_t kNtfsStart = kFatStart + kFatSectors;
constexpr std::uint64_t kNtfsSectors = 88064;
constexpr std::uint64_t kDiskBytes = (kNtfsStart + kNtfsSectors) * 512;
constexpr const char* kFatSerial = "1234ABCD";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The disk: an MBR with a FAT16 partition (type 0x0E) holding NOTE.TXT and
// an NTFS partition (type 7) holding Readme.txt, made with sfdisk, mkfs.fat,
// mtools and the ntfs-3g tools.
bool MakeDisk(const ntfsfix::TempDir& dir, std::string* why) {
  const std::string disk = dir / "disk.img";
  const std::string note = dir / "note.txt";
  std::ofstream(note) << "through the descriptor\n";
  {
    std::ofstream grow(disk, std::ios::binary);
    grow.seekp(static_cast<std::streamoff>(kDiskBytes - 1));
    grow.put('\0');
  }
  const std::string table = "label: dos\nstart=" + std::to_string(kFatStart) + ", size=" + std::to_string(kFatSectors) +
                            ", type=e\nstart=" + std::to_string(kNtfsStart) + ", size=" + std::to_string(kNtfsSectors) +
                            ", type=7\n";
  const std::string ntfs = dir / "ntfs.part";
  const std::string fat = dir / "fat.part";
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);  // mtools checks a FAT32 of few clusters as if it were a floppy
  const bool made = ntfsfix::Runs({"sfdisk", "-q", disk}, table) &&
                    ntfsfix::Runs({"mkfs.fat", "-C", "-F", "16", "-i", kFatSerial, "-h", std::to_string(kFatStart), fat,
                                   std::to_string(kFatSectors / 2)}) &&
                    ntfsfix::Runs({"mcopy", "-i", fat, note, "::NOTE.TXT"}) &&
                    ntfsfix::Runs({"dd", "if=" + fat, "of=" + disk, "bs=512", "seek=" + std::to_string(kFatStart),
                                   "conv=notrunc", "status=none"}) &&
                    ntfsfix::MakeVolume(ntfs, kNtfsSectors * 512) && ntfsfix::Copy(ntfs, note, "/Readme.txt") &&
                    ntfsfix::Runs({"dd", "if=" + ntfs, "of=" + disk, "bs=512", "seek=" + std::to_string(kNtfsStart),
                                   "conv=notrunc", "status=none"});
  if (!made) *why = "the test disk could not be made (sfdisk, mkfs.fat, mtools, ntfs-3g)";
  return made;
}

// A copy of a program of the build that user 65534 may run.
std::string RunnableCopy(const std::string& program, const std::string& folder) {
  const std::string copy = folder + "/" + fs::path(program).filename().string();
  std::error_code ec;
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::string();
  ::chmod(copy.c_str(), 0755);
  return copy;
}

class HostUdisksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ntfsfix::TempDir;
    ::chmod(dir_->Path().c_str(), 0755);
    std::string why;
    if (!ntfsfix::HaveTools() || testsupport::FindTool("mcopy").empty() || testsupport::FindTool("sfdisk").empty()) {
      skip_ = "the tools that make the test disk are missing";
      return;
    }
    if (!MakeDisk(*dir_, &why)) {
      skip_ = why;
      return;
    }
    udisks_ = new udisksfix::PrivateUdisks;
    if (!udisks_->Start(*dir_ / "disk.img", &why)) skip_ = why;
  }
  static void TearDownTestSuite() {
    delete udisks_;
    udisks_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The environment of a program under test: the private bus, the host's
  // view narrowed to the loop device.
  static ChildOptions AsUser() {
    ChildOptions o;
    o.unprivileged = true;
    o.seconds = 120;
    o.env = {udisks_->BusVariable(), "QUILLMOOR_TEST_ONLY_DISKS=" + udisks_->LoopName(), "LANG=C.UTF-8"};
    return o;
  }

  // The drive table of the image file read directly, with every drive letter
  // replaced by '-': the loop device has no mounted drives.
  // The drive table of the same disk given as an image: the loop disk's
  // partitions are read from its bytes, so they get the same letters.
  static std::string ExpectedTable() {
    return testsupport::RunProgram({QM_QUILLMOOR, "--list", *dir_ / "disk.img"}).out;
  }

  static ntfsfix::TempDir* dir_;
  static udisksfix::PrivateUdisks* udisks_;
  static std::string skip_;
};

ntfsfix::TempDir* HostUdisksTest::dir_ = nullptr;
udisksfix::PrivateUdisks* HostUdisksTest::udisks_ = nullptr;
std::string HostUdisksTest::skip_;

TEST_F(HostUdisksTest, ListReadsTheLoopDiskThroughUdisksOnlyWithTheGrant) {
  const std::string quillmoor = RunnableCopy(QM_QUILLMOOR, udisks_->Folder());
  ASSERT_FALSE(quillmoor.empty());
  const std::string expected = ExpectedTable();
  ASSERT_NE(expected.find("\t14\t2048\t40960\t20\t" + std::string(kFatSerial) + "\tFAT  \t"), std::string::npos)
      << expected;
  ASSERT_NE(expected.find("\t7\t43008\t88064\t"), std::string::npos) << expected;

  struct Row {
    const char* name;
    bool grant;
    int status;
    bool table;       // the disk's partitions are listed
    const char* why;  // what the box says of udisks2; "" for no box
  } rows[] = {
      {"granted", true, 0, true, ""},
      {"refused", false, 1, false, ", and udisks2 did not allow it (org.freedesktop.UDisks2.Error.NotAuthorized"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.grant ? udisks_->AllowOpen() : udisks_->Allow({}));
    // The user may not open the device itself.
    ChildResult direct = testsupport::RunProgram({"dd", "if=" + udisks_->Loop(), "of=/dev/null", "count=1"}, AsUser());
    if (direct.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << direct.how;
    ASSERT_FALSE(direct.Ok()) << "user 65534 may read " << udisks_->Loop();

    ChildResult r = testsupport::RunProgram({quillmoor, "--list"}, AsUser());
    EXPECT_EQ(r.status, row.status) << r.how << "\n" << r.err << udisks_->Log();
    EXPECT_EQ(r.out, row.table ? expected : "");
    if (*row.why == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      const std::string box = "#Quillmoor#: # Error at CreateFile:  (5) Permission denied\n\ndisk 0 (" +
                              udisks_->Loop() + ") cannot be read: this user may not open it" + row.why;
      EXPECT_EQ(r.err.rfind(box, 0), 0u) << r.err;
      EXPECT_NE(r.err.find("member of the disk group"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("#Quillmoor#", 1), std::string::npos) << "one box: " << r.err;
    }
  }
}

TEST_F(HostUdisksTest, TheWindowStartsOnTheDiskOrSaysWhyNot) {
  const std::string check = RunnableCopy(QM_WINDOW_CHECK, udisks_->Folder());
  ASSERT_FALSE(check.empty());
  struct Row {
    const char* name;
    bool grant;
  } rows[] = {{"granted", true}, {"refused", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.grant ? udisks_->AllowOpen() : udisks_->Allow({}));
    ChildOptions o = AsUser();
    o.env.push_back("QT_QPA_PLATFORM=offscreen");
    o.env.push_back(std::string("QM_EXPECT=") + row.name);
    o.env.push_back("QM_LOOP=" + udisks_->Loop());
    o.env.push_back("HOME=" + udisks_->Folder());
    o.env.push_back("XDG_RUNTIME_DIR");
    ChildResult r = testsupport::RunProgram({check}, o);
    if (r.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << r.how;
    EXPECT_TRUE(r.Ok()) << r.how << "\n" << r.out << r.err;
  }
}

// The opener itself, in a child run as user 65534: the descriptor it hands
// over reads the disk and refuses writes, a device granted once opens again
// without asking, and after one refusal nothing more is asked.
TEST_F(HostUdisksTest, OpenerAsksOncePerRunAndHandsOverAReadOnlyDescriptor) {
  const std::string disk = ReadAll(*dir_ / "disk.img");
  ASSERT_EQ(disk.size(), kDiskBytes);
  const std::string loop = udisks_->Loop();

  ASSERT_TRUE(udisks_->AllowOpen());
  ChildOptions o = AsUser();
  ChildResult granted = testsupport::RunFunction(
      [&] {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", udisks_->BusVariable().substr(24).c_str(), 1);
        platform::UdisksOpener opener;
        platform::UdisksOpener::Result r = opener.Open(loop);
        if (r.fd < 0) return 10;
        char sector[512];
        if (::pread(r.fd, sector, sizeof sector, 0) != 512 || std::memcmp(sector, disk.data(), 512) != 0) return 11;
        if (::pwrite(r.fd, sector, sizeof sector, 0) != -1 || errno != EBADF) return 12;
        if ((::fcntl(r.fd, F_GETFD) & FD_CLOEXEC) == 0) return 13;
        // Polkit now says no: the device granted before opens without asking.
        if (!udisks_->Allow({})) return 14;
        platform::UdisksOpener::Result again = opener.Open(loop);
        if (again.fd < 0) return 15;
        // The NTFS lister reads its volume through the descriptor alone.
        std::shared_ptr<platform::FdSource> source = platform::DescriptorSource(again.fd);
        if (!source || source->Size() != kDiskBytes) return 16;
        ntfs::NtfsLister lister(source, kNtfsStart * 512, kNtfsSectors * 512);
        platform::FindData first;
        std::unique_ptr<platform::DirEnum> e = lister.FindFirst("C:\\*", &first);
        if (!e || first.Name != "Readme.txt") return 17;
        ::close(r.fd);
        return 0;
      },
      o);
  if (granted.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << granted.how;
  EXPECT_TRUE(granted.Ok()) << granted.how << "\n" << granted.err << udisks_->Log();

  ASSERT_TRUE(udisks_->Allow({}));
  ChildResult refused = testsupport::RunFunction(
      [&] {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", udisks_->BusVariable().substr(24).c_str(), 1);
        platform::UdisksOpener opener;
        platform::UdisksOpener::Result r = opener.Open(loop);
        if (r.fd >= 0 || r.outcome != platform::OpenFailure::Udisks::kRefused) return 20;
        if (r.detail.rfind("org.freedesktop.UDisks2.Error.NotAuthorized", 0) != 0) return 21;
        // Polkit would say yes now, but the run has had its answer.
        if (!udisks_->AllowOpen()) return 22;
        platform::UdisksOpener::Result again = opener.Open(loop);
        if (again.fd >= 0 || again.outcome != platform::OpenFailure::Udisks::kEarlierNo) return 23;
        return 0;
      },
      o);
  EXPECT_TRUE(refused.Ok()) << refused.how << "\n" << refused.err;
}

// A device named on the command line opens as the machine's disks do:
// through udisks2 with the grant, read as the image file it was attached
// from; without it one box as for the machine's disks, and the scan goes on
// with the next disk named.
TEST_F(HostUdisksTest, ADeviceNamedOnTheCommandLineIsAskedOfUdisks) {
  const std::string quillmoor = RunnableCopy(QM_QUILLMOOR, udisks_->Folder());
  ASSERT_FALSE(quillmoor.empty());
  const std::string image = *dir_ / "disk.img";
  const std::string loop = udisks_->Loop();
  const ChildResult table = testsupport::RunProgram({QM_QUILLMOOR, "--list", image});
  const ChildResult root = testsupport::RunProgram({QM_QUILLMOOR, "--list", image, "C:\\"});
  ASSERT_TRUE(table.Ok() && root.Ok()) << table.err << root.err;
  ASSERT_NE(root.out.find("NOTE"), std::string::npos) << root.out;
  // The image as disk 1 behind the refused device: its lines numbered 1.
  std::string second;
  std::istringstream lines(table.out);
  for (std::string line; std::getline(lines, line);) second += "1" + line.substr(line.find('\t')) + "\n";
  const std::string box = "#Quillmoor#: # Error at CreateFile:  (5) Permission denied\n\ndisk 0 (" + loop +
                          ") cannot be read: this user may not open it, and udisks2 did not allow it "
                          "(org.freedesktop.UDisks2.Error.NotAuthorized";

  struct Row {
    const char* name;
    bool grant;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    bool box;  // the refusal's one box on stderr, else nothing there
  } rows[] = {
      {"granted: the table", true, {"--list", loop}, 0, table.out, false},
      {"granted: the FAT's root", true, {"--list", loop, "C:\\"}, 0, root.out, false},
      {"refused", false, {"--list", loop}, 1, "", true},
      {"refused, with a readable disk after it", false, {"--list", loop, image}, 0, second, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.grant ? udisks_->AllowOpen() : udisks_->Allow({}));
    std::vector<std::string> argv = {quillmoor};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    ChildResult r = testsupport::RunProgram(argv, AsUser());
    if (r.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << r.how;
    EXPECT_EQ(r.status, row.status) << r.how << "\n" << r.err << udisks_->Log();
    EXPECT_EQ(r.out, row.out);
    if (row.box) {
      EXPECT_EQ(r.err.rfind(box, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find("#Quillmoor#", 1), std::string::npos) << "one box: " << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

// udisksd or polkit that stops answering ends the open within the answer
// bound, with words that say who did not answer; a prompt that no one
// answers (polkit answers all else) is waited for up to the prompt bound.
// After either, nothing more is asked in the run.
TEST_F(HostUdisksTest, AStalledUdisksOrPolkitEndsTheOpenWithinItsBound) {
  using Service = udisksfix::PrivateUdisks::Service;
  using Seconds = std::chrono::duration<double>;
  const std::string loop = udisks_->Loop();
  constexpr double kAnswer = 1, kPrompt = 4;
  struct Row {
    const char* name;
    std::function<bool()> stall, resume;
    const char* detail;
    double atLeast, below;  // seconds the open takes
  } rows[] = {
      {"udisksd stopped", [] { return udisks_->Pause(Service::kUdisks, true); },
       [] { return udisks_->Pause(Service::kUdisks, false); }, "udisks2 did not answer within 1 second", 0.5,
       kAnswer + 2},
      {"polkit stopped", [] { return udisks_->Pause(Service::kPolkit, true); },
       [] { return udisks_->Pause(Service::kPolkit, false); }, "polkit did not answer within 1 second", 0.3,
       kAnswer + 2},
      {"a prompt no one answers", [] { return udisks_->MockPolkit({"SimulateHang", "boolean:true"}); },
       [] {
         return udisks_->MockPolkit({"SimulateHang", "boolean:false"}) && udisks_->MockPolkit({"ReleaseHangingCalls"});
       },
       "udisks2 did not answer within 4 seconds (no one answered the password prompt)", kPrompt, kPrompt + 3},
  };
  ASSERT_TRUE(udisks_->Allow({}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.stall());
    ChildOptions o = AsUser();
    o.seconds = 30;
    ChildResult r = testsupport::RunFunction(
        [&] {
          ::setenv("DBUS_SYSTEM_BUS_ADDRESS", udisks_->BusVariable().substr(24).c_str(), 1);
          platform::UdisksOpener::Bounds bounds;
          bounds.answerMicroseconds = static_cast<std::uint64_t>(kAnswer * 1e6);
          bounds.promptMicroseconds = static_cast<std::uint64_t>(kPrompt * 1e6);
          platform::UdisksOpener opener(bounds);
          const auto start = std::chrono::steady_clock::now();
          platform::UdisksOpener::Result a = opener.Open(loop);
          const double took = Seconds(std::chrono::steady_clock::now() - start).count();
          std::fprintf(stderr, "took %.2f s: %s\n", took, a.detail.c_str());
          if (a.fd >= 0 || a.outcome != platform::OpenFailure::Udisks::kNoAnswer) return 10;
          if (a.detail != row.detail) return 11;
          if (took < row.atLeast || took >= row.below) return 12;
          // Not asked again: the same answer at once.
          const auto again = std::chrono::steady_clock::now();
          platform::UdisksOpener::Result b = opener.Open(loop);
          if (b.fd >= 0 || b.outcome != platform::OpenFailure::Udisks::kNoAnswer || b.detail != a.detail) return 13;
          if (Seconds(std::chrono::steady_clock::now() - again).count() > 0.2) return 14;
          return 0;
        },
        o);
    EXPECT_TRUE(row.resume());
    if (r.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << r.how;
    EXPECT_TRUE(r.Ok()) << r.how << "\n" << r.err;
  }
}

// Without a system bus the open says so, and the bus is not tried again.
TEST_F(HostUdisksTest, NoBusIsToldAndNotTriedAgain) {
  const std::string loop = udisks_->Loop();
  const std::string nowhere = "unix:path=" + udisks_->Folder() + "/no-bus-here";
  ChildResult r = testsupport::RunFunction(
      [&] {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
        platform::UdisksOpener opener;
        for (int attempt = 0; attempt < 2; ++attempt) {
          platform::UdisksOpener::Result a = opener.Open(loop);
          if (a.fd >= 0 || a.outcome != platform::OpenFailure::Udisks::kUnavailable) return 30 + attempt;
          if (a.detail.rfind("system bus: ", 0) != 0) return 32;
        }
        return 0;
      },
      AsUser());
  if (r.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << r.how;
  EXPECT_TRUE(r.Ok()) << r.how << "\n" << r.err;
}

}  // namespace
