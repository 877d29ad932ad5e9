// Reading a file by its listing item: the FAT side over small volumes laid
// out byte by byte, its messages for damage and for failing reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panels/FileContent.h"
#include "tests/fat/FatFixture.h"

#include "tests/support/DriveRange.h"

namespace {

using fattest::Fs;
using fattest::Image;
using fattest::Layout;

struct Part : PartInfo {
  Part(char letter, std::uint32_t type) {
    Letter = letter;
    Type = type;
    // The fake's drive of that letter: its bytes, and for the types the
    // system lists, its mount.
    Range = testsupport::DriveRange(letter);
    if (type == 7 || type == 23) MountRoot = {letter, ':'};
  }
};

Layout Fat16() {
  Layout l;
  l.fs = Fs::kFat16;
  l.sectorsPerCluster = 2;
  l.sectorsPerFat = 32;
  return l;
}

FileItem FileAt(std::uint32_t cluster, std::uint32_t size, const char* name = "A.TXT") {
  FileItem item;
  item.Name = name;
  item.Attributes = 0x20;
  item.FirstCluster = cluster;
  item.Size = size;
  return item;
}

TEST(FileContentTest, ASoundFileReadsWholeInPieces) {
  platform::FakeSession s;
  Image image(Fat16());
  image.Chain({5, 9});
  image.FillCluster(5, 'a');
  image.FillCluster(9, 'b');
  s.fake.drives['E'] = image.Drive();
  Part part('E', 6);
  std::string error;
  std::unique_ptr<FileContent> f = OpenFileContent(&part, "\\DOCS\\", FileAt(5, 1500), &error);
  ASSERT_NE(f, nullptr) << error;
  EXPECT_EQ(f->Size(), 1500u);
  EXPECT_EQ(f->ReadableEnd(), 1500u);
  EXPECT_EQ(f->Damage(), "");
  EXPECT_EQ(f->DisplayName(), "E:\\DOCS\\A.TXT");
  std::vector<char> buffer(4000);
  ReadResult r = f->ReadAt(1000, buffer.data(), buffer.size());
  EXPECT_FALSE(r.failed);
  ASSERT_EQ(r.bytes, 500u);
  EXPECT_EQ(std::string(buffer.data(), 30), std::string(24, 'a') + std::string(6, 'b'));
  EXPECT_EQ(f->ReadAt(1500, buffer.data(), 10).bytes, 0u);
}

TEST(FileContentTest, DamageNamesTheFileAndTheGoodBytes) {
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    std::uint32_t size;
    std::string damage;
  } cases[] = {
      {"a chain shorter than the size", {{5, 6}, {6, 0xFFFF}}, 5000,
       "E:\\A.TXT: the cluster chain ends after 2048 of 5000 bytes"},
      {"a free entry", {{5, 6}, {6, 0}}, 5000, "E:\\A.TXT: the cluster chain is broken after 2048 of 5000 bytes"},
      {"a loop", {{5, 6}, {6, 5}}, 5000, "E:\\A.TXT: the cluster chain runs into a loop after 2048 of 5000 bytes"},
      {"a size of 4 GiB", {{5, 0xFFFF}}, 0xFFFFFFFFu,
       "E:\\A.TXT: the cluster chain ends after 1024 of 4294967295 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeSession s;
    Image image(Fat16());
    for (auto [cluster, value] : c.entries) image.SetEntry(cluster, value);
    s.fake.drives['E'] = image.Drive();
    Part part('E', 6);
    std::unique_ptr<FileContent> f = OpenFileContent(&part, "\\", FileAt(5, c.size), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Damage(), c.damage);
    std::vector<char> buffer(8192);
    ReadResult r = f->ReadAt(0, buffer.data(), buffer.size());
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.bytes, f->ReadableEnd());
    EXPECT_EQ(f->Error(), c.damage);
  }
}

TEST(FileContentTest, AFailingReadNamesWhereItStopped) {
  platform::FakeSession s;
  Image image(Fat16());
  image.Chain({5, 6, 7});
  platform::FakeDrive drive = image.Drive();
  drive.medium.readErrorAt[image.Offset(image.ClusterSector(5))] = platform::kErrorIoDevice;
  s.fake.drives['E'] = drive;
  Part part('E', 6);
  std::unique_ptr<FileContent> f = OpenFileContent(&part, "\\", FileAt(5, 3000), nullptr);
  ASSERT_NE(f, nullptr);
  std::vector<char> buffer(3000);
  ReadResult r = f->ReadAt(0, buffer.data(), buffer.size());
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(f->Error().rfind("E:\\A.TXT: read error after 0 of 3000 bytes: ", 0), 0u) << f->Error();
  EXPECT_TRUE(s.boxes.empty());
}

TEST(FileContentTest, WhatDoesNotOpen) {
  platform::FakeSession s;
  Part fat('E', 6);  // no drive E: at all
  Part ntfs('G', 7);
  FileItem dir = FileAt(5, 0, "SUB");
  dir.Attributes = 0x10;
  const struct {
    const char* name;
    PartInfo* partition;
    FileItem item;
    std::string error;
  } cases[] = {
      {"a directory", &ntfs, dir, "G:\\SUB: is a directory"},
      {"a FAT volume that does not open", &fat, FileAt(5, 10), "E:\\A.TXT: the FAT volume E: does not open"},
      {"a system file the backend cannot open", &ntfs, FileAt(0, 10), "G:\\A.TXT: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(OpenFileContent(c.partition, "\\", c.item, &error), nullptr);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
}

TEST(FileContentTest, FatWriteTimeIsTheEntrysLocalTime) {
  platform::FakeSession s;
  Image image(Fat16());
  s.fake.drives['E'] = image.Drive();
  Part part('E', 6);
  FileItem item = FileAt(0, 0);
  item.WriteDate = static_cast<std::uint16_t>((2021 - 1980) << 9 | 3 << 5 | 14);  // 2021-03-14
  item.WriteTime = static_cast<std::uint16_t>(15 << 11 | 9 << 5 | 26 / 2);        // 15:09:26
  std::unique_ptr<FileContent> f = OpenFileContent(&part, "\\", item, nullptr);
  ASSERT_NE(f, nullptr);
  std::int64_t seconds = 0;
  std::uint32_t nanos = 1;
  ASSERT_TRUE(f->WriteTime(&seconds, &nanos));
  std::tm tm{};
  tm.tm_year = 121;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 15;
  tm.tm_min = 9;
  tm.tm_sec = 26;
  tm.tm_isdst = -1;
  EXPECT_EQ(seconds, static_cast<std::int64_t>(std::mktime(&tm)));
  EXPECT_EQ(nanos, 0u);
  item.WriteDate = 0;
  f = OpenFileContent(&part, "\\", item, nullptr);
  EXPECT_FALSE(f->WriteTime(&seconds, &nanos));
}

}  // namespace
