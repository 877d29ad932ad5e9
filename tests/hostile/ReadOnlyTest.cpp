// Nothing is ever opened for writing: every open the backends make, and the
// libraries under them (libblkid, libntfs-3g), asks for read-only access, and
// every descriptor they hold on an image or a device is read-only. The images
// here are writable copies, so a backend that asked for write access would
// get it and be caught.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "panels/Refresh.h"
#include "panels/Listing.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "readers/Readers.h"
#include "containers/ImagePlatform.h"
#include "platform/Platform.h"
#include "tests/hostile/OpenFiles.h"
#include "tests/hostile/OpenSpy.h"
#include "platform/HostPlatform.h"

namespace {

namespace fs = std::filesystem;

class NoSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int) override {}
  void AppendEntry(int, const std::string&) override {}
  void SetPanelPartition(int, PartInfo*) override {}
};

// Writable copies of real-tool images: a partitioned disk (FAT16, FAT32,
// FAT12 and NTFS boot sectors in an MBR/EBR chain) and a FAT16 volume
// without a partition table.
class ImageBackend : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = hostile::TempDir("read-only");
    for (const char* seed : {"partition_scan/mbr-ebr-chain", "fat_open/fat16"}) {
      fs::path to = dir_ / fs::path(seed).filename();
      fs::copy_file(fs::path(QM_SOURCE_DIR) / "fuzz/corpus" / seed, to);
      fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
      images_.push_back(to.string());
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::vector<std::string> images_;
};

// Every open seen while recording asks for no write; each path of paths was
// opened at least once.
void ExpectOnlyReadOnlyOpens(const std::vector<hostile::OpenCall>& calls, const std::vector<std::string>& paths) {
  for (const hostile::OpenCall& c : calls)
    EXPECT_TRUE(hostile::ReadOnly(c.flags)) << c.call << " " << c.path << " flags " << std::hex << c.flags;
  for (const std::string& p : paths) {
    bool seen = false;
    for (const hostile::OpenCall& c : calls) seen = seen || c.path == p;
    EXPECT_TRUE(seen) << p << " was never opened: the recording missed it";
  }
}

TEST_F(ImageBackend, EveryDescriptorOnAnImageIsReadOnly) {
  hostile::StartRecordingOpens();
  std::string error;
  std::vector<platform::ImageSpec> specs;
  for (const std::string& p : images_) specs.push_back({p, 512});
  auto backend = platform::ImagePlatform::Open(specs, &error);
  ASSERT_NE(backend, nullptr) << error;
  platform::Install(backend.get());
  platform::SetMessageSink([](const std::string&, const std::string&) {});

  // Everything that reads: the scan, a listing of every drive (the NTFS
  // reader reads the image through the backend's descriptor and must open
  // nothing of its own), every disk and the windows of C: and D:.
  NoSelectors selectors;
  ResetDriveTable();
  RefreshDriveTable(selectors);
  TextView view;
  for (char letter = 'C'; letter <= 'Y'; ++letter) {
    if (PartInfo* p = FindPartitionByLetter(letter)) LoadPanel(view, Panel1, p, "");
  }
  std::vector<std::unique_ptr<platform::Device>> devices;
  for (std::string name : {"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE1"}) {
    devices.push_back(backend->OpenDevice(name));
    ASSERT_NE(devices.back(), nullptr) << name;
  }
  for (char letter : {'C', 'D'}) {
    PartInfo* p = FindPartitionByLetter(letter);
    ASSERT_NE(p, nullptr) << letter;
    devices.push_back(RangeOf(*p).Open());
    ASSERT_NE(devices.back(), nullptr) << letter;
  }

  for (const platform::ImageDisk& disk : backend->Disks()) {
    ASSERT_FALSE(disk.source->Descriptors().empty()) << disk.path;
    for (int fd : disk.source->Descriptors()) {
      int flags = ::fcntl(fd, F_GETFL);
      ASSERT_GE(flags, 0);
      EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << disk.path;
    }
  }
  // Every descriptor of the process on an image, whoever opened it.
  for (const std::string& image : images_) {
    std::vector<hostile::OpenFile> open = hostile::DescriptorsOn(image);
    EXPECT_FALSE(open.empty()) << image;
    for (const hostile::OpenFile& f : open) EXPECT_EQ(f.flags & O_ACCMODE, O_RDONLY) << image << " fd " << f.fd;
  }

  devices.clear();
  ResetPanels();
  ResetDriveTable();
  platform::SetMessageSink(nullptr);
  platform::Install(nullptr);
  backend.reset();
  ExpectOnlyReadOnlyOpens(hostile::StopRecordingOpens(), images_);
}

