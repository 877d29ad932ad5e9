// The host backend over fake sysfs, procfs and /dev trees (regular files
// stand in for block devices), and, where the test runs as root and loop
// devices work, over the real ones with a loop device attached read-only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "disk/RawAccess.h"
#include "panels/Copy.h"
#include "panels/Listing.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "panels/TextView.h"
#include "platform/FindPattern.h"
#include "platform/HostPlatform.h"
#include "platform/Platform.h"
#include "tests/host/Listing.h"
#include "tests/host/NtfsFixture.h"
#include "tests/support/Child.h"
#include "tests/support/Holes.h"

namespace {

namespace fs = std::filesystem;
using platform::FindData;
using platform::HostPlatform;
using ntfsfix::Runs;
using testsupport::FindTool;

// Creates the missing parent directories first, so callers may name a path several levels deep. An
// existing file is replaced, which Mounts relies on when it is called after the constructor.
// Binary mode and a std::string keep every byte as given, NULs included.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns at most n bytes: fewer when the file ends sooner, none when it cannot be opened, because
// gcount() is then 0. Asking for one byte more than expected therefore also shows a file that is
// too long.
std::string ReadBytes(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// A sysfs, procfs and dev tree under a temporary directory.
class FakeTree {
 public:
  // Others need read and search rights on the temporary directory, because some tests read the
  // tree from a child process running as user 65534.
  FakeTree() {
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(Sys() + "/block");
    fs::create_directories(Dev());
    fs::create_directories(Proc() + "/self");
    // An empty mount table, so that a tree on which Mounts is never called still has the file and
    // simply has no drives.
    WriteText(Proc() + "/self/mountinfo", "");
  }
  std::string Sys() const { return dir_ / "sys"; }
  std::string Proc() const { return dir_ / "proc"; }
  std::string Dev() const { return dir_ / "dev"; }
  std::string Path(const std::string& rel) const { return dir_ / rel; }

  // A whole disk in sysfs: size in 512-byte units, logical sector size.
  void Disk(const std::string& name, std::uint64_t sectors, std::uint32_t logical = 512, bool removable = false) {
    // The size counts 512-byte units even when the logical sector is larger: 64 with a logical
    // size of 4096 is 32 KiB, which is 8 sectors of that disk.
    std::string d = Sys() + "/block/" + name;
    WriteText(d + "/size", std::to_string(sectors) + "\n");
    WriteText(d + "/queue/logical_block_size", std::to_string(logical) + "\n");
    WriteText(d + "/removable", removable ? "1\n" : "0\n");
  }
  // For attributes the other helpers do not write, such as a loop device's backing file or the
  // hidden flag.
  void SysFile(const std::string& rel, const std::string& text) { WriteText(Sys() + "/" + rel, text); }
  // A partition in sysfs: size and start in 512-byte units (no start file when 0).
  void Partition(const std::string& disk, const std::string& name, std::uint64_t sectors, std::uint64_t start = 0) {
    // A partition's directory lies inside its disk's directory, as in sysfs. It holds no sector
    // size of its own, so whatever needs one has to take it from the disk.
    std::string d = Sys() + "/block/" + disk + "/" + name;
    WriteText(d + "/size", std::to_string(sectors) + "\n");
    WriteText(d + "/partition", "1\n");
    if (start != 0) WriteText(d + "/start", std::to_string(start) + "\n");
  }
  // The device number link of sysfs: <sys>/dev/block/M:m -> the device's directory.
  void DevNumber(const std::string& majorMinor, const std::string& sysRel) {
    fs::create_directories(Sys() + "/dev/block");
    // The link target is an absolute path inside the fake tree, so following it never leads to the
    // real /sys.
    fs::create_symlink(Sys() + "/" + sysRel, Sys() + "/dev/block/" + majorMinor);
  }
  // A node: a regular file holding bytes.
  std::string Node(const std::string& name, const std::string& bytes) {
    // The length of bytes is independent of the size given to Disk or Partition. Most nodes here
    // hold just a few sectors, while sysfs announces far more.
    WriteText(Dev() + "/" + name, bytes);
    return Dev() + "/" + name;
  }
  // Creates the directory and returns its full path, so a call can stand in the middle of a
  // mountinfo line.
  std::string MountPoint(const std::string& rel) {
    fs::create_directories(Path(rel));
    return Path(rel);
  }
  // Each call replaces the whole table instead of adding to it. The tests call it before they call
  // Make.
  void Mounts(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    WriteText(Proc() + "/self/mountinfo", text);
  }
  // The host is built in place in the caller's variable, so the address later given to
  // platform::Install is that of the one object. Tests on the real machine use the constructor
  // with three paths and leave the options out.
  HostPlatform Make() const { return HostPlatform(Sys(), Proc(), Dev(), platform::HostOptions{true}); }

 private:
  ntfsfix::TempDir dir_;
};

// Fills each sector with its number plus one: sector 0 holds bytes of 1, sector 1 bytes of 2. A
// read from the wrong offset or with the wrong sector size thus returns different bytes, and none
// of the few sectors used here is all zero.
std::string Sectors(std::size_t count, std::uint32_t sectorSize) {
  std::string s(count * sectorSize, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i / sectorSize + 1);
  return s;
}

// Runs fn in a child process, as user and group 65534 (nobody) when the test
// runs as root.
testsupport::ChildResult AsUnprivileged(const std::function<int()>& fn) {
  // The value fn returns is the child's verdict: 0 is success, and each other number names the
  // step that failed, since a gtest expectation inside the child would not reach the parent's
  // result. Where the user cannot be changed, the ending is kCannotDrop and the callers skip.
  testsupport::ChildOptions options;
  options.unprivileged = true;
  return testsupport::RunFunction(fn, options);
}

using hosttest::Entry;
using hosttest::Listing;
using hosttest::ListAll;

// Directory order depends on the file system, so listings are compared by name order. Names are
// unique within a directory, which makes the result definite.
std::vector<Entry> Sorted(std::vector<Entry> v) {
  std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return v;
}

TEST(FindPatternTest, SplitsAndNormalisesLikeWindows) {
  // Rows give the pattern, whether it parses, and the drive letter and path components expected.
  // The letter comes out in upper case, doubled backslashes count as one, a slash separates like a
  // backslash, and ".." removes the component before it or does nothing at the root. A pattern
  // must have a letter, a colon, a backslash and a final "*" component of its own.
  struct Row {
    const char* pattern;
    bool ok;
    char letter;
    std::vector<std::string> names;
  } rows[] = {
      {"C:\\*", true, 'C', {}},
      {"d:\\*", true, 'D', {}},
      {"C:\\\\DOCS\\*", true, 'C', {"DOCS"}},
      {"C:\\\\DOCS\\SUB\\..\\*", true, 'C', {"DOCS"}},
      {"C:\\\\DOCS\\..\\*", true, 'C', {}},
      {"C:\\..\\..\\*", true, 'C', {}},
      {"C:\\\\..\\DOCS\\.\\*", true, 'C', {"DOCS"}},
      {"C:\\a/b\\*", true, 'C', {"a", "b"}},
      {"C:\\\\name with blanks\\*", true, 'C', {"name with blanks"}},
      {"C:\\DOCS", false, 0, {}},
      {"C:\\DO*", false, 0, {}},
      {"C:*", false, 0, {}},
      {"1:\\*", false, 0, {}},
      {"", false, 0, {}},
  };
  for (const Row& r : rows) {
    platform::FindPattern p;
    EXPECT_EQ(platform::ParseFindPattern(r.pattern, &p), r.ok) << r.pattern;
    // A refused pattern makes no promise about what p holds, so its fields are not looked at.
    if (!r.ok) continue;
    EXPECT_EQ(p.letter, r.letter) << r.pattern;
    EXPECT_EQ(p.components, r.names) << r.pattern;
  }
  platform::FindPattern p;
  // The explicit length of 8 keeps the NUL inside the string: C, colon, backslash, a, NUL, b,
  // backslash, star. Without it the string would end at "C:\a" and be refused merely for lacking
  // the wildcard, which is why the error code is checked too.
  EXPECT_FALSE(platform::ParseFindPattern(std::string("C:\\a\0b\\*", 8), &p));
  EXPECT_EQ(platform::LastError(), platform::kErrorPathNotFound);
}

TEST(HostDisksTest, WholeDisksWithAMediumInKindThenNaturalOrder) {
  FakeTree t;
  // Shuffled on purpose, so that the expected order cannot come from the order of creation. The
  // pairs sdz/sdaa and nvme2n1/nvme10n1 would come out reversed in a plain string sort.
  const char* real[] = {"sdb", "sda", "sdaa", "sdz", "nvme10n1", "nvme2n1", "vda", "mmcblk0", "md0", "loop1"};
  for (const char* n : real) {
    t.Disk(n, 2048);
    t.Node(n, Sectors(4, 512));
  }
  // The backing file is what makes loop1 count as attached. Compare loop2 below, which has the
  // same size and a node but no such file.
  t.SysFile("block/loop1/loop/backing_file", "/images/disk.img\n");
  // A partition with a size and a node of its own, which must still not appear among the whole
  // disks.
  t.Partition("sda", "sda1", 1024);
  t.Node("sda1", Sectors(2, 512));
  struct Skipped {
    const char* name;
    std::uint64_t sectors;
    bool node;
  } skipped[] = {
      {"loop0", 0, true},    // detached
      {"loop2", 2048, true},  // no backing file
      {"ram0", 2048, true},  {"zram0", 2048, true}, {"sr0", 2048, true}, {"fd0", 2048, true},
      {"sdc", 0, true},       // card reader without a card
      {"sdd", 2048, false},   // no node under /dev
      {"nvme0c0n1", 2048, true},  // hidden multipath path
  };
  for (const Skipped& s : skipped) {
    t.Disk(s.name, s.sectors);
    if (s.node) t.Node(s.name, Sectors(1, 512));
  }
  // Disk writes no such attribute, so it is added by hand after the loop has made the device's
  // directory.
  t.SysFile("block/nvme0c0n1/hidden", "1\n");

  HostPlatform h = t.Make();
  std::vector<std::string> names;
  for (const HostPlatform::Disk& d : h.Disks()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"nvme2n1", "nvme10n1", "sda", "sdb", "sdz", "sdaa", "vda", "mmcblk0",
                                             "md0", "loop1"}));
  // The position in Disks() is the number in the device name, so the order checked above also
  // decides which disk PHYSICALDRIVE0 opens.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::unique_ptr<platform::Device> dev = h.OpenDevice("\\\\.\\PHYSICALDRIVE" + std::to_string(i));
    EXPECT_NE(dev, nullptr) << names[i];
  }
  // Cleared first, so that the code checked below can only come from this open. With ten disks the
  // name asked for is PHYSICALDRIVE10, the first number past the end.
  platform::SetLastError(0);
  EXPECT_EQ(h.OpenDevice("\\\\.\\PHYSICALDRIVE" + std::to_string(names.size())), nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
}

