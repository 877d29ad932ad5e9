// The ext reader's device channel over a device whose chosen ranges fail
// at once (an I/O error, or a read that did not answer within the bound),
// in the test's own process: metadata read around a bad sector keeps the
// rest of its block and names what lay in it, a stalled read is never split
// sector by sector, file data gives its readable prefix and then the
// device's own code, never zeros; the lister tells the lost inodes beside
// its listing and at their open, in this process as through its child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child/ChildLister.h"
#include "ext/Directory.h"
#include "ext/ExtLister.h"
#include "ext/ExtVolume.h"
#include "ext/ExtVolumeReader.h"
#include "ext/FileData.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "tests/ext/ExtFixture.h"
#include "volume/ByteRange.h"
#include "volume/VolumeReader.h"

extern "C" {
#include <ext2fs/ext2fs.h>
}

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kSector = 512;

// A device whose reads that touch one of its ranges fail with code; it
// counts them.
class FailingDevice final : public platform::Device {
 public:
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  FailingDevice(std::unique_ptr<platform::Device> inner, std::vector<Range> ranges, std::uint32_t code)
      : inner_(std::move(inner)), ranges_(std::move(ranges)), code_(code) {}
  bool Read(void* buffer, std::uint32_t count, std::uint32_t* delivered) override {
    const std::uint64_t at = inner_->Position();
    for (const Range& r : ranges_) {
      if (r.offset < at + count && at < r.offset + r.length) {
        ++failed;
        *delivered = 0;
        platform::SetLastError(code_);
        return false;
      }
    }
    return inner_->Read(buffer, count, delivered);
  }
  bool Seek(std::uint64_t offset) override { return inner_->Seek(offset); }
  std::uint64_t Position() const override { return inner_->Position(); }
  std::uint64_t Size() const override { return inner_->Size(); }
  int failed = 0;

 private:
  std::unique_ptr<platform::Device> inner_;
  std::vector<Range> ranges_;
  std::uint32_t code_;
};

class ExtChannelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new exttest::Scratch;
    const std::string tree = *scratch_ / "tree";
    std::filesystem::create_directories(tree);
    // Eight files whose inodes fill two sectors of one inode-table block.
    for (int i = 0; i < 8; ++i) {
      const std::vector<std::uint8_t> b = exttest::PatternBytes(40000 + 1000 * i, 7 + i);
      std::ofstream(tree + "/file" + std::to_string(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    image_ = new std::string(*scratch_ / "ext4.img");
    if (!exttest::MakeImage(*image_, 16u << 20, {"mkfs.ext4", "-b", "4096", "-I", "256"}, tree, &why_))
      image_->clear();
  }
  static void TearDownTestSuite() {
    delete image_;
    delete scratch_;
  }
  void SetUp() override {
    if (image_->empty()) GTEST_SKIP() << why_;
  }

  // The volume over the image with ranges failing with code.
  struct Open {
    FailingDevice* device = nullptr;
    std::unique_ptr<FailingDevice> owned;
    std::unique_ptr<ext::Volume> volume;
  };
  static Open OpenFailing(std::vector<FailingDevice::Range> ranges, std::uint32_t code) {
    Open o;
    std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(image_->c_str());
    const std::uint64_t size = source->Size();
    o.owned = std::make_unique<FailingDevice>(std::make_unique<platform::SectorDevice>(source, 0, size, 512),
                                              std::move(ranges), code);
    o.device = o.owned.get();
    ext::Error error;
    o.volume = ext::Volume::Open(o.device, 512, size, &error);
    EXPECT_NE(o.volume, nullptr) << error.text;
    return o;
  }
  // The inode of a file of the root, as the sound image has it.
  static std::uint64_t InodeNumber(const std::string& name) {
    exttest::Opened o = exttest::OpenImage(*image_, nullptr);
    std::uint32_t inode = 0;
    ext::Error error;
    if (!o.volume || ext::LookUp(*o.volume, ext::kRootInode, name, &inode, &error) != ext::Found::kYes) return 0;
    return inode;
  }
  // The volume byte where inode lies.
  static std::uint64_t InodeByte(std::uint64_t inode) {
    exttest::Opened o = exttest::OpenImage(*image_, nullptr);
    if (!o.volume) return 0;
    ext2_filsys fs = o.volume->Fs();
    const std::uint64_t perGroup = fs->super->s_inodes_per_group;
    return ext2fs_inode_table_loc(fs, static_cast<dgrp_t>((inode - 1) / perGroup)) * kBlock +
           (inode - 1) % perGroup * EXT2_INODE_SIZE(fs->super);
  }

  static exttest::Scratch* scratch_;
  static std::string* image_;
  static std::string why_;
};

exttest::Scratch* ExtChannelTest::scratch_ = nullptr;
std::string* ExtChannelTest::image_ = nullptr;
std::string ExtChannelTest::why_;

// One bad sector of an inode-table block costs the inodes in it: their
// neighbours in the block read, and the lost ones are named with the
// device's code, never read as inodes of mode 0. A read that stalled is not
// split into sectors (a stalled disk would stall each): the whole block is
// lost then, with the timeout's code.
TEST_F(ExtChannelTest, AnInodeTableSectorCostsItsInodesOnly) {
  const std::uint64_t lost = InodeNumber("file2");
  ASSERT_NE(lost, 0u);
  const std::uint64_t at = InodeByte(lost) / kSector * kSector;
  const struct {
    const char* name;
    std::uint32_t code;
    bool neighboursRead;  // the inodes of the block's other sectors
  } rows[] = {{"I/O error", platform::kErrorIoDevice, true}, {"timeout", platform::kErrorTimeout, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Open o = OpenFailing({{at, kSector}}, r.code);
    ASSERT_NE(o.volume, nullptr);
    o.device->failed = 0;
    int inBlock = 0;
    for (int i = 0; i < 8; ++i) {
      const std::string name = "file" + std::to_string(i);
      SCOPED_TRACE(name);
      const std::uint64_t inode = InodeNumber(name);
      const bool inBadSector = InodeByte(inode) / kSector * kSector == at;
      const bool inBadBlock = InodeByte(inode) / kBlock == at / kBlock;
      inBlock += inBadBlock ? 1 : 0;
      ext::Entry e;
      ext::Error error;
      const bool read = ext::StatInode(*o.volume, static_cast<std::uint32_t>(inode), &e, &error);
      if (inBadSector || (inBadBlock && !r.neighboursRead)) {
        EXPECT_FALSE(read);
        EXPECT_EQ(ext::CodeOfLibraryError(error.code), r.code) << error.text;
        if (r.neighboursRead) {
          EXPECT_EQ(error.text, "inode " + std::to_string(inode) + " lies in volume bytes " +
                                    std::to_string(InodeByte(inode)) + " to " + std::to_string(InodeByte(inode) + 255) +
                                    ", which cannot be read: Input/output error");
        }
      } else {
        EXPECT_TRUE(read) << error.text;
        EXPECT_EQ(e.kind, ext::Kind::kFile);
        EXPECT_EQ(e.size, 40000u + 1000u * static_cast<unsigned>(i));
      }
    }
    // Each inode of the block is read from the block (the library keeps no
    // block that failed, and rereads one known to hold zeros): under a
    // timeout one read each, never split; under an I/O error the halves
    // around the bad sector besides.
    if (r.neighboursRead)
      EXPECT_GT(o.device->failed, inBlock);
    else
      EXPECT_EQ(o.device->failed, inBlock);
  }
}

// File data gives every byte before the bad sector, then the device's own
// code at the bad sector; reads past it go on. Under a timeout the block is
// not read sector by sector: the bytes of the blocks before it come back.
TEST_F(ExtChannelTest, FileDataGivesItsReadablePrefixThenTheDevicesCode) {
  exttest::Opened plain = exttest::OpenImage(*image_, nullptr);
  ASSERT_NE(plain.volume, nullptr);
  const std::uint64_t inode = InodeNumber("file7");
  std::unique_ptr<ext::FileData> whole = ext::FileData::Open(*plain.volume, static_cast<std::uint32_t>(inode), nullptr);
  ASSERT_NE(whole, nullptr);
  const std::vector<std::uint8_t> truth = exttest::PatternBytes(47000, 14);
  // The file's fifth block (bytes 16384 to 20479) lies at block b: its
  // sector 3 fails.
  blk64_t physical = 0;
  int flags = 0;
  ASSERT_EQ(ext2fs_bmap2(plain.volume->Fs(), static_cast<ext2_ino_t>(inode), nullptr, nullptr, 0, 4, &flags,
                         &physical),
            0);
  const std::uint64_t bad = physical * kBlock + 3 * kSector;
  const struct {
    const char* name;
    std::uint32_t code;
    std::uint64_t prefix;
  } rows[] = {{"I/O error", platform::kErrorIoDevice, 4 * kBlock + 3 * kSector},
              {"timeout", platform::kErrorTimeout, 4 * kBlock}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Open o = OpenFailing({{bad, kSector}}, r.code);
    ASSERT_NE(o.volume, nullptr);
    std::unique_ptr<ext::FileData> f = ext::FileData::Open(*o.volume, static_cast<std::uint32_t>(inode), nullptr);
    ASSERT_NE(f, nullptr);
    std::vector<std::uint8_t> got(truth.size(), 0xEE);
    ext::Error error;
    const std::int64_t n = f->ReadAt(0, got.data(), got.size(), &error);
    ASSERT_EQ(n, static_cast<std::int64_t>(r.prefix));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, truth.begin()));
    EXPECT_EQ(got[static_cast<std::size_t>(n)], 0xEE) << "nothing stored past the prefix";
    // At the prefix's end the read fails with the device's code.
    EXPECT_EQ(f->ReadAt(r.prefix, got.data(), 100, &error), -1);
    EXPECT_EQ(ext::CodeOfLibraryError(error.code), r.code) << error.text;
    // The next block reads.
    const std::int64_t after = f->ReadAt(5 * kBlock, got.data(), kBlock, &error);
    ASSERT_EQ(after, static_cast<std::int64_t>(kBlock)) << error.text;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + after, truth.begin() + 5 * kBlock));
  }
}