TEST_F(ImageBackend, TheSourceOpenerNeverAsksForWriteAccess) {
  hostile::StartRecordingOpens();
  auto source = platform::OpenReadOnlySource(images_[0].c_str());
  ASSERT_NE(source, nullptr);
  int flags = ::fcntl(source->Fd(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(source->Fd(), F_GETFD) & FD_CLOEXEC, 0);
  char byte = 0;
  EXPECT_EQ(::write(source->Fd(), &byte, 1), -1);  // the descriptor itself refuses
  EXPECT_EQ(errno, EBADF);
  ExpectOnlyReadOnlyOpens(hostile::StopRecordingOpens(), {images_[0]});
}

// The host backend over a fake sysfs, procfs and dev tree: disk sda (an MBR
// whose one partition, from sector 4, holds the FAT16 seed volume) and its
// partition sda1 (the same volume) mounted at a folder of the tree. The
// nodes are writable regular files.
class HostBackend : public testing::Test {
 protected:
  void SetUp() override {
    root_ = hostile::TempDir("host");
    std::ifstream in(Seed("fat_open/fat16"), std::ios::binary);
    const std::string volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint32_t sectors = static_cast<std::uint32_t>(volume.size() / 512);
    std::string disk(4 * 512, '\0');
    auto put32 = [&disk](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) disk[at + i] = static_cast<char>(v >> (8 * i));
    };
    disk[446] = static_cast<char>(0x80);
    disk[446 + 4] = 0x06;  // FAT16
    put32(446 + 8, 4);
    put32(446 + 12, sectors);
    disk[510] = 0x55;
    disk[511] = static_cast<char>(0xAA);
    disk += volume.substr(0, std::size_t{sectors} * 512);
    Write("sys/block/sda/size", std::to_string(disk.size() / 512) + "\n");
    Write("sys/block/sda/queue/logical_block_size", "512\n");
    Write("sys/block/sda/removable", "0\n");
    Write("sys/block/sda/sda1/size", std::to_string(sectors) + "\n");
    Write("sys/block/sda/sda1/start", "4\n");
    Write("sys/block/sda/sda1/partition", "1\n");
    fs::create_directories(root_ / "dev");
    Write("dev/sda", disk);
    Write("dev/sda1", volume);
    for (const char* node : {"dev/sda", "dev/sda1"})
      fs::permissions(root_ / node, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_ / "mnt/c");
    // A mount's source names its node as /dev/NAME, looked up in the tree's dev.
    Write("proc/self/mountinfo", "40 1 8:1 / " + (root_ / "mnt/c").string() + " rw,relatime - vfat /dev/sda1 rw\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  static fs::path Seed(const std::string& name) { return fs::path(QM_SOURCE_DIR) / "fuzz/corpus" / name; }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::string Node(const char* name) const { return (root_ / "dev" / name).string(); }

  fs::path root_;
};

TEST_F(HostBackend, EveryOpenOfADiskOrVolumeIsReadOnly) {
  hostile::StartRecordingOpens();
  {
    platform::HostPlatform host((root_ / "sys").string(), (root_ / "proc").string(), (root_ / "dev").string(),
                                platform::HostOptions{true});
    ASSERT_EQ(host.Disks().size(), 1u);
    ASSERT_EQ(host.Drives().size(), 1u);
    platform::Install(&host);
    platform::SetMessageSink([](const std::string&, const std::string&) {});

    NoSelectors selectors;
    ResetDriveTable();
    RefreshDriveTable(selectors);
    PartInfo* c = FindPartitionByLetter('C');
    ASSERT_NE(c, nullptr) << "the FAT16 partition got no letter";
    TextView view;
    EXPECT_EQ(LoadPanel(view, Panel1, c, ""), 1);

    // While the volume is open: the disk's descriptor, through which it is
    // read; the mounted partition's node is not opened at all.
    std::vector<hostile::OpenFile> open = hostile::DescriptorsOn(Node("sda"));
    EXPECT_FALSE(open.empty());
    for (const hostile::OpenFile& f : open) EXPECT_EQ(f.flags & O_ACCMODE, O_RDONLY) << "fd " << f.fd;
    EXPECT_TRUE(hostile::DescriptorsOn(Node("sda1")).empty());
    ResetPanels();
    ResetDriveTable();
    platform::SetMessageSink(nullptr);
    platform::Install(nullptr);
  }
  ExpectOnlyReadOnlyOpens(hostile::StopRecordingOpens(), {Node("sda")});
}

}  // namespace