TEST(HostDisksTest, ReadsBelowTheLogicalSectorSizeFailWith87AndTheProbeFindsIt) {
  struct Row {
    std::uint32_t logical;
  } rows[] = {{512}, {4096}};
  for (const Row& r : rows) {
    FakeTree t;
    t.Disk("sda", 64, r.logical);
    // For 4096 this is 8 * 4096 = 32768 bytes, exactly the 64 units of 512 given to sysfs.
    const std::string bytes = Sectors(8, r.logical);
    t.Node("sda", bytes);
    HostPlatform h = t.Make();
    std::unique_ptr<platform::Device> dev = h.OpenDevice("\\\\.\\PHYSICALDRIVE0");
    ASSERT_NE(dev, nullptr);
    std::vector<char> buf(r.logical);
    // Tries each doubling below the sector size: 512, 1024 and 2048 for a 4096-byte disk, and
    // nothing at all for a 512-byte disk, whose smallest count is already valid.
    for (std::uint32_t count = 512; count < r.logical; count *= 2) {
      EXPECT_FALSE(dev->Read(buf.data(), count, nullptr)) << count;
      EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter) << count;
    }
    ASSERT_TRUE(dev->Read(buf.data(), r.logical, nullptr));
    EXPECT_EQ(std::string(buf.data(), r.logical), bytes.substr(0, r.logical));

    // The disk layer's probe over this backend settles on the logical size.
    platform::Install(&h);
    std::vector<std::string> boxes;
    // The sink holds a reference to boxes, and Install keeps a pointer to h. Both are process-wide
    // and must be taken back before these locals go away at the end of the loop body.
    platform::SetMessageSink([&](const std::string&, const std::string& text) { boxes.push_back(text); });
    DiskInfo disk;
    disk.Handle = platform::CreateFileA("\\\\.\\PHYSICALDRIVE0");
    ASSERT_NE(disk.Handle, nullptr);
    SectorBuffer sector = ReadDiskSector(&disk);
    EXPECT_NE(sector, nullptr);
    EXPECT_EQ(disk.SectorSize, r.logical);
    // Reads refused on the way to the right size are part of the probe and must not reach the user
    // as message boxes.
    EXPECT_TRUE(boxes.empty());
    // Closed while the host that opened it is still installed and alive.
    platform::CloseHandle(disk.Handle);
    platform::SetMessageSink(nullptr);
    platform::Install(nullptr);
  }
}

TEST(HostDisksTest, NoRightToOpenGivesAccessDeniedAndTheCreateFileBox) {
  FakeTree t;
  t.Disk("sda", 64);
  std::string node = t.Node("sda", Sectors(8, 512));
  ASSERT_EQ(::chmod(node.c_str(), 0600), 0);  // root's, as disks are
  // Without root the child stays the same user and so owns the node. Mode 0600 would let it in,
  // therefore the owner's rights go as well.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(node.c_str(), 0000), 0);
  }
  // The child makes its own host and reports by number: 10 for the disk list, 11 and 12 for the
  // direct open and its code, 13 and 14 for the open through the disk layer and its box.
  testsupport::ChildResult r = AsUnprivileged([&] {
    HostPlatform h = t.Make();
    // The disk must still be listed: lacking the right to open it does not make it disappear, and
    // it keeps its number.
    if (h.Disks().size() != 1) return 10;
    if (h.OpenDevice("\\\\.\\PHYSICALDRIVE0") != nullptr) return 11;
    if (platform::LastError() != platform::kErrorAccessDenied) return 12;
    platform::Install(&h);
    std::vector<std::string> boxes;
    platform::SetMessageSink([&](const std::string&, const std::string& text) { boxes.push_back(text); });
    DiskInfo* disk = OpenPhysicalDisk(0);
    platform::SetMessageSink(nullptr);
    platform::Install(nullptr);
    if (disk != nullptr) return 13;
    // Compares the whole list, so a second box for the same failure would be caught as well as a
    // wrong text.
    if (boxes != std::vector<std::string>{"# Error at CreateFile:  (5) Permission denied"}) return 14;
    return 0;
  });
  if (r.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << r.how;
  EXPECT_TRUE(r.Ok()) << r.how;
  ::chmod(node.c_str(), 0600);
}

// The failed open records the disk's node and how far it got; the box of
// the scan carries the program's explanation of it after the system's
// message, in one box. Without the right and without an opener for udisks2,
// udisks2 was not asked.
TEST(HostDisksTest, NoRightRecordsTheNodeAndTheOneBoxCarriesTheExplanation) {
  FakeTree t;
  t.Disk("sda", 64);
  std::string node = t.Node("sda", Sectors(8, 512));
  ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
  // As a plain user the child would own the node and could open it with 0600, so even the owner's
  // rights are removed.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(node.c_str(), 0000), 0);
  }
  testsupport::ChildResult r = AsUnprivileged([&] {
    HostPlatform h = t.Make();
    platform::Install(&h);
    std::vector<std::string> boxes;
    platform::SetMessageSink([&](const std::string&, const std::string& text) { boxes.push_back(text); });
    // Instead of real advice, this explainer spells out the fields of the record, so the text of
    // the box shows exactly what was handed to it.
    platform::SetOpenFailureExplainer([](const platform::OpenFailure& f) {
      return f.device + " " + f.node + " " + std::to_string(f.code) + " " +
             (f.udisks == platform::OpenFailure::Udisks::kNotAsked ? "not asked" : "asked");
    });
    DiskInfo* disk = OpenPhysicalDisk(0);
    // The record belongs to the platform layer and is only pointed to. It is compared here, before
    // the explainer, the sink and the host are removed, and not touched afterwards.
    const platform::OpenFailure* f = platform::LastOpenFailure();
    const bool recorded = f != nullptr && f->device == "\\\\.\\PHYSICALDRIVE0" && f->node == node && f->code == 5;
    platform::SetOpenFailureExplainer(nullptr);
    platform::SetMessageSink(nullptr);
    platform::Install(nullptr);
    if (disk != nullptr) return 10;
    if (!recorded) return 11;
    // The explanation follows the system's message after one blank line, within the same box. A
    // separate box would make the list longer and fail the comparison.
    if (boxes != std::vector<std::string>{"# Error at CreateFile:  (5) Permission denied\n\n\\\\.\\PHYSICALDRIVE0 " +
                                          node + " 5 not asked"})
      return 12;
    return 0;
  });
  if (r.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << r.how;
  EXPECT_TRUE(r.Ok()) << r.how;
  ::chmod(node.c_str(), 0600);
}

