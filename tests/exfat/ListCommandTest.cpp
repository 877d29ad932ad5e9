// quillmoor --list, --info and --cat over a disk image whose type-7 partition holds
// an exFAT volume: the program's own road (the image backend, the drive
// table, the panels) lists it through the exFAT reader, resolves '..', shows
// its figures, and leaves the image as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/exfat/ExfatFixture.h"
#include "tests/support/Child.h"

namespace {

// A final newline adds no empty line: two lines come out whether or not the second ends in one.
// Blank lines in between are kept and counted.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Puts a built volume behind a partition table in an image file, runs the program on it as a child
// process for each command, and compares the image's hash before and after.
TEST(ExfatListCommandTest, ListsAnExfatPartitionOfAnImageAndLeavesItUnchanged) {
  exfattest::Builder b(16 << 20, 4096);
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  // A Cyrillic name, so that the lookup in other case below needs more than ASCII folding.
  const std::uint32_t folder = b.AddDirectory(b.RootCluster(), u"Папка");
  b.AddFile(folder, u"inner.txt", std::vector<std::uint8_t>(3000, 'i'), false);
  b.AddFile(b.RootCluster(), u"a.txt", std::vector<std::uint8_t>(10, 'a'), true);

  // One type-7 partition at sector 2048, as a card's table has it.
  std::vector<std::uint8_t> disk(std::size_t{2048} * 512, 0);
  // The volume follows 2048 * 512 bytes, 1 MiB of zeros, to match the start sector written into
  // the table.
  disk.insert(disk.end(), b.Bytes().begin(), b.Bytes().end());
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) disk[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The first entry of the MBR table starts at byte 446: active flag, type at 450, start sector at
  // 454, length at 458. The 16 MiB volume makes 32768 sectors.
  disk[446] = 0x80;
  disk[450] = 0x07;
  put32(454, 2048);
  put32(458, static_cast<std::uint32_t>(b.Bytes().size() / 512));
  disk[510] = 0x55;
  disk[511] = 0xAA;
  const std::string image = exfattest::ScratchPath("list-command.img");
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
  }
  // Hashed from memory, so the comparison at the end also covers the writing of the file.
  const std::string before = exfattest::Sha256(disk);

  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QM_QUILLMOOR);
    return testsupport::RunProgram(args);
  };
  const testsupport::ChildResult table = run({"--list", image});
  ASSERT_TRUE(table.Ok()) << table.how << table.err;
  ASSERT_EQ(Lines(table.out).size(), 1u);
  EXPECT_NE(table.out.find("\tC\t+\t7\t2048\t"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("exFAT"), std::string::npos) << table.out;

  const testsupport::ChildResult root = run({"--list", image, "C:\\"});
  ASSERT_TRUE(root.Ok()) << root.how << root.err;
  const std::vector<std::string> lines = Lines(root.out);
  ASSERT_EQ(lines.size(), 2u) << root.out;
  // With position 0, rfind can match only at the start of the line, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("[Папка", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("<DIR>"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("a.txt ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" 10 "), std::string::npos) << lines[1];

  // The second spelling differs only in case and must reach the same folder.
  for (const char* path : {"C:\\Папка\\", "C:\\ПАПКА\\"}) {
    const testsupport::ChildResult sub = run({"--list", image, path});
    ASSERT_TRUE(sub.Ok()) << path << " " << sub.how << sub.err;
    const std::vector<std::string> subLines = Lines(sub.out);
    ASSERT_EQ(subLines.size(), 3u) << sub.out;
    EXPECT_EQ(subLines[0].rfind("[.", 0), 0u);
    EXPECT_EQ(subLines[1].rfind("[..", 0), 0u);
    EXPECT_EQ(subLines[2].rfind("inner.txt ", 0), 0u);
  }
  const testsupport::ChildResult up = run({"--list", image, "C:\\Папка\\..\\"});
  ASSERT_TRUE(up.Ok()) << up.how << up.err;
  // The output must equal the root listing to the byte, so '..' has to lead back to the root
  // itself.
  EXPECT_EQ(up.out, root.out);
  const testsupport::ChildResult missing = run({"--list", image, "C:\\nothing\\"});
  EXPECT_EQ(missing.status, 1);

  const testsupport::ChildResult info = run({"--info", image, "C:"});
  ASSERT_TRUE(info.Ok()) << info.how << info.err;
  EXPECT_NE(info.out.find("filesystem\texFAT"), std::string::npos) << info.out;
  // The expected figure comes from the reader opened on the bare volume, with no partition table
  // in between.
  exfattest::Drive drive(b.Bytes(), 512);
  auto v = drive.Open();
  ASSERT_NE(v, nullptr);
  const auto freeMb = static_cast<std::uint32_t>(exfat::CountFreeMb(v.get()));
  // The closing newline keeps a figure such as 15 from matching 150.
  EXPECT_NE(info.out.find("free_mb\t" + std::to_string(freeMb) + "\n"), std::string::npos) << info.out;

  // --cat reads a contiguous file and one along the FAT.
  const testsupport::ChildResult inner = run({"--cat", image, "C:\\Папка\\inner.txt"});
  ASSERT_TRUE(inner.Ok()) << inner.how << inner.err;
  // The file fills 3000 bytes of a 4096-byte cluster, so equality shows that the zero padding is
  // not printed.
  EXPECT_EQ(inner.out, std::string(3000, 'i'));
  const testsupport::ChildResult chained = run({"--cat", image, "C:\\a.txt"});
  ASSERT_TRUE(chained.Ok()) << chained.how << chained.err;
  EXPECT_EQ(chained.out, std::string(10, 'a'));

  EXPECT_EQ(exfattest::Sha256(exfattest::ReadAll(image)), before);
  std::filesystem::remove(image);
}

}  // namespace
