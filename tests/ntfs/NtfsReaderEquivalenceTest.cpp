// The NTFS reader made from a partition's byte range against the path it
// replaces: the system's drives (readers/SystemReader.cpp) over the image
// backend with its NTFS lister factory (platform/ImagePlatform.h,
// ntfs::MakeNtfsLister), which listed the NTFS partitions of images by drive
// letter. Over the same partition every listing, find, open, read and free
// count answers alike, messages included; the few differences that the new
// reader brings are listed at the end. This file goes when that path goes.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ntfs/NtfsLister.h"
#include "ntfs/NtfsVolumeReader.h"
#include "containers/ImagePlatform.h"
#include "platform/Platform.h"
#include "readers/SystemReader.h"
#include "tests/ntfs/NtfsReaderFixture.h"
#include "tests/support/Holes.h"
#include "volume/FileContent.h"
#include "volume/RecoveryWord.h"
#include "volume/VolumeReader.h"

namespace {

using namespace ntfsreader;

// A listing, a find or an open as text, every field the readers fill: two
// answers are alike when their texts are.
std::string Shown(const FileItem& i) {
  return "{" + i.Name + " a=" + std::to_string(i.Attributes) + " s=" + std::to_string(i.Size) + " n=" +
         std::to_string(i.Node) + " c=" + std::to_string(i.FirstCluster) + " r=" + i.RealName + " " +
         RecoveryWord(i.State) + "}";
}

std::string Shown(const ListResult& r) {
  std::string out = "error=[" + r.error + "]";
  for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next) out += " " + Shown(*i);
  return out;
}

std::string ShownFind(VolumeReader& reader, const std::string& path, bool deleted) {
  std::string directory, error;
  FileItem item;
  ListOptions options;
  options.deleted = deleted;
  if (!reader.Find(path, &directory, &item, &error, options)) return "not found: " + error;
  return directory + " " + Shown(item);
}

// What opening item gives: the message, or the content's figures, regions,
// time and bytes (all of a small file; of a large one its start and a piece
// far inside).
std::string ShownOpen(VolumeReader& reader, const std::string& directory, const FileItem& item) {
  std::string error = "(untouched)";
  std::unique_ptr<FileContent> c = reader.Open(directory, item, &error);
  if (!c) return "error: " + error;
  std::string out = c->DisplayName() + " size=" + std::to_string(c->Size()) + " readable=" +
                    std::to_string(c->ReadableEnd()) + " damage=[" + c->Damage() + "]";
  for (const testsupport::Region& r : testsupport::WalkHoles(*c, c->Size()))
    out += (r.hole ? " hole " : " data ") + std::to_string(r.begin) + ".." + std::to_string(r.end);
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  if (c->WriteTime(&seconds, &nanos)) out += " time=" + std::to_string(seconds) + "." + std::to_string(nanos);
  auto piece = [&](std::uint64_t at, std::size_t n) {
    std::string bytes(n, '\0');
    const ReadResult r = c->ReadAt(at, bytes.data(), bytes.size());
    bytes.resize(r.bytes);
    return " @" + std::to_string(at) + (r.failed ? " failed " + c->Error() : "") + " [" + bytes + "]";
  };
  if (c->Size() <= (1u << 20)) {
    out += piece(0, static_cast<std::size_t>(c->Size()));
  } else {
    out += piece(0, 65536) + piece(4ull << 30, 4096) + piece(c->Size() - 100, 200);
  }
  return out;
}

class NtfsReaderEquivalenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Disk& d = TheDisk();
    if (!d.skip.empty()) GTEST_SKIP() << d.skip;
    ASSERT_EQ(d.failure, "") << "the test disk could not be made";
    if (!d.partitioned) GTEST_SKIP() << "sfdisk is missing: the disk has no table for the image backend";
    std::string error;
    images_ = platform::ImagePlatform::Open({{d.path, 512}}, &error, ntfs::MakeNtfsLister);
    ASSERT_NE(images_, nullptr) << error;
    ASSERT_EQ(images_->Volumes().size(), 1u);
    const platform::ImageVolume& v = images_->Volumes()[0];
    ASSERT_EQ(v.type, "ntfs");
    ASSERT_EQ(v.offset, kStart);
    ASSERT_NE(v.letter, 0);
    platform::Install(images_.get());
    system_ = MakeSystemReader(v.letter);
    disk_ = OpenTheDisk();
    ASSERT_NE(disk_.device, nullptr);
    ours_ = MakeNtfsReader(RangeOfDisk(disk_.device.get(), v.offset, v.length, 512, v.letter));
  }
  void TearDown() override {
    ours_.reset();
    system_.reset();
    platform::Install(nullptr);
    images_.reset();
  }

  std::unique_ptr<platform::ImagePlatform> images_;
  std::unique_ptr<VolumeReader> system_;
  OpenDisk disk_;
  std::unique_ptr<VolumeReader> ours_;
};