// A disk that opens clears what an earlier failure recorded, and a disk
// number without a disk records nothing: the explanation never speaks of
// another open than the one that failed.
TEST(HostDisksTest, AnOpenThatSaysNothingMoreLeavesNoExplanation) {
  FakeTree t;
  t.Disk("sda", 64);
  t.Node("sda", Sectors(8, 512));
  HostPlatform h = t.Make();
  platform::Install(&h);
  // Answers every failure with a text, so an empty explanation below can only mean that no failure
  // is on record for that name.
  platform::SetOpenFailureExplainer([](const platform::OpenFailure&) { return std::string("explained"); });
  // Plants a failure for the very device opened next. If a successful open left the record alone,
  // the two checks after it would find this one.
  platform::SetOpenFailure({"\\\\.\\PHYSICALDRIVE0", "/dev/sda", 5, platform::OpenFailure::Udisks::kNotAsked, ""});
  platform::Handle opened = platform::CreateFileA("\\\\.\\PHYSICALDRIVE0");
  EXPECT_NE(opened, nullptr);
  EXPECT_EQ(platform::LastOpenFailure(), nullptr);
  EXPECT_EQ(platform::ExplainOpenFailure("\\\\.\\PHYSICALDRIVE0"), "");
  platform::CloseHandle(opened);
  // The tree has one disk, so number 1 does not exist. The open fails with its own error code, but
  // there is no node to explain anything about.
  EXPECT_EQ(platform::CreateFileA("\\\\.\\PHYSICALDRIVE1"), nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::ExplainOpenFailure("\\\\.\\PHYSICALDRIVE1"), "");
  platform::SetOpenFailureExplainer(nullptr);
  platform::Install(nullptr);
}

// A tree with drives: the mount points are directories of the tree.
class HostDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mix covers the sources of a drive's type and sector size: sda has 4096-byte sectors, sdb
    // is removable, sr0 is an optical drive, and vdc3 is reachable through its device number.
    t_.Disk("sda", 8192, 4096);
    t_.Partition("sda", "sda1", 4096);
    t_.Partition("sda", "sda2", 2048);
    t_.Disk("sdb", 8192, 512, true);
    t_.Partition("sdb", "sdb1", 4096);
    t_.Disk("sr0", 2048, 2048);
    t_.Disk("vdc", 8192);
    t_.Partition("vdc", "vdc3", 4096);
    // Its mount line below names /dev/root, for which there is no node. This link is the way from
    // 254:35 to vdc3.
    t_.DevNumber("254:35", "block/vdc/vdc3");
    for (const char* n : {"sda", "sda1", "sda2", "sdb", "sdb1", "sr0", "vdc", "vdc3"}) t_.Node(n, Sectors(16, 512));
    fs::create_directories(t_.Dev() + "/disk/by-label");
    // Relative to dev/disk/by-label, so it resolves to dev/sdb1 inside the tree. The mount of the
    // stick names this link instead of the node.
    fs::create_symlink("../../sdb1", t_.Dev() + "/disk/by-label/STICK");
    c_ = t_.MountPoint("mnt/c");
    // Must end in a slash, since the lines below append "mnt/..." directly to it.
    const std::string root = t_.Path("");
    // Five of these lines yield a drive. The others do not: proc and tmpfs have no device, the
    // FUSE mount is backed by an image file that is no disk here, the bind mount and /data show
    // only a part of their volume, the last sda1 line repeats a device that already has a letter,
    // and the garbage line must be passed over without harm.
    t_.Mounts({
        "22 28 0:21 / /proc rw,relatime - proc proc rw",
        "28 1 8:1 / " + root + "mnt/c rw,relatime shared:1 - ext4 /dev/sda1 rw",
        "29 28 8:1 /sub " + root + "mnt/bind rw,relatime shared:1 - ext4 /dev/sda1 rw",
        "30 28 11:0 / " + t_.MountPoint("mnt/cd") + " ro,relatime - iso9660 /dev/sr0 ro",
        "31 28 0:45 / " + t_.MountPoint("mnt/stick") + " rw - fuseblk /dev/disk/by-label/STICK rw,user_id=0",
        "32 28 0:46 / " + t_.MountPoint("mnt/tmp") + " rw - tmpfs tmpfs rw",
        "33 28 0:47 / " + t_.MountPoint("mnt/img") + " rw - fuse /images/disk.img rw",
        "34 28 8:2 /data " + t_.MountPoint("mnt/part") + " rw - vfat /dev/sda2 rw",
        "35 28 8:2 / " + t_.MountPoint("mnt/with space") + " rw - vfat /dev/sda2 rw",
        "36 28 254:35 / " + t_.MountPoint("mnt/rootfs") + " rw - ext4 /dev/root rw",
        "37 28 8:1 / " + root + "mnt/again rw - ext4 /dev/sda1 rw",
        "garbage line",
    });
    // mountinfo writes a blank in a path as \040.
    std::string text;
    {
      // The inner block closes the input stream before the same file is written again.
      std::ifstream in(t_.Proc() + "/self/mountinfo");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // MountPoint needs the real blank to create the directory, so the escape is put in only now.
    // "with space" is 10 characters long, which is the count replaced.
    std::size_t at = text.find("with space");
    text.replace(at, 10, "with\\040space");
    WriteText(t_.Proc() + "/self/mountinfo", text);
  }
  // Tests call Make themselves, after adding whatever files they need below c_.
  FakeTree t_;
  // The directory that stands for drive C.
  std::string c_;
};

TEST_F(HostDrivesTest, BlockDeviceMountsGetLettersInMountOrderOnePerDevice) {
  HostPlatform h = t_.Make();
  // Letters start at C and follow the order of the mount lines, not the names of the devices: sr0
  // comes before sdb1 because it is mounted earlier. A partition reports the sector size of its
  // disk, hence 4096 for sda1 and sda2.
  struct Want {
    char letter;
    const char* name;
    const char* mountPoint;
    const char* fsType;
    std::uint32_t type;
    std::uint32_t sectorSize;
  } want[] = {
      {'C', "sda1", "mnt/c", "ext4", platform::kDriveFixed, 4096},
      {'D', "sr0", "mnt/cd", "iso9660", platform::kDriveCdrom, 2048},
      {'E', "sdb1", "mnt/stick", "fuseblk", platform::kDriveRemovable, 512},
      {'F', "sda2", "mnt/with space", "vfat", platform::kDriveFixed, 4096},  // its whole-volume mount
      {'G', "vdc3", "mnt/rootfs", "ext4", platform::kDriveFixed, 512},       // found by its device number
  };
  ASSERT_EQ(h.Drives().size(), std::size(want));
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const HostPlatform::Drive& d = h.Drives()[i];
    const Want& w = want[i];
    EXPECT_EQ(d.letter, w.letter) << w.name;
    EXPECT_EQ(d.name, w.name) << w.name;
    EXPECT_EQ(d.mountPoint, t_.Path(w.mountPoint)) << w.name;
    EXPECT_EQ(d.fsType, w.fsType) << w.name;
    // The drive type is asked with the root form "C:\", the sector size with the bare "C:", which
    // is the first two characters of it.
    std::string root = std::string(1, w.letter) + ":\\";
    EXPECT_EQ(h.DriveType(root), w.type) << w.name;
    EXPECT_EQ(h.BytesPerSector(root.substr(0, 2)), w.sectorSize) << w.name;
    // Bit 0 stands for A, so C sets bit 2. The five drives C to G add up to 0x7C.
    bits |= 1u << (w.letter - 'A');
  }
  EXPECT_EQ(h.LogicalDrives(), bits);
  // H is the first letter after the last drive, so it also catches a drive made from one of the
  // lines that should give none.
  EXPECT_EQ(h.DriveType("H:\\"), platform::kDriveNoRootDir);
  EXPECT_EQ(h.BytesPerSector("H:"), 0u);
}