// The same bad sector under the lister, in this process and through the
// child: the listing keeps the two inodes' entries, with no mode or time,
// and names the bytes they lie in beside it; opening one of them says so
// again, where the code alone would only tell an I/O error.
TEST_F(ExtChannelTest, AnInodeThatDoesNotReadIsNamedBesideTheListingAndAtItsOpen) {
  const std::uint64_t lost = InodeNumber("file2");
  ASSERT_NE(lost, 0u);
  const std::uint64_t at = InodeByte(lost) / kSector * kSector;
  const std::string lies = "inode " + std::to_string(lost) + " lies in volume bytes " +
                           std::to_string(InodeByte(lost)) + " to " + std::to_string(InodeByte(lost) + 255) +
                           ", which cannot be read: Input/output error";
  const struct {
    const char* name;
    bool inChild;
  } rows[] = {{"in this process", false}, {"through the child", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(image_->c_str());
    ASSERT_NE(source, nullptr);
    const std::uint64_t size = source->Size();
    auto device = std::make_unique<FailingDevice>(std::make_unique<platform::SectorDevice>(source, 0, size, 512),
                                                  std::vector<FailingDevice::Range>{{at, kSector}},
                                                  platform::kErrorIoDevice);
    std::unique_ptr<child::VolumeLister> lister;
    if (r.inChild)
      lister = ext::MakeExtChild(std::move(device), 512, size);
    else
      lister = std::make_unique<ext::ExtLister>(std::move(device), 512, size);

    platform::FindData d;
    std::unique_ptr<platform::DirEnum> e = lister->FindFirst("X:\\*", &d);
    ASSERT_NE(e, nullptr) << platform::LastError();
    EXPECT_NE(lister->Detail().find("the inode of file2 cannot be read: " + lies), std::string::npos)
        << lister->Detail();
    int unreadable = 0;
    // Bound: the root's entries.
    do {
      SCOPED_TRACE(d.Name);
      if ((d.Attributes & ext::kUnreadableAttribute) != 0) {
        ++unreadable;
        EXPECT_EQ(d.Mode, 0u);
        EXPECT_FALSE(d.Timed);
        EXPECT_EQ(d.Seconds, 0);
      } else if (d.Name.rfind("file", 0) == 0) {
        struct stat st {};
        ASSERT_EQ(::lstat((*scratch_ / ("tree/" + d.Name)).c_str(), &st), 0);
        EXPECT_EQ(d.Mode, st.st_mode & 07777u);
        EXPECT_TRUE(d.Timed);
        EXPECT_EQ(d.Seconds, st.st_mtim.tv_sec);
      }
    } while (e->Next(&d));
    EXPECT_EQ(unreadable, 2);  // the sector holds two inodes of 256 bytes

    platform::SetLastError(0);
    EXPECT_EQ(lister->OpenFile("X:\\", "file2"), nullptr);
    EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
    EXPECT_EQ(lister->Detail(), lies);
  }
}

// A root whose one block does not read has no entry to give ("." and ".."
// are never listed there): the listing is an empty root, as an empty
// drive's, with the block named beside it, and the reader opens the volume
// and shows the root empty with that damage.
TEST_F(ExtChannelTest, ARootWhoseBlockDoesNotReadListsEmptyWithItsDamage) {
  exttest::Opened plain = exttest::OpenImage(*image_, nullptr);
  ASSERT_NE(plain.volume, nullptr);
  blk64_t physical = 0;
  int flags = 0;
  ASSERT_EQ(ext2fs_bmap2(plain.volume->Fs(), ext::kRootInode, nullptr, nullptr, 0, 0, &flags, &physical), 0);
  const std::uint64_t at = physical * kBlock;
  const std::string image = *image_;
  auto failing = [image, at]() -> std::unique_ptr<platform::Device> {
    std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(image.c_str());
    if (!source) return nullptr;
    const std::uint64_t size = source->Size();
    return std::make_unique<FailingDevice>(std::make_unique<platform::SectorDevice>(source, 0, size, 512),
                                           std::vector<FailingDevice::Range>{{at, kBlock}}, platform::kErrorIoDevice);
  };
  const std::string said = "block 0 of the folder (volume bytes " + std::to_string(at) + " to " +
                           std::to_string(at + kBlock - 1) + ") cannot be read: Input/output error";
  const struct {
    const char* name;
    bool inChild;
  } rows[] = {{"in this process", false}, {"through the child", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<platform::Device> device = failing();
    ASSERT_NE(device, nullptr);
    const std::uint64_t size = device->Size();
    std::unique_ptr<child::VolumeLister> lister;
    if (r.inChild)
      lister = ext::MakeExtChild(std::move(device), 512, size);
    else
      lister = std::make_unique<ext::ExtLister>(std::move(device), 512, size);
    platform::FindData d;
    platform::SetLastError(0);
    EXPECT_EQ(lister->FindFirst("X:\\*", &d), nullptr);
    EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
    EXPECT_EQ(lister->Detail(), said);
  }

  ByteRange range;
  range.open = failing;
  range.length = 16u << 20;
  range.letter = 'C';
  std::unique_ptr<VolumeReader> reader = MakeExtReader(range);
  std::string why;
  ASSERT_TRUE(reader->Open(&why)) << why;
  const ListResult root = reader->List("\\");
  EXPECT_TRUE(root.Ok()) << root.error;
  EXPECT_EQ(root.items, nullptr);
  EXPECT_EQ(root.damage, said);
}

}  // namespace
