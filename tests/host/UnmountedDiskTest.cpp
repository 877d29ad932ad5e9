// A disk of the machine that nothing has mounted (a loop device over an
// image made by the tools: FAT32, exFAT, NTFS and ext4 partitions, MBR and
// GPT, 512- and 4,096-byte sectors) is read from its own bytes: as the
// machine's disk and named on the command line, every partition gets the
// letter and gives the listings, the files and the deleted entries that the
// same image gives. Needs root and a loop device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/Child.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildResult;

struct Layout {
  const char* label;
  const char* sectorSize;
};

std::string Scratch(const Layout& l) {
  return std::string(QM_BINARY_DIR) + "/tests/host/" + std::to_string(::getpid()) + "-four-" + l.label + "-" +
         l.sectorSize + ".img";
}

// What is asked of the disk, given after the options (an image, a device)
// or not at all (the machine's one disk).
std::vector<std::vector<std::string>> Questions() {
  return {
      {"--list"},
      {"--list", "C:\\"},
      {"--list", "C:\\Sub folder\\"},
      {"--list", "D:\\"},
      {"--list", "E:\\"},
      {"--deleted", "--list", "E:\\"},
      {"--list", "F:\\"},
      {"--list", "F:\\Документы\\"},
      {"--cat", "C:\\README.TXT"},
      {"--cat", "E:\\big.bin"},
      {"--cat", "F:\\Sub folder\\big file.bin"},
      {"--info", "F:"},
  };
}

// Runs every question; disk is inserted after the options (empty: none).
std::vector<ChildResult> Ask(const std::string& disk, const ChildOptions& options) {
  std::vector<ChildResult> results;
  for (std::vector<std::string> q : Questions()) {
    std::vector<std::string> argv = {QM_QUILLMOOR};
    // The path or drive is the last argument; the disk goes before it.
    const bool table = q.size() == 1;
    for (std::size_t i = 0; i < q.size(); ++i) {
      if (!table && i + 1 == q.size() && !disk.empty()) argv.push_back(disk);
      argv.push_back(q[i]);
    }
    if (table && !disk.empty()) argv.push_back(disk);
    results.push_back(testsupport::RunProgram(argv, options));
  }
  return results;
}

class UnmountedDisk : public testing::TestWithParam<Layout> {};

TEST_P(UnmountedDisk, ReadsAsItsImageDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the loop device";
  const Layout& l = GetParam();
  const std::string image = Scratch(l);
  const ChildResult made = testsupport::RunProgram(
      {std::string(QM_SOURCE_DIR) + "/tests/host/make-four-volumes", l.label, l.sectorSize, image});
  if (made.status == 77) GTEST_SKIP() << "the tools cannot make the disk here";
  ASSERT_TRUE(made.Ok()) << made.how << "\n" << made.err;

  const std::vector<ChildResult> byImage = Ask(image, {});
  ASSERT_TRUE(byImage[0].Ok()) << byImage[0].err;
  // Four partitions, each lettered.
  std::size_t lines = 0;
  for (char c : byImage[0].out) lines += c == '\n';
  ASSERT_EQ(lines, 4u) << byImage[0].out;
  for (const char* letter : {"\tC\t", "\tD\t", "\tE\t", "\tF\t"})
    EXPECT_NE(byImage[0].out.find(letter), std::string::npos) << byImage[0].out;

  const ChildResult attached =
      testsupport::RunProgram({"losetup", "-f", "--show", "-r", "-b", l.sectorSize, image});
  if (!attached.Ok()) GTEST_SKIP() << "no loop device: " << attached.err;
  std::string loop = attached.out;
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  const std::string name = loop.substr(loop.rfind('/') + 1);

  ChildOptions machine;
  machine.env = {"QUILLMOOR_TEST_ONLY_DISKS=" + name};
  const std::vector<ChildResult> asMachine = Ask("", machine);
  const std::vector<ChildResult> asArgument = Ask(loop, {});
  testsupport::RunProgram({"losetup", "-d", loop});
  std::remove(image.c_str());

  const std::vector<std::vector<std::string>> questions = Questions();
  for (std::size_t i = 0; i < questions.size(); ++i) {
    std::string q;
    for (const std::string& a : questions[i]) q += a + " ";
    SCOPED_TRACE(q);
    EXPECT_TRUE(byImage[i].Ok()) << byImage[i].how << ": " << byImage[i].err;
    // File bytes are compared whole but shown by their length.
    const bool bytes = questions[i][0] == "--cat";
    auto shown = [bytes](const std::string& out) { return bytes ? std::to_string(out.size()) + " bytes" : out; };
    EXPECT_EQ(asMachine[i].status, byImage[i].status) << asMachine[i].err;
    EXPECT_TRUE(asMachine[i].out == byImage[i].out) << shown(asMachine[i].out) << "\nagainst\n" << shown(byImage[i].out);
    EXPECT_EQ(asArgument[i].status, byImage[i].status) << asArgument[i].err;
    EXPECT_TRUE(asArgument[i].out == byImage[i].out) << shown(asArgument[i].out) << "\nagainst\n"
                                                     << shown(byImage[i].out);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, UnmountedDisk,
                         testing::Values(Layout{"dos", "512"}, Layout{"gpt", "512"}, Layout{"dos", "4096"},
                                         Layout{"gpt", "4096"}),
                         [](const auto& info) { return std::string(info.param.label) + info.param.sectorSize; });

}  // namespace