TEST_F(HostDrivesTest, VolumeDeviceOpensReadOnlyWithItsDisksSectorSize) {
  HostPlatform h = t_.Make();
  std::unique_ptr<platform::Device> c = h.OpenDevice("\\\\.\\C:");
  ASSERT_NE(c, nullptr);
  std::vector<char> buf(4096);
  // sda1 lies on a disk with 4096-byte sectors, so 512 bytes are too few here although the node is
  // a plain file that could deliver them.
  EXPECT_FALSE(c->Read(buf.data(), 512, nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter);
  ASSERT_TRUE(c->Read(buf.data(), 4096, nullptr));
  // One 4096-byte sector covers the first eight 512-byte sectors of the node, whose bytes run from
  // 1 to 8.
  EXPECT_EQ(std::string(buf.data(), 4096), Sectors(16, 512).substr(0, 4096));
  platform::SetLastError(0);
  EXPECT_EQ(h.OpenDevice("\\\\.\\Q:"), nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
}

TEST_F(HostDrivesTest, ListsTheMountPointLikeWindows) {
  // Files are added before the host is made. The names cover an ordinary file, a read-only one, a
  // folder, links, a FIFO and a file whose size needs more than 32 bits.
  WriteText(c_ + "/file.txt", "hello");
  WriteText(c_ + "/ro.txt", "x");
  ::chmod((c_ + "/ro.txt").c_str(), 0444);
  fs::create_directories(c_ + "/dir/sub");
  WriteText(c_ + "/dir/inner", "abc");
  ::chmod((c_ + "/dir/sub").c_str(), 0555);
  fs::create_symlink("/etc", c_ + "/link");
  // A link to the parent, which would make an endless tree if listings followed it.
  fs::create_symlink("..", c_ + "/dir/up");
  ASSERT_EQ(::mkfifo((c_ + "/fifo").c_str(), 0644), 0);
  {
    int fd = ::open((c_ + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the 5 GiB take up practically no room.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(5ull << 30)), 0);  // sparse
    ::close(fd);
  }
  HostPlatform h = t_.Make();

  Listing root = ListAll(h, "C:\\*");
  ASSERT_TRUE(root.ok) << root.error;
  // A complete listing ends with this code. Any other would mean that the enumeration broke off
  // after some entries.
  EXPECT_EQ(root.error, platform::kErrorNoMoreFiles);
  // Each entry is name, attributes, low and high half of the size. The attributes are the Windows
  // bits: 0x01 read-only, 0x10 directory, 0x20 archive, 0x80 normal, 0x400 reparse point. 5 GiB is
  // 2^32 + 2^30, so the high half is 1 and the low half 0x40000000. The drive's root shows neither
  // "." nor "..".
  EXPECT_EQ(Sorted(root.entries), (std::vector<Entry>{
                                      {"big", 0x20, 0x40000000, 1},  // 5 GiB modulo 2^32
                                      {"dir", 0x10, 0, 0},
                                      {"fifo", 0x80, 0, 0},
                                      {"file.txt", 0x20, 5, 0},
                                      {"link", 0x400, 0, 0},  // listed, never followed
                                      {"ro.txt", 0x21, 1, 0},
                                  }));

  Listing dir = ListAll(h, "C:\\\\dir\\*");
  ASSERT_TRUE(dir.ok) << dir.error;
  // Guards the two indexed checks and the begin() + 2 below, which would run past the end of a
  // shorter list.
  ASSERT_GE(dir.entries.size(), 2u);
  // The two dot entries must come first and in this order. Only what follows them is sorted before
  // comparing.
  EXPECT_EQ(dir.entries[0], (Entry{".", 0x10, 0, 0}));
  EXPECT_EQ(dir.entries[1], (Entry{"..", 0x10, 0, 0}));
  EXPECT_EQ(Sorted({dir.entries.begin() + 2, dir.entries.end()}),
            (std::vector<Entry>{{"inner", 0x20, 3, 0}, {"sub", 0x11, 0, 0}, {"up", 0x400, 0, 0}}));

  Listing sub = ListAll(h, "C:\\\\dir\\sub\\*");
  ASSERT_TRUE(sub.ok) << sub.error;
  // Each dot entry has the attributes of the directory it stands for: "." is read-only like sub
  // itself, ".." is writable like dir.
  EXPECT_EQ(sub.entries, (std::vector<Entry>{{".", 0x11, 0, 0}, {"..", 0x10, 0, 0}}));

  // ".." is resolved in the pattern and stops at the drive's root.
  EXPECT_EQ(Sorted(ListAll(h, "C:\\\\dir\\..\\*").entries), Sorted(root.entries));
  EXPECT_EQ(Sorted(ListAll(h, "C:\\..\\..\\*").entries), Sorted(root.entries));

  // A link in the path is refused wherever it points, even to a folder that exists. Climbing out
  // resolves to C:\etc, which the mount point does not contain, so the machine's own /etc is never
  // reached. The missing wildcard has a code of its own because the pattern itself is wrong.
  struct Bad {
    const char* what;
    const char* pattern;
    std::uint32_t code;
  } bad[] = {
      {"a link to a directory elsewhere", "C:\\\\link\\*", platform::kErrorPathNotFound},
      {"a link to the parent", "C:\\\\dir\\up\\*", platform::kErrorPathNotFound},
      {"climbing out through ..", "C:\\\\dir\\..\\..\\etc\\*", platform::kErrorPathNotFound},
      {"a file", "C:\\\\file.txt\\*", platform::kErrorPathNotFound},
      {"a missing directory", "C:\\\\nope\\*", platform::kErrorPathNotFound},
      {"a drive that does not exist", "H:\\*", platform::kErrorPathNotFound},
      {"no wildcard", "C:\\\\dir", platform::kErrorInvalidParameter},
  };
  for (const Bad& b : bad) {
    Listing l = ListAll(h, b.pattern);
    EXPECT_FALSE(l.ok) << b.what;
    EXPECT_EQ(l.error, b.code) << b.what;
  }
  ::chmod((c_ + "/dir/sub").c_str(), 0755);
}

// The panel's lines of a host directory are UTF-8 whatever the names' bytes:
// a byte of no valid sequence as U+FFFD, a control character as '?'; a
// sparse 5 GiB file whole.
TEST_F(HostDrivesTest, PanelLinesOfHostNamesAreValidUtf8) {
  // The byte 0xFF occurs in no valid UTF-8 sequence, while Linux accepts it in a name. The newline
  // in the next name would break the panel's line in two if it were shown as it is.
  WriteText(c_ + "/bad\xFFname", "x");
  WriteText(c_ + "/new\nline", "ab");
  {
    int fd = ::open((c_ + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(5ull << 30)), 0);  // sparse
    ::close(fd);
  }
  HostPlatform h = t_.Make();
  platform::Install(&h);
  // Filled in by hand instead of by a disk scan. MountRoot is what ties the partition to the
  // host's drive C.
  PartInfo part;
  part.Letter = 'C';
  part.Type = 7;
  part.MountRoot = "C:";
  TextView view;
  ASSERT_EQ(ListBySystem(view, Panel2, &part, {}), 1);
  std::vector<std::string> lines = view.Of(2).lines;
  // The panel shows the files in directory order here, so the lines are sorted before the
  // comparison.
  std::sort(lines.begin(), lines.end());
  // The replacement character counts as one column, not as its three bytes: 8 columns of name and
  // 23 blanks put the last digit of the size in column 32.
  EXPECT_EQ(lines, (std::vector<std::string>{"bad\uFFFDname" + std::string(23, ' ') + "1      20",
                                             "big                   5368709120      20",
                                             "new?line                       2      20"}));
  // The items keep the names as they are, for reading.
  std::vector<std::string> names;
  // Walks the panel's linked list to its null end. The names must keep their original bytes,
  // because a cleaned-up name would no longer find the file.
  for (const FileItem* i = Panel2.Items; i != nullptr; i = i->Next) names.push_back(i->Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bad\xFFname", "big", "new\nline"}));
  // Panel2 is a global, so its items are released here and do not carry over into another test.
  ClearPanelItems(Panel2);
  platform::Install(nullptr);
}

// Reading a file takes the listing's path rules: no link followed, nothing
// but a regular file, nothing above the drive's root.
TEST_F(HostDrivesTest, OpensRegularFilesWithTheListingsRules) {
  WriteText(c_ + "/file.txt", "hello");
  fs::create_directories(c_ + "/dir");
  WriteText(c_ + "/dir/inner", "abcdef");
  // Both links lead to things that exist on the same drive, so a refusal below is due to the link
  // and not to its target.
  fs::create_symlink(c_ + "/file.txt", c_ + "/link");
  fs::create_symlink(c_ + "/dir", c_ + "/dirlink");
  ASSERT_EQ(::mkfifo((c_ + "/fifo").c_str(), 0644), 0);
  HostPlatform h = t_.Make();

  std::unique_ptr<platform::File> f = h.OpenFile("C:\\dir\\", "inner");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Size(), 6u);
  char buf[16] = {};
  // Only 4 bytes lie between offset 2 and the end of the 6-byte file. The read returns that count
  // instead of failing, although 16 were asked for.
  EXPECT_EQ(f->ReadAt(2, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  struct stat st {};
  ASSERT_EQ(::stat((c_ + "/dir/inner").c_str(), &st), 0);
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  // The time is compared with stat's own answer to the nanosecond, so a rounding to whole seconds
  // would show.
  ASSERT_TRUE(f->WriteTime(&seconds, &nanos));
  EXPECT_EQ(seconds, st.st_mtim.tv_sec);
  EXPECT_EQ(nanos, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  EXPECT_NE(h.OpenFile("C:\\", "file.txt"), nullptr);
  EXPECT_NE(h.OpenFile("C:\\dir\\..\\..\\", "file.txt"), nullptr);  // ".." stops at the root

  // The code tells where the path failed: a link or a gap in the directory part gives path not
  // found, one at the final name gives file not found, and something that exists but is no regular
  // file gives access denied. The FIFO has no writer, so an ordinary blocking open would hang the
  // test.
  struct Bad {
    const char* what;
    const char* directory;
    const char* name;
    std::uint32_t code;
  } bad[] = {
      {"a link to a file", "C:\\", "link", platform::kErrorFileNotFound},
      {"a file through a link to a folder", "C:\\dirlink\\", "inner", platform::kErrorPathNotFound},
      {"a FIFO, without blocking", "C:\\", "fifo", platform::kErrorAccessDenied},
      {"a folder", "C:\\", "dir", platform::kErrorAccessDenied},
      {"a missing file", "C:\\", "nope", platform::kErrorFileNotFound},
      {"the name ..", "C:\\dir\\", "..", platform::kErrorFileNotFound},
      {"a name with a slash", "C:\\", "dir/inner", platform::kErrorFileNotFound},
      {"a drive that does not exist", "H:\\", "file.txt", platform::kErrorPathNotFound},
  };
  for (const Bad& b : bad) {
    // Reset for every row, so that no row can pass on the code left by the one before it.
    platform::SetLastError(0);
    EXPECT_EQ(h.OpenFile(b.directory, b.name), nullptr) << b.what;
    EXPECT_EQ(platform::LastError(), b.code) << b.what;
  }
}

// A sparse host file answers its holes as its file system keeps them (ext4
// and tmpfs: in blocks of 4 KiB), a hole after the last data included, and
// reads as before. Bytes at 0..10 and 1 MiB + 100..5000, 8 KiB at 2 MiB with
// its first 4 KiB punched out again, the length 3 MiB + 100.
TEST_F(HostDrivesTest, ASparseFileAnswersItsHolesAsItsFileSystemKeepsThem) {
  const std::string path = c_ + "/sparse";
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kSize = 3 * kMiB + 100;
  // The expected contents in memory, kept in step with each change made to the file. Holes read as
  // zeros, which is what it starts with.
  std::string want(kSize, '\0');
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Writes the same bytes to the file and to want.
    auto put = [&](std::uint64_t at, std::size_t n, char c) {
      const std::string bytes(n, c);
      ASSERT_EQ(::pwrite(fd, bytes.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
      want.replace(at, n, bytes);
    };
    put(0, 10, 'a');
    // Bytes 100 to 4999 past 1 MiB touch two blocks of 4 KiB, so the data region found later is
    // the full 8192 bytes.
    put(kMiB + 100, 4900, 'b');
    put(2 * kMiB, 8192, 'c');
    // Extends the file past its last data, which leaves the final hole and a length that is no
    // multiple of the block size.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    // Frees the first half of the 'c' data. Linux requires the keep-size flag together with the
    // punch-hole flag.
    const bool punched = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * kMiB, 4096) == 0;
    ::fsync(fd);
    ::close(fd);
    if (!punched) GTEST_SKIP() << "the test folder's file system punches no holes";
    // The freed range now reads as zeros. This is done only after a successful punch, since the
    // test is skipped otherwise.
    want.replace(2 * kMiB, 4096, std::string(4096, '\0'));
  }
  struct statfs where {};
  ASSERT_EQ(::statfs(path.c_str(), &where), 0);
  // The region borders below are multiples of 4 KiB. Another file system may keep holes in other
  // units or report none, and the expected numbers would not apply.
  if (where.f_type != EXT4_SUPER_MAGIC && where.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "the test folder is neither on ext4 nor on tmpfs, whose blocks this test knows";
  HostPlatform h = t_.Make();
  std::unique_ptr<platform::File> f = h.OpenFile("C:\\", "sparse");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->Size(), kSize);
  using testsupport::Region;
  // Each region is a hole flag, its start and its end, with the end not included. Data borders are
  // rounded out to blocks: the 10 bytes at the start occupy 0 to 4096. The last hole stops at the
  // file's length, not at a block border.
  EXPECT_EQ(testsupport::WalkHoles(*f, kSize), (std::vector<Region>{{false, 0, 4096},
                                                                    {true, 4096, kMiB},
                                                                    {false, kMiB, kMiB + 8192},
                                                                    {true, kMiB + 8192, 2 * kMiB + 4096},
                                                                    {false, 2 * kMiB + 4096, 2 * kMiB + 8192},
                                                                    {true, 2 * kMiB + 8192, kSize}}));
  // The answer for an offset is whether it lies in a hole and where that region ends. The rows ask
  // on both sides of a border: 4095 is still data up to 4096, and 4096 begins the hole that runs
  // to 1 MiB. From the file's end onwards the answer is no hole, with the size as its end.
  struct Ask {
    std::uint64_t offset;
    bool hole;
    std::uint64_t end;
  } asks[] = {
      {4095, false, 4096},          {4096, true, kMiB},   {kMiB - 1, true, kMiB},
      {kMiB + 5000, false, kMiB + 8192}, {2 * kMiB, true, 2 * kMiB + 4096},
      {kSize - 1, true, kSize},    // in the hole after the last data
      {kSize, false, kSize},       // at the end: no region
      {kSize + kMiB, false, kSize},
  };
  for (const Ask& a : asks) {
    std::uint64_t end = 0;
    EXPECT_EQ(f->HoleAt(a.offset, &end), a.hole) << a.offset;
    EXPECT_EQ(end, a.end) << a.offset;
  }
  // Filled with a character that does not occur in want, so any byte the read leaves untouched
  // makes the comparison fail.
  std::string got(kSize, '?');
  ASSERT_EQ(f->ReadAt(0, got.data(), got.size()), static_cast<std::int64_t>(kSize));
  // Compared as a truth value, because EXPECT_EQ would print both 3 MiB strings on failure.
  EXPECT_TRUE(got == want);

  // Cut to 2 MiB after the open: the hole ends where the file now ends, and
  // what is gone is data, which the read then finds missing.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(2 * kMiB)), 0);
  // The open file still goes by the length it had when opened. Offsets from 2 MiB on are therefore
  // reported as data up to kSize and not as a hole, since a hole would be taken for zeros that the
  // file no longer has.
  const Ask shrunk[] = {
      {kMiB + 8192, true, 2 * kMiB},
      {2 * kMiB, false, kSize},
      {2 * kMiB + 4096 + 1, false, kSize},
  };
  for (const Ask& a : shrunk) {
    std::uint64_t end = 0;
    EXPECT_EQ(f->HoleAt(a.offset, &end), a.hole) << a.offset;
    EXPECT_EQ(end, a.end) << a.offset;
  }
  char byte = 0;
  // The counterpart of the rows above: a read where data was announced returns 0 bytes, which is
  // how a caller notices the cut.
  EXPECT_EQ(f->ReadAt(2 * kMiB, &byte, 1), 0);
}

// The copy of a sparse host file keeps its holes: the same bytes in no more
// room than its data's blocks (and the copy's own map).
TEST_F(HostDrivesTest, ACopyOfASparseFileKeepsItsHoles) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string path = c_ + "/sparse";
  std::string want(6 * kMiB + 5, '\0');
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The second write starts one byte past a block border, so neither its start nor its end is
    // aligned.
    for (const std::uint64_t at : {std::uint64_t{0}, 3 * kMiB + 1}) {  // bound: two writes
      const std::string bytes(5000, 'z');
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), 5000);
      want.replace(at, bytes.size(), bytes);
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(want.size())), 0);
    ::close(fd);
  }
  struct stat made {};
  ASSERT_EQ(::stat(path.c_str(), &made), 0);
  // st_blocks counts units of 512 bytes. The two writes need about 16 KiB, so 1 MiB or more means
  // that the file system stored the zeros and the comparison of sizes would prove nothing.
  if (made.st_blocks * 512 >= static_cast<off_t>(kMiB)) GTEST_SKIP() << "the test folder keeps no holes";

  HostPlatform h = t_.Make();
  platform::Install(&h);
  // Removes the host even when an ASSERT leaves the test early. It is declared after h and so
  // destroyed before it, which leaves no moment in which a dead host is installed.
  struct Uninstall {
    ~Uninstall() { platform::Install(nullptr); }
  } uninstall;
  PartInfo part;
  part.Letter = 'C';
  part.Type = 7;
  part.MountRoot = "C:";
  std::string directory, error;
  FileItem item;
  // Splits the path into the directory and the item found there, the pair that CopyToHost takes
  // for each source.
  ASSERT_TRUE(FindItem(&part, "\\sparse", &directory, &item, &error)) << error;
  class Quiet final : public CopyView {
   public:
    void Progress(const CopyProgress&) override {}
    // The destination is a fresh directory, so this question is not expected to come up.
    Answer AskOverwrite(const std::string&) override { return Answer::kCancel; }
    void Report(const std::string&) override {}
    bool Cancelled() override { return false; }
  } view;
  ntfsfix::TempDir dest;
  ASSERT_TRUE(CopyToHost(&part, {{directory, item}}, dest.Path(), view).Ok());
  const std::string copy = dest / "sparse";
  // Asks for one byte more than the source has, so a copy that is too long fails as well.
  EXPECT_TRUE(ReadBytes(copy, want.size() + 1) == want);
  struct stat st {};
  // The data fills 4 blocks, 16 KiB. The limit below is 5 * 4096 + 64 * 1024 = 86016 bytes, which
  // leaves room for the file system's own bookkeeping but is far below the 6 MiB of a copy without
  // holes.
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // Data in blocks 0..1 and 768..769 of 4 KiB.
  EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 5 * 4096 + 64 * 1024);
}

