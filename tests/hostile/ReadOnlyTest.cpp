// Nothing is ever opened for writing: every descriptor the backends hold on
// an image or a device is read-only by construction. The images here are
// writable copies, so a backend that asked for write access would get it and
// be caught.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "disk/Refresh.h"
#include "panels/Listing.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "platform/ImagePlatform.h"
#include "platform/NtfsLister.h"
#include "platform/Platform.h"
#include "tests/hostile/OpenFiles.h"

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

TEST_F(ImageBackend, EveryDescriptorOnAnImageIsReadOnly) {
  std::string error;
  std::vector<platform::ImageSpec> specs;
  for (const std::string& p : images_) specs.push_back({p, 512});
  auto backend = platform::ImagePlatform::Open(specs, &error, platform::MakeNtfsLister);
  ASSERT_NE(backend, nullptr) << error;
  platform::Install(backend.get());
  platform::SetMessageSink([](const std::string&, const std::string&) {});

  // Everything that reads: the scan, a listing of every drive, every device.
  NoSelectors selectors;
  ResetDriveTable();
  RefreshDriveTable(selectors);
  TextView view;
  for (char letter = 'C'; letter <= 'Y'; ++letter) {
    if (PartInfo* p = FindPartitionByLetter(letter)) LoadPanel(view, Panel1, p, "");
  }
  std::vector<std::unique_ptr<platform::Device>> devices;
  for (std::string name : {"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE1", "\\\\.\\C:", "\\\\.\\D:"}) {
    devices.push_back(backend->OpenDevice(name));
    ASSERT_NE(devices.back(), nullptr) << name;
  }

  for (const platform::ImageDisk& disk : backend->Disks()) {
    int flags = ::fcntl(disk.source->Fd(), F_GETFL);
    ASSERT_GE(flags, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << disk.path;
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
}

TEST_F(ImageBackend, TheSourceOpenerNeverAsksForWriteAccess) {
  auto source = platform::OpenReadOnlySource(images_[0].c_str());
  ASSERT_NE(source, nullptr);
  int flags = ::fcntl(source->Fd(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(source->Fd(), F_GETFD) & FD_CLOEXEC, 0);
  char byte = 0;
  EXPECT_EQ(::write(source->Fd(), &byte, 1), -1);  // the descriptor itself refuses
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
