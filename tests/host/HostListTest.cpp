// quillmoor --list without images reads this machine's own disks: as root it
// lists them without a message; a user without the right to open disks (and
// no grant of udisks2) gets a CreateFile box on stderr for each that names
// the disk and what to do, an empty table and exit status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/HostPlatform.h"
#include "tests/support/Child.h"

namespace {

// A copy of the program that user 65534 can run: the build tree may lie in a
// folder only root can enter (a fresh clone in a mktemp -d folder, say).
std::string RunnableCopy() {
  namespace fs = std::filesystem;
  char dir[] = "/tmp/quillmoor-host-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::string();
  std::string copy = std::string(dir) + "/quillmoor";
  std::error_code ec;
  fs::copy_file(QM_QUILLMOOR, copy, ec);
  if (ec) return std::string();
  ::chmod(dir, 0755);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

void RemoveCopy(const std::string& copy) {
  if (copy.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(copy).parent_path(), ec);
}

// Runs quillmoor --list, as user and group 65534 when asked (needs root),
// over the machine's disks or only the one named (its kernel name).
testsupport::ChildResult ListAs(bool unprivileged, const std::string& onlyDisk = std::string()) {
  const std::string copy = unprivileged ? RunnableCopy() : std::string();
  testsupport::ChildOptions options;
  options.unprivileged = unprivileged;
  if (!onlyDisk.empty()) options.env = {"QUILLMOOR_TEST_ONLY_DISKS=" + onlyDisk};
  testsupport::ChildResult r = testsupport::RunProgram({copy.empty() ? QM_QUILLMOOR : copy, "--list"}, options);
  RemoveCopy(copy);
  return r;
}

// The first disk of the machine, as the host backend numbers it.
std::string FirstDisk() {
  platform::HostPlatform host("/sys", "/proc", "/dev");
  return host.Disks().empty() ? std::string() : host.Disks().front().node;
}

TEST(HostListTest, RootListsTheMachinesDisksWithoutAMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string disk = FirstDisk();
  if (disk.empty()) GTEST_SKIP() << "no disk on this machine";
  int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "root cannot open " << disk << " here: " << std::strerror(errno);
  ::close(fd);
  testsupport::ChildResult r = ListAs(false);
  EXPECT_EQ(r.status, 0) << r.how;
  EXPECT_EQ(r.err, "");
}

TEST(HostListTest, UserWithoutRightsGetsThePermissionMessageAndAnEmptyTable) {
  std::string disk = FirstDisk();
  if (disk.empty()) GTEST_SKIP() << "no disk on this machine";
  bool root = ::geteuid() == 0;
  struct stat st {};
  if (::stat(disk.c_str(), &st) != 0) GTEST_SKIP() << disk << " is gone";
  // As root the run drops to user 65534, for whom only the "others" bits count.
  if (root ? (st.st_mode & S_IROTH) != 0 || st.st_uid == 65534 : ::access(disk.c_str(), R_OK) == 0)
    GTEST_SKIP() << "the user of the run may read " << disk;
  // The first disk alone: every refused disk has its box, and the scan goes
  // on past it to the others the machine has now (loop devices of tests
  // running beside this one among them).
  testsupport::ChildResult r = ListAs(root, std::filesystem::path(disk).filename().string());
  if (r.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << r.how;
  ASSERT_NE(r.ending, testsupport::Ending::kCannotStart) << "user 65534 could not run the program: " << r.how;
  // No disk read: exit status 1, and one box that names the device, says
  // why and what to do (whether or not this machine runs udisks2).
  EXPECT_EQ(r.status, 1) << r.how;
  EXPECT_EQ(r.out, "");
  const std::string first = "#Quillmoor#: # Error at CreateFile:  (5) Permission denied\n\ndisk 0 (" + disk +
                            ") cannot be read: this user may not open it";
  EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("a member of the disk group"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("through udisks2"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("#Quillmoor#", 1), std::string::npos) << "one box: " << r.err;
}

}  // namespace