// The copy out of a host drive, as the command line's --copy runs it: a
// folder tree comes out byte for byte (cmp says so) with every file's mtime,
// nanoseconds included.
TEST_F(HostDrivesTest, CopiesAFolderTreeByteForByteWithItsTimes) {
  if (FindTool("cmp").empty()) GTEST_SKIP() << "cmp missing";
  std::string big(300 * 1024 + 7, '\0');  // not a whole number of any block size
  // The multiplication alone repeats every 256 bytes. The shifted part changes every 512 bytes, so
  // neighbouring 512-byte pieces differ and a swapped or repeated one is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  // The sizes go round the edges of a copy loop: nothing, one byte, many buffers with a remainder,
  // and one byte more than 4096. The folders test that missing directories are made at the
  // destination.
  const struct {
    const char* rel;
    std::string bytes;
  } files[] = {
      {"tree/empty", ""},
      {"tree/one", "x"},
      {"tree/big.bin", big},
      {"tree/sub/inner.txt", "inner text\n"},
      {"tree/sub/deeper/last", std::string(4097, 'q')},
  };
  // Times are set after the contents, since writing would stamp the file anew. The index keeps
  // them a day and a nanosecond apart: file 2 gets 1500172800 seconds and 123456791 nanoseconds.
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const std::string path = c_ + "/" + files[i].rel;
    WriteText(path, files[i].bytes);
    // Times of the past, apart from each other, so that a copy stamped "now"
    // or with another file's time shows.
    const timespec times[2] = {{1600000000, 0},
                               {static_cast<time_t>(1500000000 + 86400 * i), static_cast<long>(123456789 + i)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  HostPlatform h = t_.Make();
  platform::Install(&h);
  // Takes the host out again on every way out of the test, including a failed ASSERT, and before h
  // itself is destroyed.
  struct Uninstall {
    ~Uninstall() { platform::Install(nullptr); }
  } uninstall;
  PartInfo part;
  part.Letter = 'C';
  part.Type = 7;
  part.MountRoot = "C:";
  std::string directory, error;
  FileItem item;
  ASSERT_TRUE(FindItem(&part, "\\tree", &directory, &item, &error)) << error;
  // Keeps every reported message, so that the test can require that there were none.
  class Reports final : public CopyView {
   public:
    std::vector<std::string> lines;
    void Progress(const CopyProgress&) override {}
    Answer AskOverwrite(const std::string&) override { return Answer::kCancel; }
    void Report(const std::string& message) override { lines.push_back(message); }
    bool Cancelled() override { return false; }
  } view;
  ntfsfix::TempDir dest;
  // Only the top folder is handed over. Everything below it has to be found by the copy itself.
  CopyResult result = CopyToHost(&part, {{directory, item}}, dest.Path(), view);
  EXPECT_TRUE(result.Ok());
  // The count covers the five files and not the folders tree, sub and deeper.
  EXPECT_EQ(result.copied, std::size(files));
  EXPECT_EQ(view.lines, std::vector<std::string>{});

  for (const auto& f : files) {
    const std::string original = c_ + "/" + f.rel;
    const std::string copy = dest / f.rel;
    // cmp exits with 0 only for identical files, and its output names the first difference in the
    // failure message.
    testsupport::ChildResult same = testsupport::RunProgram({"cmp", original, copy});
    EXPECT_TRUE(same.Ok()) << f.rel << ": " << same.how << " " << same.out << same.err;
    struct stat a {}, b {};
    ASSERT_EQ(::stat(original.c_str(), &a), 0) << f.rel;
    ASSERT_EQ(::stat(copy.c_str(), &b), 0) << f.rel;
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec) << f.rel;
    EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec) << f.rel;
  }
}

