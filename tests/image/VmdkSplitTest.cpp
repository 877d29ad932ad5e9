// VMDK disks and split raw images made by qemu-img, qemu-io and split from a
// small disk of patterns, each read whole and compared with what
// `qemu-img convert -O raw` reads from the same file; and the damaged ones,
// refused with a message that names the structure and the fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "containers/ImageFormats.h"
#include "tests/image/ImageFixture.h"
#include "tests/support/Child.h"

namespace {

using namespace containers;
namespace fs = std::filesystem;

bool HaveTool(const char* name) {
  return testsupport::RunShell(std::string("command -v ") + name + " >/dev/null").Ok();
}

std::string NewFolder(const std::string& name) {
  const std::string dir = imagefix::WorkDir() + "/vmdk-split-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole disk as the source gives it; empty with the failure in *why.
std::vector<std::uint8_t> SourceBytes(ByteSource& source, std::string* why) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.Size()));
  std::uint32_t code = 0;
  const std::int64_t got = source.ReadAt(0, bytes.data(), bytes.size(), &code);
  if (got != static_cast<std::int64_t>(bytes.size())) {
    *why = "read " + std::to_string(got) + " of " + std::to_string(bytes.size()) + " bytes, code " + std::to_string(code);
    return {};
  }
  return bytes;
}

// The first differing byte of two disks, for a message that points at it.
std::string FirstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
  return "none";
}

// The disk every row starts from (4 MiB): each MiB a pattern of its own, the
// second a hole. $BASE names it in the scripts.
constexpr const char* kBase =
    "qemu-img create -q -f raw base.raw 4M && "
    "qemu-io -f raw -c 'write -q -P 0x11 0 1M' -c 'write -q -P 0x33 2M 1M' -c 'write -q -P 0x44 3M 1M' "
    "-c 'write -q -P 0x5a 3M 4k' base.raw >/dev/null && ";

// A descriptor of flat extents; EXTENTS holds its extent lines.
constexpr const char* kFlatDescriptor =
    "flat_descriptor() { printf '# Disk DescriptorFile\\nversion=1\\nCID=1234abcd\\nparentCID=ffffffff\\n"
    "createType=\"twoGbMaxExtentFlat\"\\n\\n# Extent description\\n%s\\n\\nddb.virtualHWVersion = \"4\"\\n"
    "ddb.adapterType = \"ide\"\\n' \"$1\"; } && ";

// What a row's file gives, but for a refusal at the open (a message in
// refused): qemu-img's bytes, or a read that fails (never bytes in place of
// the damaged ones).
enum class Expect { kSameBytes, kUnreadable };

struct Row {
  const char* name;
  const char* script;  // run in the row's folder after kBase
  const char* open;    // the file opened, relative to the folder
  const char* refused;  // a part of the message, or null: the bytes are qemu-img's
  Expect expect = Expect::kSameBytes;
};

// The sector of the first grain table of a sparse file (grain_table FILE)
// and of the first grain in it (first_grain FILE).
constexpr const char* kSparseHelpers =
    "grain_table() { gd=$(od -An -t u8 -j 56 -N 8 \"$1\" | tr -d ' '); od -An -t u4 -j $((gd * 512)) -N 4 \"$1\" | tr -d ' '; } && "
    "first_grain() { gt=$(grain_table \"$1\"); od -An -t u4 -j $((gt * 512)) -N 4 \"$1\" | tr -d ' '; } && ";

