// quillmoor --list over a disk image whose NTFS partition holds names with
// control characters and a file of 5 GiB: every name on a line of its own,
// its control characters shown as '?', and the size whole.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "volume/FileItem.h"
#include "panels/Render.h"
#include "tests/host/NtfsFixture.h"
#include "tests/support/Child.h"

namespace {

constexpr std::uint64_t kFiveGiB = 5ull << 30;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Line(const std::string& name, std::uint64_t size, std::uint32_t attributes = 0x20) {
  FileItem item;
  item.Name = name;
  item.Attributes = attributes;
  item.Size = size;
  return *PanelLine(item);
}

TEST(NtfsNamesListTest, ControlCharactersStayOnTheirLineAndSizesAreWhole) {
  if (!ntfsfix::HaveTools() || testsupport::FindTool("sfdisk").empty())
    GTEST_SKIP() << "the ntfs-3g tools or sfdisk are missing";
  ntfsfix::TempDir dir;
  const std::string disk = dir / "disk.img";
  const std::string part = dir / "part.ntfs";
  const std::string hello = dir / "hello.txt";
  const std::uint64_t start = 2048, sectors = (32ull << 20) / 512;
  ASSERT_TRUE(ntfsfix::Runs({"truncate", "-s", "40M", disk}));
  ASSERT_TRUE(ntfsfix::Runs({"sfdisk", "-q", disk},
                            "start=" + std::to_string(start) + ", size=" + std::to_string(sectors) + ", type=7\n"));
  ASSERT_TRUE(ntfsfix::MakeVolume(part, sectors * 512));
  std::ofstream(hello) << "hello\n";
  ASSERT_TRUE(ntfsfix::Copy(part, hello, "big.bin"));
  // Names the tools cannot give, written through libntfs-3g in a child, whose
  // leaks stay out of the test's leak check.
  ASSERT_TRUE(testsupport::RunFunction([&] {
                ntfsfix::Writer w(part);
                const bool written = w.Ok() && w.CreateFile("new\nline") && w.CreateFile("tab\there") &&
                                     w.CreateFile("\x1b[31mred");
                return written ? 0 : 1;
              }).Ok());
  const std::int64_t big = ntfsfix::Writer(part).Record("big.bin");
  ASSERT_GT(big, 0);
  ASSERT_TRUE(ntfsfix::Truncate(part, big, kFiveGiB));  // a hole after the first 6 bytes
  ASSERT_TRUE(ntfsfix::Runs({"dd", "if=" + part, "of=" + disk, "bs=512", "seek=" + std::to_string(start),
                             "conv=notrunc", "status=none"}));

  const testsupport::ChildResult r = testsupport::RunProgram({QM_QUILLMOOR, "--list", disk, "C:\\"});
  ASSERT_TRUE(r.Ok()) << r.how << ": " << r.err;
  // In the volume's index order (upper-cased names): ESC, BIG.BIN, NEW..., TAB...;
  // big.bin is sparse (0x200).
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{Line("\x1b[31mred", 0), Line("big.bin", kFiveGiB, 0x220),
                                                    Line("new\nline", 0), Line("tab\there", 0)}));
  EXPECT_NE(r.out.find("?[31mred"), std::string::npos);
  EXPECT_NE(r.out.find("new?line"), std::string::npos);
  EXPECT_NE(r.out.find("tab?here"), std::string::npos);
  EXPECT_NE(r.out.find("big.bin               5368709120      220"), std::string::npos) << r.out;
}

}  // namespace