// SetUp creates the mount point but puts nothing in it. As the root shows no dot entries, there is
// no first entry to return, and the search fails at once instead of giving an empty list.
TEST_F(HostDrivesTest, EmptyRootFailsWithFileNotFound) {
  HostPlatform h = t_.Make();
  Listing l = ListAll(h, "C:\\*");
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.error, platform::kErrorFileNotFound);
}

TEST_F(HostDrivesTest, UnreadableDirectoryIsAccessDenied) {
  fs::create_directories(c_ + "/secret");
  // Root's own directory, closed to others; without root, closed to its owner too.
  ::chmod((c_ + "/secret").c_str(), ::geteuid() == 0 ? 0700 : 0000);
  HostPlatform h = t_.Make();
  // Unlike the tests with disks, the host is made before the child starts, and only the search
  // itself runs without rights. Code 1 means the directory was listed, code 2 that it failed with
  // another error.
  testsupport::ChildResult r = AsUnprivileged([&] {
    FindData d;
    if (h.FindFirst("C:\\\\secret\\*", &d) != nullptr) return 1;
    return platform::LastError() == platform::kErrorAccessDenied ? 0 : 2;
  });
  if (r.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << r.how;
  EXPECT_TRUE(r.Ok()) << r.how;
  ::chmod((c_ + "/secret").c_str(), 0700);
}

TEST_F(HostDrivesTest, FreeSpaceIsStatvfsOfTheMountPoint) {
  HostPlatform h = t_.Make();
  platform::FreeSpace f;
  ASSERT_TRUE(h.DiskFreeSpace("C:", &f));
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(c_.c_str(), &sv), 0);
  // f_blocks is counted in units of f_frsize, not of f_bsize, so the product must use the former.
  EXPECT_EQ(f.TotalBytes, static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize);
  // Free counts move with other writers on the same file system: compare loosely.
  EXPECT_LE(f.FreeToCaller, f.TotalFree);
  EXPECT_LE(f.TotalFree, f.TotalBytes);
  // Two measurements at different moments: a difference of up to 64 MiB is accepted.
  EXPECT_NEAR(static_cast<double>(f.TotalFree), static_cast<double>(sv.f_bfree) * sv.f_frsize, 64.0 * (1 << 20));
  platform::SetLastError(0);
  EXPECT_FALSE(h.DiskFreeSpace("H:", &f));
  EXPECT_EQ(platform::LastError(), platform::kErrorPathNotFound);
}