const Row kRows[] = {
    {"MonolithicSparseCopiedThenChanged",
     // The copy's descriptor names a.vmdk; its bytes are its own.
     "qemu-img convert -O vmdk base.raw a.vmdk && cp a.vmdk a-old.vmdk && "
     "qemu-io -f vmdk -c 'write -q -P 0x99 0 2M' a.vmdk >/dev/null",
     "a-old.vmdk", nullptr},
    {"MonolithicSparseRenamed", "qemu-img convert -O vmdk base.raw a.vmdk && mv a.vmdk b.vmdk", "b.vmdk", nullptr},
    {"StreamOptimizedRenamed",
     "qemu-img convert -O vmdk -o subformat=streamOptimized base.raw a.vmdk && mv a.vmdk s.vmdk", "s.vmdk", nullptr},
    {"StreamOptimizedWithItsDirectoryAtTheEnd",
     // As a stream is written: the header's directory offset all ones, the
     // header again in a footer (after its marker) before the end-of-stream marker.
     "qemu-img convert -O vmdk -o subformat=streamOptimized base.raw e.vmdk && "
     "{ printf '\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\003\\000\\000\\000'; "
     "head -c 496 /dev/zero; head -c 512 e.vmdk; head -c 512 /dev/zero; } > footer && cat footer >> e.vmdk && "
     "printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of=e.vmdk bs=1 seek=56 conv=notrunc status=none",
     "e.vmdk", nullptr},
    {"ZeroedGrains",
     // Grain-table entries of 1, which mean zeros, never "data at sector 1".
     "qemu-img convert -O vmdk -o zeroed_grain=on base.raw z.vmdk && "
     "qemu-io -f vmdk -c 'write -q -z 0 64k' -c 'write -q -z 3M 512k' z.vmdk >/dev/null",
     "z.vmdk", nullptr},
    {"ZeroedGrainsOverAParent",
     // Zeros over the parent's data: the parent is not read beneath them.
     "qemu-img convert -O vmdk base.raw p.vmdk && "
     "qemu-img create -q -f vmdk -o zeroed_grain=on -b p.vmdk -F vmdk c.vmdk && "
     "qemu-io -f vmdk -c 'write -q -z 0 128k' -c 'write -q -P 0x77 2M 64k' c.vmdk >/dev/null",
     "c.vmdk", nullptr},
    {"FlatExtentWithAnOffset",
     // The extent's bytes begin at sector 2048 of its file, after 1 MiB of 0xee.
     "qemu-img create -q -f raw pad.raw 1M && qemu-io -f raw -c 'write -q -P 0xee 0 1M' pad.raw >/dev/null && "
     "cat pad.raw base.raw > shifted.bin && "
     "flat_descriptor 'RW 8192 FLAT \"shifted.bin\" 2048' > shifted.vmdk",
     "shifted.vmdk", nullptr},
    {"TwoExtentsOfOneFile",
     // The file's halves swapped: the first extent is its second half.
     "flat_descriptor 'RW 4096 FLAT \"base.raw\" 4096\nRW 4096 FLAT \"base.raw\" 0' > halves.vmdk",
     "halves.vmdk", nullptr},
    {"ExtentInAFolderBeside",
     "mkdir base top && qemu-img convert -O vmdk -o subformat=monolithicFlat base.raw base/mf.vmdk && "
     "sed 's#\"mf-flat.vmdk\"#\"../base/mf-flat.vmdk\"#' base/mf.vmdk > top/d.vmdk && "
     "grep -q '\\.\\./base/mf-flat.vmdk' top/d.vmdk",
     "top/d.vmdk", nullptr},
    {"ParentInAFolderBeside",
     "mkdir base top && qemu-img convert -O vmdk base.raw base/p.vmdk && "
     "qemu-img create -q -f vmdk -b ../base/p.vmdk -F vmdk top/c.vmdk && "
     "qemu-io -f vmdk -c 'write -q -P 0x66 1M 64k' top/c.vmdk >/dev/null",
     "top/c.vmdk", nullptr},
    {"GrainTablePastTheEnd",
     // The first grain directory entry made to point at sector 0xffffff.
     "qemu-img convert -O vmdk base.raw g.vmdk && "
     "gd=$(od -An -t u8 -j 56 -N 8 g.vmdk | tr -d ' ') && "
     "printf '\\377\\377\\377\\000' | dd of=g.vmdk bs=1 seek=$((gd * 512)) conv=notrunc status=none",
     "g.vmdk",
     "VMDK: grain table of grain directory entry 0 lies at byte 8589934080, past the end of the file ("},
    {"GrainDirectoryPastTheEnd",
     "qemu-img convert -O vmdk base.raw d.vmdk && "
     "printf '\\000\\000\\000\\001' | dd of=d.vmdk bs=1 seek=56 conv=notrunc status=none",
     "d.vmdk", "VMDK: the grain directory lies at byte 8589934592, past the end of the file ("},
    {"FlatExtentMissing", "flat_descriptor 'RW 8192 FLAT \"gone.bin\" 0' > gone.vmdk", "gone.vmdk",
     "VMDK: extent file '"},
    {"CompressedGrainDamaged",
     // 16 bytes of the first grain's deflate stream overwritten.
     "qemu-img convert -O vmdk -o subformat=streamOptimized base.raw f.vmdk && g=$(first_grain f.vmdk) && "
     "test \"$g\" -gt 1 && printf '\\377%.0s' $(seq 16) | dd of=f.vmdk bs=1 seek=$((g * 512 + 32)) conv=notrunc status=none",
     "f.vmdk", nullptr, Expect::kUnreadable},
    {"GrainPastTheEnd",
     // The first grain table's first entry made to point at sector 0xffffff.
     "qemu-img convert -O vmdk base.raw f.vmdk && gt=$(grain_table f.vmdk) && test \"$gt\" -gt 1 && "
     "printf '\\377\\377\\377\\000' | dd of=f.vmdk bs=1 seek=$((gt * 512)) conv=notrunc status=none",
     "f.vmdk", nullptr, Expect::kUnreadable},
    {"SplitRaw", "split -b 1M -d -a 3 --numeric-suffixes=1 base.raw d.", "d.001", nullptr},
    {"SplitRawShortSegment",
     "split -b 1M -d -a 3 --numeric-suffixes=1 base.raw d. && truncate -s 512K d.002", "d.001",
     "d.002' is 524288 bytes, shorter than segment '"},
    {"SplitRawShortLastSegment",
     // The last segment may be shorter: nothing follows it.
     "split -b 1536K -d -a 3 --numeric-suffixes=1 base.raw d.", "d.001", nullptr},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class VmdkSplit : public ::testing::TestWithParam<Row> {};

TEST_P(VmdkSplit, ReadsAsQemuImgOrIsRefused) {
  for (const char* tool : {"qemu-img", "qemu-io", "split"})
    if (!HaveTool(tool)) GTEST_SKIP() << "missing tool: " << tool;
  const Row& row = GetParam();
  const std::string dir = NewFolder(row.name);
  const testsupport::ChildResult made =
      testsupport::RunShell("cd '" + dir + "' && " + kBase + kFlatDescriptor + kSparseHelpers + row.script);
  ASSERT_TRUE(made.Ok()) << made.how << "\n" << made.err << made.out;
  const std::string path = dir + "/" + row.open;

  OpenedImage image;
  std::string error;
  const bool opened = OpenImageFile(path, &image, &error);
  if (row.refused != nullptr) {
    EXPECT_FALSE(opened) << "opened, " << image.source->Size() << " bytes";
    EXPECT_NE(error.find(row.refused), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(opened) << error;
  std::string why;
  const std::vector<std::uint8_t> ours = SourceBytes(*image.source, &why);
  if (row.expect == Expect::kUnreadable) {
    EXPECT_FALSE(why.empty()) << "the damaged disk read whole";
    return;
  }
  ASSERT_TRUE(why.empty()) << why;

  std::vector<std::uint8_t> theirs;
  if (image.format == ImageFormat::kRaw) {
    theirs = FileBytes(dir + "/base.raw");
  } else {
    const testsupport::ChildResult oracle =
        testsupport::RunShell("cd '" + dir + "' && qemu-img convert -O raw '" + row.open + "' oracle.raw");
    ASSERT_TRUE(oracle.Ok()) << oracle.how << "\n" << oracle.err;
    theirs = FileBytes(dir + "/oracle.raw");
  }
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs) << FirstDifference(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Containers, VmdkSplit, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