TEST_F(NtfsReaderEquivalenceTest, EveryListingFindOpenAndCountAnswersAlike) {
  std::string why;
  EXPECT_EQ(system_->Open(&why), ours_->Open(&why)) << why;
  // Every folder, live and deleted, found by walking the system's listings.
  std::vector<std::string> folders = {"\\"};
  for (std::size_t k = 0; k < folders.size(); ++k) {  // bound: the volume's folders, each once
    ListOptions options;
    options.deleted = true;
    const ListResult r = system_->List(folders[k], options);
    for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next)
      if ((i->Attributes & 0x10) != 0 && i->Name != "." && i->Name != "..")
        folders.push_back(folders[k] + i->Name + "\\");
  }
  ASSERT_EQ(folders.size(), 4u);  // the root, Папка, Папка\Sub and the deleted Old
  std::vector<std::string> paths = folders;
  for (const std::string& odd : {std::string(""), std::string("\\nope\\"), std::string("\\hello.txt\\"),
                                 std::string("\\..\\"), "\\" + kFolder + "\\..\\", "\\" + kFolder + "\\.\\Sub\\",
                                 "\\" + std::string(1018, 'a') + "\\", "\\" + std::string(1019, 'a') + "\\"})
    paths.push_back(odd);
  for (const std::string& path : paths) {
    for (bool deleted : {false, true}) {
      SCOPED_TRACE(path.substr(0, 40) + (deleted ? " with deleted entries" : ""));
      ListOptions options;
      options.deleted = deleted;
      const ListResult theirs = system_->List(path, options);
      const ListResult mine = ours_->List(path, options);
      EXPECT_EQ(Shown(mine), Shown(theirs));
      // Each line opens alike, and the lines the folders do not hold.
      for (const FileItem* i = theirs.items.get(); i != nullptr; i = i->Next)
        EXPECT_EQ(ShownOpen(*ours_, path, *i), ShownOpen(*system_, path, *i)) << i->Name;
    }
  }
  FileItem missing;
  missing.Name = "nope";
  missing.Attributes = 0x20;
  FileItem gone = missing;
  gone.Name = "gone.txt";
  FileItem deletedMissing = missing;
  deletedMissing.State = Recovery::kExact;
  const std::string directories[] = {"", "\\", "\\nope\\", "\\" + kFolder + "\\"};
  for (const std::string& directory : directories)
    for (const FileItem& item : {missing, gone, deletedMissing})
      EXPECT_EQ(ShownOpen(*ours_, directory, item), ShownOpen(*system_, directory, item)) << directory << item.Name;

  const std::string finds[] = {
      "\\", "", "\\hello.txt", "\\HELLO.TXT", "\\Case.txt", "\\CASE.TXT", "\\case.txt", "\\" + kCyrillic,
      "\\ДОКУМЕНТ.TXT", "\\папка\\INNER.TXT", "\\" + kFolder + "\\Sub", "\\" + kFolder + "\\Sub\\",
      "\\" + kFolder + "\\..\\big.bin", "\\..\\hello.txt", "\\nope", "\\hello.txt\\x", "\\nope\\x", "\\gone.txt",
      "\\GONE.txt", "\\old\\leaf.txt", "\\Old", "\\Old\\", "\\" + kFolder + "\\.", "\\.."};
  for (const std::string& path : finds)
    for (bool deleted : {false, true})
      EXPECT_EQ(ShownFind(*ours_, path, deleted), ShownFind(*system_, path, deleted)) << path << " " << deleted;

  EXPECT_EQ(ours_->FreeKnown(), system_->FreeKnown());
  EXPECT_EQ(ours_->CountFreeStep(), system_->CountFreeStep());
  EXPECT_EQ(ours_->FreeMb(), system_->FreeMb());
  EXPECT_GT(ours_->FreeMb(), 0u);
  EXPECT_EQ(ours_->Traits().folderIds, system_->Traits().folderIds);
  EXPECT_EQ(ours_->Traits().parentOfTopByPath, system_->Traits().parentOfTopByPath);
  FileItem folder;
  folder.Name = kFolder;
  folder.Attributes = 0x10;
  EXPECT_EQ(ours_->FolderId(folder), system_->FolderId(folder));
}

// What the new reader answers where the old path had nothing to say or
// failed: its file system's name and label once open, and a folder's path
// without its final separator, which the interface allows.
TEST_F(NtfsReaderEquivalenceTest, WhatTheNewReaderAddsToTheOldAnswers) {
  ASSERT_TRUE(ours_->Open(nullptr));
  EXPECT_EQ(system_->Traits().fileSystem, "");
  EXPECT_EQ(ours_->Traits().fileSystem, "NTFS");
  EXPECT_EQ(system_->Label(), "");
  EXPECT_EQ(ours_->Label(), kLabel);
  const std::string folder = "\\" + kFolder;
  EXPECT_FALSE(system_->List(folder).Ok());  // "X:\\Папка*": no pattern the lister takes
  EXPECT_EQ(Shown(ours_->List(folder)), Shown(ours_->List(folder + "\\")));
}

}  // namespace