TEST(HostMountsTest, AnotherFileSystemBelowOrOverTheMountPointIsNeverListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  FakeTree t;
  t.Disk("sda", 64);
  t.Partition("sda", "sda1", 32);
  t.Node("sda1", Sectors(4, 512));
  std::string c = t.MountPoint("mnt/c");
  fs::create_directories(c + "/other");
  WriteText(c + "/file", "x");
  // The table names only the mount at c and is not changed afterwards, so the host cannot learn
  // from it about the mounts made below.
  t.Mounts({"28 1 8:1 / " + c + " rw - ext4 /dev/sda1 rw"});
  // Made before the mounts, so each listing and open must notice by itself that it has met another
  // file system.
  HostPlatform h = t.Make();
  if (::mount("qm-test", (c + "/other").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  WriteText(c + "/other/inside", "y");
  // The directory belongs to the drive's own tree, yet what is seen there now is the tmpfs. It is
  // treated like a path that does not exist.
  Listing below = ListAll(h, "C:\\\\other\\*");
  EXPECT_FALSE(below.ok);
  EXPECT_EQ(below.error, platform::kErrorPathNotFound);
  EXPECT_EQ(h.OpenFile("C:\\other\\", "inside"), nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorPathNotFound);
  ::umount((c + "/other").c_str());

  // Now the drive's own root is covered. The error is not ready instead of path not found, because
  // the drive exists but its volume cannot be seen.
  ASSERT_EQ(::mount("qm-test", c.c_str(), "tmpfs", 0, "size=1m"), 0);
  WriteText(c + "/over", "z");
  Listing over = ListAll(h, "C:\\*");
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.error, platform::kErrorNotReady);
  platform::FreeSpace f;
  // The free space must be refused too, as it would be that of the tmpfs.
  EXPECT_FALSE(h.DiskFreeSpace("C:", &f));
  ::umount(c.c_str());
  // With the cover removed, the same host lists the drive again: the earlier failure is not
  // remembered.
  EXPECT_TRUE(ListAll(h, "C:\\*").ok);
}

// Serial numbers of volumes made by the real tools.
TEST(HostSerialTest, SerialsAsTheBootSectorsHoldThem) {
  FakeTree t;
  t.Disk("sda", 1 << 17);
  const std::string root = t.Path("");
  // The FAT tools are told which serial to write. For ext4 the expected number is the first eight
  // hex digits of the UUID. mkntfs is given none, so its serial is read back from the node.
  struct Row {
    const char* what;
    const char* part;
    std::uint64_t bytes;  // the node is made of this size first; 0: the tool makes it
    const char* tool;     // formats the node with args, "$N" standing for the node; null: none
    std::vector<std::string> args;
    bool ok;
    std::uint32_t serial;  // 0: read from the boot sector (NTFS)
  } rows[] = {
      {"FAT32", "sda1", 0, "mkfs.fat", {"-F", "32", "-i", "1234ABCD", "-C", "$N", "40000"}, true, 0x1234ABCD},
      {"FAT16", "sda2", 0, "mkfs.fat", {"-F", "16", "-i", "0BADF00D", "-C", "$N", "16384"}, true, 0x0BADF00D},
      {"NTFS", "sda3", 16 << 20, "mkntfs", {"-F", "-Q", "-q", "$N"}, true, 0},
      {"ext4", "sda4", 8 << 20, "mkfs.ext4", {"-q", "-F", "-U", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "$N"}, true,
       0x1b4e28ba},
      {"no file system", "sda5", 1 << 20, nullptr, {}, false, 0},
  };
  // A row without a tool is never missing: it tests the volume that has no file system.
  auto missing = [](const Row& r) { return r.tool != nullptr && FindTool(r.tool).empty(); };
  std::vector<std::string> mounts;
  // Serves both as mount id and as minor device number, so each row gets a distinct pair.
  int id = 40;
  for (const Row& r : rows) {
    // Every row gets its partition and mount line, even if its tool is missing. Otherwise the
    // later drives would move up and the index would no longer match rows[i].
    t.Partition("sda", r.part, 1024);
    std::string number = std::to_string(id++);
    mounts.push_back(number + " 28 8:" + number + " / " + t.MountPoint(r.part) + " rw - auto /dev/" + r.part + " rw");
  }
  t.Mounts(mounts);
  for (const Row& r : rows) {
    if (missing(r)) continue;
    const std::string node = t.Dev() + "/" + r.part;
    // For the tools that format an existing file. The FAT rows have size 0 because mkfs.fat
    // creates the file itself with -C.
    if (r.bytes != 0) {
      ASSERT_TRUE(Runs({"truncate", "-s", std::to_string(r.bytes), node})) << r.what;
    }
    if (r.tool == nullptr) continue;
    std::vector<std::string> argv = {r.tool};
    for (const std::string& a : r.args) argv.push_back(a == "$N" ? node : a);
    ASSERT_TRUE(Runs(argv)) << r.what;
  }
  // Made after all the formatting, so the nodes are complete when the host first sees them.
  HostPlatform h = t.Make();
  ASSERT_EQ(h.Drives().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    if (missing(r)) continue;
    std::uint32_t serial = 0;
    std::string letter(1, h.Drives()[i].letter);
    EXPECT_EQ(h.VolumeSerial(letter + ":\\", &serial), r.ok) << r.what;
    std::uint32_t want = r.serial;
    if (r.ok && want == 0) {
      // 80 bytes reach just past the 8-byte serial that NTFS keeps at offset 72 of its boot
      // sector.
      std::string boot = ReadBytes(t.Dev() + "/" + r.part, 80);
      ASSERT_EQ(boot.size(), 80u);
      // Takes the low four bytes, stored lowest first, by going from offset 75 down to 72. Bytes
      // 78 56 34 12 give 0x12345678.
      for (int b = 3; b >= 0; --b) want = want << 8 | static_cast<unsigned char>(boot[72 + b]);
    }
    if (r.ok) {
      EXPECT_EQ(serial, want) << r.what;
    }
  }
}

// A stick formatted whole (mkfs.fat on the disk itself) and mounted: the
// disk is one partition from sector 0, which gets the letter of its mount.
TEST(HostWholeDiskTest, AWholeDiskFileSystemIsOnePartitionWithItsDrivesLetter) {
  if (FindTool("mkfs.fat").empty()) GTEST_SKIP() << "mkfs.fat is missing";
  FakeTree t;
  t.Disk("sdb", 65536, 512, true);
  const std::string node = t.Dev() + "/sdb";
  // mkfs.fat counts in KiB, and 32768 KiB are the 65536 sectors of 512 bytes announced in sysfs.
  ASSERT_TRUE(Runs({"mkfs.fat", "-F", "16", "-i", "5EAF1099", "-C", node, "32768"}));
  t.Mounts({"40 28 8:16 / " + t.MountPoint("stick") + " rw - vfat /dev/sdb rw"});
  HostPlatform h = t.Make();
  ASSERT_EQ(h.Disks().size(), 1u);
  ASSERT_EQ(h.Drives().size(), 1u);

  platform::Install(&h);
  std::vector<std::string> boxes;
  platform::SetMessageSink([&](const std::string&, const std::string& text) { boxes.push_back(text); });
  DiskInfo* disk = OpenPhysicalDisk(0);
  platform::SetMessageSink(nullptr);
  platform::Install(nullptr);
  ASSERT_NE(disk, nullptr);
  // Puts the disk into the global table, so that ResetDriveTable releases it. Reset does this on
  // every way out of the test.
  DiskTable[0] = disk;
  struct Reset {
    ~Reset() { ResetDriveTable(); }
  } reset;
  EXPECT_TRUE(boxes.empty());
  ASSERT_NE(disk->Partitions, nullptr);
  const PartInfo& p = *disk->Partitions;
  EXPECT_EQ(p.Next, nullptr);
  // There is no partition table to read, so the single entry spans the disk: start 0 and all 65536
  // sectors.
  EXPECT_EQ(p.StartSector, 0u);
  EXPECT_EQ(p.SectorCount, 65536u);
  // The partition id used for FAT16, which here has to come from the file system itself, since no
  // table entry states it. For the same reason there is no active flag, hence the '-' below.
  EXPECT_EQ(p.Type, 6u);
  EXPECT_EQ(p.ActiveMark, '-');
  EXPECT_EQ(p.Serial, 0x5EAF1099u);
  EXPECT_EQ(p.Letter, h.Drives()[0].letter);
}

// The drive mounted from a byte range of a disk: the same bytes exactly,
// from sysfs's start and size (512-byte units whatever the sector size), or
// a disk formatted whole.
TEST(HostMountedFromTest, TheDriveMountedFromExactlyThoseBytes) {
  FakeTree t;
  t.Disk("sda", 1000000, 4096);
  // Size first, then start, both in 512-byte units: sda1 begins at 1 MiB and is 2 MiB long
  // although its disk has 4096-byte sectors.
  t.Partition("sda", "sda1", 4096, 2048);
  t.Partition("sda", "sda2", 2048, 8192);
  t.Disk("sdb", 65536, 512, true);
  t.Disk("sdc", 65536);
  t.Partition("sdc", "sdc1", 1024, 2048);
  // These nodes hold only 4 KiB each, so a range can be matched by the numbers in sysfs but not by
  // the nodes' lengths.
  for (const char* n : {"sda", "sda1", "sda2", "sdb", "sdc", "sdc1"}) t.Node(n, Sectors(8, 512));
  // sdc1 is left out, which gives the case of a partition that exists but is not mounted.
  t.Mounts({
      "28 1 8:1 / " + t.MountPoint("mnt/a") + " rw - ext4 /dev/sda1 rw",
      "29 28 8:2 / " + t.MountPoint("mnt/b") + " rw - vfat /dev/sda2 rw",
      "30 28 8:16 / " + t.MountPoint("stick") + " rw - vfat /dev/sdb rw",
  });
  HostPlatform h = t.Make();
  ASSERT_EQ(h.Disks().size(), 3u);
  constexpr std::uint64_t kUnit = 512;
  // The disk numbers are 0 for sda, 1 for sdb and 2 for sdc. Offset and length are in bytes and
  // must both match: one byte less or one sector later finds nothing. The row in 4096-byte sectors
  // asks for what results if sysfs's numbers are multiplied by the disk's sector size.
  struct Row {
    const char* name;
    unsigned disk;
    std::uint64_t offset, length;
    const char* root;  // "" for none
    const char* mountPoint;
    const char* fsType;
  } rows[] = {
      {"a partition", 0, 2048 * kUnit, 4096 * kUnit, "C:", "mnt/a", "ext4"},
      {"another partition", 0, 8192 * kUnit, 2048 * kUnit, "D:", "mnt/b", "vfat"},
      {"one byte short", 0, 2048 * kUnit, 4096 * kUnit - 1, "", "", ""},
      {"one sector later", 0, 2049 * kUnit, 4096 * kUnit, "", "", ""},
      {"in 4,096-byte sectors", 0, 2048 * 4096, 4096 * 4096, "", "", ""},
      {"a disk formatted whole", 1, 0, 65536 * kUnit, "E:", "stick", "vfat"},
      {"part of a disk formatted whole", 1, 0, 32768 * kUnit, "", "", ""},
      {"a disk with partitions, taken whole", 0, 0, 1000000 * kUnit, "", "", ""},
      {"a partition not mounted", 2, 2048 * kUnit, 1024 * kUnit, "", "", ""},
      {"the bytes of a partition of another disk", 1, 2048 * kUnit, 4096 * kUnit, "", "", ""},
      {"no such disk", 3, 2048 * kUnit, 4096 * kUnit, "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    platform::MountedDrive d;
    const bool found = h.MountedFrom(r.disk, r.offset, r.length, &d);
    // An empty expected root stands for no drive, so one comparison covers both outcomes.
    EXPECT_EQ(found, *r.root != '\0');
    if (!found) continue;
    EXPECT_EQ(d.root, r.root);
    EXPECT_EQ(d.mountPoint, t.Path(r.mountPoint));
    EXPECT_EQ(d.fsType, r.fsType);
    // The root names the drive as the listing and the free space take it.
    EXPECT_EQ(h.DriveType(d.root + "\\"), r.disk == 1 ? platform::kDriveRemovable : platform::kDriveFixed);
  }
}

// The real machine, with a disk image attached read-only to a loop device.
class LoopDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    if (FindTool("losetup").empty() || FindTool("sfdisk").empty() || FindTool("mkfs.fat").empty())
      GTEST_SKIP() << "losetup, sfdisk or mkfs.fat missing";
    image_ = dir_ / "disk.img";
    std::string part = dir_ / "part.fat";
    // The partition ends at sector 2048 + 143360 = 145408, which is 71 MiB, so an image of 80 MiB
    // has room for it.
    ASSERT_TRUE(Runs({"truncate", "-s", "80M", image_}));
    ASSERT_TRUE(Runs({"sfdisk", "-q", image_}, script_));
    // 71680 KiB are 143360 sectors of 512 bytes, exactly the size of the partition in script_.
    ASSERT_TRUE(Runs({"mkfs.fat", "-F", "32", "-i", "5A5A1234", "-C", part, "71680"}));
    // Copies the file system to sector 2048, where the partition starts. Without notrunc, dd would
    // cut off the image behind the copied data, and a backup GPT at its end would be lost.
    ASSERT_TRUE(Runs({"dd", "if=" + part, "of=" + image_, "bs=512", "seek=2048", "conv=notrunc", "status=none"}));
    // Attaches the image read-only to the first free loop device, prints that device's name, and
    // has the kernel look for partitions.
    testsupport::ChildResult attached = testsupport::RunProgram({"losetup", "-r", "-f", "--show", "-P", image_});
    if (!attached.Ok()) GTEST_SKIP() << "losetup cannot attach a loop device here: " << attached.err;
    // Extraction by >> stops at white space and so drops the newline after the name.
    std::istringstream(attached.out) >> loop_;
    ASSERT_EQ(loop_.rfind("/dev/loop", 0), 0u) << loop_;
    // Waits until udev has dealt with the new devices. The result is not checked, so a machine
    // without udevadm can still run the test.
    testsupport::RunProgram({"udevadm", "settle"});
  }
  void TearDown() override {
    // Also runs after a skipped or failed SetUp. An empty name means that nothing was attached.
    if (loop_.empty()) return;
    // udev may still hold the new partition device for a moment.
    bool detached = false;
    // Up to 20 attempts with a pause of 0.1 seconds after each failure, about two seconds in all.
    for (int i = 0; i < 20 && !detached; ++i) {
      detached = testsupport::RunProgram({"losetup", "-d", loop_}).Ok();
      if (!detached) ::usleep(100000);
    }
    EXPECT_TRUE(detached) << "could not detach " << loop_;
  }
  ntfsfix::TempDir dir_;
  // A member and not a local, so that a derived fixture can replace it before calling this SetUp.
  std::string script_ = "start=2048, size=143360, type=c, bootable\n";  // sfdisk's input
  std::string image_;
  std::string loop_;
};

TEST_F(LoopDeviceTest, AttachedImageIsScannedAsAPhysicalDisk) {
  // The real directories of the machine, so the number and kinds of other disks are unknown, and
  // the test first has to find its own.
  HostPlatform h("/sys", "/proc", "/dev");
  // Removes the five characters of "/dev/".
  std::string name = loop_.substr(5);
  // The count itself serves as "not found", because it is no valid index. The ASSERT_LT below
  // relies on this.
  std::size_t n = h.Disks().size();
  for (std::size_t i = 0; i < h.Disks().size(); ++i) {
    EXPECT_NE(h.Disks()[i].name, name + "p1") << "a partition listed as a disk";
    if (h.Disks()[i].name == name) n = i;
  }
  ASSERT_LT(n, h.Disks().size()) << name << " is not among the disks";
  EXPECT_EQ(h.Disks()[n].sectorSize, 512u);
  // Loop devices are numbered after every other kind of disk.
  for (std::size_t i = n + 1; i < h.Disks().size(); ++i) EXPECT_EQ(h.Disks()[i].name.rfind("loop", 0), 0u);

  std::unique_ptr<platform::Device> dev = h.OpenDevice("\\\\.\\PHYSICALDRIVE" + std::to_string(n));
  ASSERT_NE(dev, nullptr) << platform::LastError();
  std::vector<char> buf(512);
  ASSERT_TRUE(dev->Read(buf.data(), 512, nullptr));
  // The device's first sector must be that of the image file, which proves that the number belongs
  // to the disk just attached.
  EXPECT_EQ(std::string(buf.data(), 512), ReadBytes(image_, 512));

  // The scan names disks 0 to 9 only; on a machine busy with other loop
  // devices this one may come later.
  if (n >= 10) GTEST_SKIP() << name << " is disk " << n << ", past the ten disks a scan reaches";
  platform::Install(&h);
  // Collects the boxes of the scan, which must stay empty. Sink and host are both removed before
  // the first ASSERT can leave the test.
  std::vector<std::string> boxes;
  platform::SetMessageSink([&](const std::string&, const std::string& text) { boxes.push_back(text); });
  DiskInfo* disk = OpenPhysicalDisk(static_cast<std::uint8_t>(n));
  platform::SetMessageSink(nullptr);
  platform::Install(nullptr);
  ASSERT_NE(disk, nullptr);
  // Freed, and the device closed, at the end of the test.
  DiskTable[0] = disk;
  struct Reset {
    ~Reset() { ResetDriveTable(); }
  } reset;
  EXPECT_TRUE(boxes.empty());
  ASSERT_NE(disk->Partitions, nullptr);
  const PartInfo& p = *disk->Partitions;
  // The values of script_ come back through the partition table: start and size, type c as 0x0C,
  // and bootable as '+'. The serial is the one given to mkfs.fat.
  EXPECT_EQ(p.StartSector, 2048u);
  EXPECT_EQ(p.SectorCount, 143360u);
  EXPECT_EQ(p.Type, 0x0Cu);
  EXPECT_EQ(p.ActiveMark, '+');
  EXPECT_EQ(p.Serial, 0x5A5A1234u);
  EXPECT_EQ(p.Next, nullptr);
}

// The same over a GPT disk: the host backend hands the loop device over as
// it is, and the scan reads its GPT.
class GptLoopDeviceTest : public LoopDeviceTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which feeds it to sfdisk. The range stays the same, since the
    // base class copies its file system to sector 2048. The type GUID is that of a basic data
    // partition, which does not say which file system is inside.
    script_ =
        "label: gpt\nstart=2048, size=143360, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"loop data\", "
        "attrs=\"LegacyBIOSBootable\"\n";
    LoopDeviceTest::SetUp();
  }
};

TEST_F(GptLoopDeviceTest, AttachedGptImageIsScannedAsAPhysicalDisk) {
  HostPlatform h("/sys", "/proc", "/dev");
  const std::string name = loop_.substr(5);
  // Starts at the count, which is no valid index and so means that the loop device was not found.
  std::size_t n = h.Disks().size();
  for (std::size_t i = 0; i < h.Disks().size(); ++i)
    if (h.Disks()[i].name == name) n = i;
  ASSERT_LT(n, h.Disks().size()) << name << " is not among the disks";
  // The scan names disks 0 to 9 only; on a machine busy with other loop
  // devices this one may come later.
  if (n >= 10) GTEST_SKIP() << name << " is disk " << n << ", past the ten disks a scan reaches";

  platform::Install(&h);
  std::vector<std::string> boxes;
  platform::SetMessageSink([&](const std::string&, const std::string& text) { boxes.push_back(text); });
  DiskInfo* disk = OpenPhysicalDisk(static_cast<std::uint8_t>(n));
  platform::SetMessageSink(nullptr);
  platform::Install(nullptr);
  ASSERT_NE(disk, nullptr);
  // From here on the global table owns the disk, and Reset releases it however the test ends.
  DiskTable[0] = disk;
  struct Reset {
    ~Reset() { ResetDriveTable(); }
  } reset;
  EXPECT_TRUE(boxes.empty());
  ASSERT_NE(disk->Partitions, nullptr);
  const PartInfo& p = *disk->Partitions;
  EXPECT_EQ(p.StartSector, 2048u);
  EXPECT_EQ(p.SectorCount, 143360u);
  EXPECT_EQ(p.Type, 0x0Cu);  // FAT32 by its boot sector
  // Set from the legacy boot attribute of the GPT entry, as the active flag of an MBR entry does
  // in the test above.
  EXPECT_EQ(p.ActiveMark, '+');
  EXPECT_EQ(p.Serial, 0x5A5A1234u);
  // The name exists only in the GPT entry, so it shows that the GPT itself was read.
  EXPECT_EQ(p.Name, "loop data");
  EXPECT_EQ(p.Next, nullptr);
}

}  // namespace
