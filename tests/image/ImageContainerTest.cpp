// Disk images in the containers people keep them in, made at test time from
// raw disks of the partitioning and formatting tools by qemu-img (qcow2,
// qcow, VMDK, VHD, VHDX, a qcow2 overlay), split and ewfacquire (E01): the
// image backend must see the same disk in each as in the raw one, and refuse
// damaged or incomplete containers with a text that names the format and
// what failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "containers/ImageFormats.h"
#include "containers/ImagePlatform.h"
#include "tests/image/ImageDriveTable.h"
#include "tests/image/ImageFixture.h"
#include "tests/support/Child.h"

namespace {

using namespace platform;
using namespace containers;
using imagefix::Image;
using imagefix::Layout;

namespace fs = std::filesystem;

// Only the exit status of the shell's lookup counts. The name goes into the command unquoted, so
// it must be a plain word without spaces or shell characters.
bool HaveTool(const char* name) {
  return testsupport::RunShell(std::string("command -v ") + name + " >/dev/null").Ok();
}

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in: here
// it has to leave the test body itself. It therefore belongs in a body that returns void, before
// any work that needs the tools.
#define TOOLS_OR_SKIP()                                                               \
  do {                                                                                \
    for (const char* tool : {"qemu-img", "ewfacquire", "split"})                      \
      if (!HaveTool(tool)) GTEST_SKIP() << "missing tool: " << tool;                  \
  } while (0)

// A raw disk of a layout, built once per test program.
const Image* RawDisk(const std::string& name, const Layout& layout, std::string* skip) {
  // The name alone is the key. Two layouts passed under one name would both get the disk built for
  // the first, so each layout needs a name of its own.
  static std::map<std::string, std::pair<bool, Image>> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    Image img;
    const bool ok = imagefix::Build(name, layout, &img, skip);
    // A failed build is stored as well, so a layout that cannot be built is tried once and not
    // again for every container that uses it.
    it = cache.emplace(name, std::make_pair(ok, img)).first;
  }
  // The pointer leads into the map's own element. Inserting into a std::map does not move the
  // others, so it stays valid while further disks are added.
  return it->second.first ? &it->second.second : nullptr;
}

// ASSERT_TRUE leaves only this function, not its caller. A maker that uses it goes on and still
// returns a path, so tests look at HasFatalFailure() after making a container and before opening
// it.
void RunTool(const std::vector<std::string>& argv) {
  const testsupport::ChildResult r = testsupport::RunProgram(argv);
  ASSERT_TRUE(r.Ok()) << testing::PrintToString(argv) << ": " << r.how << "\n" << r.err << r.out;
}

// A folder of its own for each container made.
std::string NewFolder(const std::string& name) {
  // The running number keeps folders apart when one name comes back: the container Qcow2 is made
  // once per layout, each time in a fresh folder, so no tool meets the files of an earlier run.
  static int serial = 0;
  const std::string dir = imagefix::WorkDir() + "/c" + std::to_string(++serial) + "-" + name;
  fs::create_directories(dir);
  return dir;
}

// Makes the container of a raw disk in a new folder; returns the path to open.
using Maker = std::function<std::string(const std::string& raw, const std::string& dir)>;

// The lambda captures by value because the Maker is kept in a table and called long after these
// parameters are gone. An empty ext means the format's name is the extension; "vpc" passes "vhd"
// and so gives disk.vhd.
Maker QemuConvert(std::string format, std::vector<std::string> options = {}, std::string ext = "") {
  return [=](const std::string& raw, const std::string& dir) {
    const std::string out = dir + "/disk." + (ext.empty() ? format : ext);
    std::vector<std::string> argv = {"qemu-img", "convert", "-O", format};
    // Options go between the output format and the two paths: {"-c"} for qcow2 gives "convert -O
    // qcow2 -c RAW OUT". The source comes before the target.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(raw);
    argv.push_back(out);
    RunTool(argv);
    return out;
  };
}

std::string Overlay(const std::string& raw, const std::string& dir) {
  // The base in a folder of its own, named relative to the overlay's.
  fs::create_directories(dir + "/base");
  RunTool({"qemu-img", "convert", "-O", "qcow2", raw, dir + "/base/base.qcow2"});
  fs::create_directories(dir + "/top");
  // qemu-img stores the backing name as it is given, and it is resolved from the overlay's folder,
  // not from the working directory. The new overlay holds no data of its own, so what is read
  // through it comes from the base.
  RunTool({"qemu-img", "create", "-q", "-f", "qcow2", "-b", "../base/base.qcow2", "-F", "qcow2", dir + "/top/overlay.qcow2"});
  return dir + "/top/overlay.qcow2";
}

// A script run in the container's folder with $RAW set; it leaves the image to open as $OUT there.
Maker Shell(std::string script, std::string out) {
  // The script's steps should be joined with && so that the first one that fails decides the exit
  // status. The folder is put in single quotes, so its path must not contain one.
  return [=](const std::string& raw, const std::string& dir) {
    testsupport::ChildOptions o;
    o.env = {"RAW=" + raw};
    const testsupport::ChildResult r = testsupport::RunShell("cd '" + dir + "' && " + script, o);
    // ASSERT cannot be used in a lambda that returns a value, so a failed script is recorded as a
    // non-fatal failure. HasFatalFailure() does not see it; a test that must stop on it has to ask
    // HasFailure().
    EXPECT_TRUE(r.Ok()) << script << ": " << r.how << "\n" << r.err;
    return dir + "/" + out;
  };
}

// The options choose the suffixes and first must match them: split's default starts at "aa", while
// "-d -a 3 --numeric-suffixes=1" starts at "001". With pieces of 37 MiB a 64 MiB disk becomes one
// of 37 MiB and a shorter last one of 27 MiB.
Maker Split(std::vector<std::string> options, std::string first) {
  return [=](const std::string& raw, const std::string& dir) {
    std::vector<std::string> argv = {"split", "-b", "37M"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(raw);
    argv.push_back(dir + "/disk.");
    RunTool(argv);
    return dir + "/disk." + first;
  };
}

// The target is given without an extension, as ewfacquire adds .E01, .E02 and so on itself. The 64
// MiB limit makes larger disks spread over several segment files, which the cases that remove a
// segment depend on.
Maker Ewf(std::vector<std::string> options = {}) {
  return [=](const std::string& raw, const std::string& dir) {
    std::vector<std::string> argv = {"ewfacquire", "-u", "-q", "-t", dir + "/disk", "-S", "64MiB"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(raw);
    RunTool(argv);
    return dir + "/disk.E01";
  };
}

struct ContainerCase {
  // Becomes part of a test name, so it may hold only letters, digits and underscores and must be
  // unique in the list.
  const char* name;
  const char* format;  // as ImageDisk::format names it
  Maker make;
};

// The list is a constant built at the first call and never changed afterwards, which lets each
// Pairing hold a plain pointer to one of its elements.
const std::vector<ContainerCase>& Containers() {
  static const std::vector<ContainerCase> cases = {
      {"Qcow2", "qcow2", QemuConvert("qcow2")},
      {"Qcow2Compressed", "qcow2", QemuConvert("qcow2", {"-c"})},
      {"Qcow2Overlay", "qcow2", Overlay},
      // The overlay holds only what differs from its base (the first 40 MiB
      // of the disk, zeroed in the base): both layers are read.
      {"Qcow2OverlayHoldsTheChanges", "qcow2",
       Shell("cp --sparse=always \"$RAW\" changed.img && "
             "dd if=/dev/zero of=changed.img bs=1M seek=1 count=40 conv=notrunc status=none && "
             "qemu-img convert -O qcow2 changed.img base.qcow2 && rm changed.img && "
             "qemu-img convert -O qcow2 -B base.qcow2 -F qcow2 \"$RAW\" top.qcow2",
             "top.qcow2")},
      {"Qcow2OverARawBackingFile", "qcow2",
       Shell("cp --sparse=always \"$RAW\" changed.img && "
             "dd if=/dev/zero of=changed.img bs=1M seek=1 count=40 conv=notrunc status=none && "
             "qemu-img convert -O qcow2 -B changed.img -F raw \"$RAW\" top.qcow2",
             "top.qcow2")},
      {"QcowVersion1", "qcow2", QemuConvert("qcow", {}, "qcow")},
      {"VmdkMonolithicSparse", "VMDK", QemuConvert("vmdk", {"-o", "subformat=monolithicSparse"})},
      {"VmdkStreamOptimized", "VMDK", QemuConvert("vmdk", {"-o", "subformat=streamOptimized"})},
      {"VmdkSplitSparse", "VMDK", QemuConvert("vmdk", {"-o", "subformat=twoGbMaxExtentSparse"})},
      {"VmdkMonolithicFlat", "VMDK", QemuConvert("vmdk", {"-o", "subformat=monolithicFlat"})},
      {"VmdkChildOfAParent", "VMDK",
       Shell("qemu-img convert -O vmdk \"$RAW\" parent.vmdk && "
             "qemu-img create -q -f vmdk -b parent.vmdk -F vmdk child.vmdk",
             "child.vmdk")},
      {"VhdDynamic", "VHD", QemuConvert("vpc", {"-o", "subformat=dynamic,force_size=on"}, "vhd")},
      {"VhdFixed", "VHD", QemuConvert("vpc", {"-o", "subformat=fixed,force_size=on"}, "vhd")},
      {"VhdxDynamic", "VHDX", QemuConvert("vhdx", {"-o", "subformat=dynamic"})},
      {"VhdxFixed", "VHDX", QemuConvert("vhdx", {"-o", "subformat=fixed"})},
      {"SplitRawNumbered", "raw", Split({"-d", "-a", "3", "--numeric-suffixes=1"}, "001")},
      {"SplitRawLettered", "raw", Split({}, "aa")},
      {"E01Segments", "E01", Ewf()},
      {"E01Compressed", "E01", Ewf({"-c", "best"})},
  };
  return cases;
}

// A container and a layout to try together. The layout is held as a function, so it is fetched
// when the test runs; layoutName doubles as the key of RawDisk's cache and must stand for one
// layout only.
struct Pairing {
  const ContainerCase* container;
  const char* layoutName;
  const Layout& (*layout)();
};

// GoogleTest finds this by the argument's type and prints the pairing's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Pairing& p, std::ostream* os) { *os << p.container->name << "_" << p.layoutName; }

// FAT16, exFAT and NTFS side by side (exFAT shares type 7 with NTFS).
const Layout& ExfatBetween() {
  // Three partitions of 16 MiB on a 64 MiB disk. The second and third have the same type byte, so
  // only their content can tell the readers apart.
  static const Layout layout = [] {
    Layout l;
    l.bytes = 64ull << 20;
    l.parts = {{"size=16M, type=6", imagefix::Fs::kFat16, 0x1234ABCD, 'C', 'C'},
               {"size=16M, type=7", imagefix::Fs::kExfat, 0, 'D', 'D'},
               {"size=16M, type=7", imagefix::Fs::kNtfs, 0x1122334455667788, 'E', 'E'}};
    return l;
  }();
  return layout;
}

// Each of the 19 containers is paired with three layouts and four of them with a fourth as well,
// which makes 61 tests.
std::vector<Pairing> Pairings() {
  std::vector<Pairing> out;
  // The loop variable has to be a reference: the pairings keep its address, and a copy would be
  // gone after each turn.
  for (const ContainerCase& c : Containers()) {
    out.push_back({&c, "Mbr512", &imagefix::Mbr512});
    out.push_back({&c, "Gpt5", &imagefix::Gpt5});
    out.push_back({&c, "ExfatBetween", &ExfatBetween});
    // 4,096-byte sectors, given on the command line, where the container
    // records no sector size of its own.
    const std::string name = c.name;
    // These are compared with the names in Containers(). A container renamed there silently loses
    // its 4,096-byte test unless it is renamed here too.
    if (name == "Qcow2" || name == "VmdkMonolithicSparse" || name == "VhdDynamic" || name == "SplitRawNumbered")
      out.push_back({&c, "Mbr4096", &imagefix::Mbr4096});
  }
  return out;
}

// Gives null on failure, with the reason in error. The spec's third field is left at its default
// here; the E01 sector size test sets it.
std::unique_ptr<ImagePlatform> OpenOne(const std::string& path, std::uint32_t sectorSize, std::string* error) {
  return ImagePlatform::Open({{path, sectorSize}}, error);
}

// Reads the whole of a device in pieces of 4 MiB into a running digest of
// its bytes (FNV-1a), and the count of bytes read.
std::pair<std::uint64_t, std::uint64_t> Digest(Device& d, std::uint64_t length) {
  std::vector<std::uint8_t> buf(4u << 20);
  std::uint64_t h = 1469598103934665603ull;
  // Serves both as the next offset to read and as the count returned, so a failed seek or read
  // shows to the caller as a count below length.
  std::uint64_t done = 0;
  while (done < length) {  // bound: length / 4 MiB reads
    std::uint32_t delivered = 0;
    if (!d.Seek(done) || !d.Read(buf.data(), static_cast<std::uint32_t>(buf.size()), &delivered)) break;
    // Each read asks for a full buffer, even near the end. Bytes delivered past length are cut off
    // here, so they enter neither the digest nor the count.
    const std::uint64_t take = std::min<std::uint64_t>(delivered, length - done);
    // Each byte is mixed in before the multiplication, which wraps modulo 2 to the 64th. The
    // result depends on the order of the bytes, so swapped blocks change it as well.
    for (std::uint64_t i = 0; i < take; ++i) h = (h ^ buf[i]) * 1099511628211ull;
    done += take;
    // A short read is taken as the end of the device. For 10 MiB the reads deliver 4, 4 and 2 MiB,
    // and the third one ends the loop.
    if (delivered < buf.size()) break;
  }
  return {h, done};
}

class SameDisk : public ::testing::TestWithParam<Pairing> {};

// The container at path shows the disk of the raw image want: the same
// disk, the same drive table (partitions, letters, serial numbers, readers),
// every byte the same.
void ExpectSameDisk(const std::string& wantPath, std::uint32_t sectorSize, const std::string& path,
                    const char* format) {
  std::string error;
  auto want = OpenOne(wantPath, sectorSize, &error);
  ASSERT_NE(want, nullptr) << error;
  auto got = OpenOne(path, sectorSize, &error);
  ASSERT_NE(got, nullptr) << error;

  ASSERT_EQ(got->Disks().size(), 1u);
  const ImageDisk& g = got->Disks()[0];
  const ImageDisk& w = want->Disks()[0];
  // The format is checked first of the disk's fields: a container taken for a raw file would
  // otherwise show only as odd sizes and an unlike table.
  EXPECT_EQ(g.format, format);
  // The raw file's size is expected for a container too, so this field has to give the size of the
  // disk inside and not of the container file, which is much smaller for a compressed one.
  EXPECT_EQ(g.fileSize, w.fileSize);
  EXPECT_EQ(g.diskLength, w.diskLength);
  EXPECT_EQ(g.sectorSize, w.sectorSize);

  std::vector<std::string> boxes;
  const std::vector<imagefix::Record> wantTable = imagefix::TableOf(*want, &boxes);
  const std::vector<imagefix::Record> gotTable = imagefix::TableOf(*got, &boxes);
  // Two empty tables would compare equal, so the raw disk has to list something before the
  // comparison means anything.
  EXPECT_FALSE(wantTable.empty());
  EXPECT_EQ(gotTable, wantTable);
  // The message is evaluated only when the check fails, that is when boxes has an element, so
  // front() is not called on an empty vector.
  EXPECT_TRUE(boxes.empty()) << boxes.front();

  // Every byte of the disk reads the same: the tables, every volume and so
  // every file in it.
  auto gd = got->OpenDevice("\\\\.\\PHYSICALDRIVE0");
  // Each platform was opened with one image, so the disk is drive 0 in both, and the same name
  // opens the container's disk in one and the raw disk in the other.
  auto wd = want->OpenDevice("\\\\.\\PHYSICALDRIVE0");
  ASSERT_NE(gd, nullptr);
  ASSERT_NE(wd, nullptr);
  const auto a = Digest(*gd, w.diskLength);
  const auto b = Digest(*wd, w.diskLength);
  // Two devices that both stop early at the same place would give equal pairs. Requiring the full
  // length here, and equality below, makes both reads complete.
  EXPECT_EQ(a.second, w.diskLength);
  EXPECT_EQ(a, b);
}

TEST_P(SameDisk, AsTheRawDisk) {
  TOOLS_OR_SKIP();
  const Pairing& p = GetParam();
  std::string skip;
  // The raw disk is shared by the tests of this layout, so makers must only read it. Those that
  // need a changed disk copy it into their own folder first.
  const Image* raw = RawDisk(p.layoutName, p.layout(), &skip);
  if (raw == nullptr) {
    // A null disk with a text means that it cannot be built here, which skips the test. Without a
    // text it is a real failure.
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "the raw disk was not built";
  }
  const std::string path = p.container->make(raw->path, NewFolder(p.container->name));
  if (HasFatalFailure()) return;

  // The raw disk's sector size is used to open both images, so the 4,096-byte layout is read in
  // its own units on both sides.
  ExpectSameDisk(raw->path, raw->sectorSize, path, p.container->format);
}

// The generator supplies the last part of the test's name, such as VhdFixed_Gpt5, which can be
// used in a filter to run one pairing.
INSTANTIATE_TEST_SUITE_P(Containers, SameDisk, ::testing::ValuesIn(Pairings()), [](const auto& info) {
  return std::string(info.param.container->name) + "_" + info.param.layoutName;
});

// Clusters written as zeros in an overlay (qcow2 version 3 zero clusters)
// read as zeros over a base that holds data there; so do zero clusters that
// keep their old data allocated (qemu-io write -z without unmapping).
TEST(ImageContainers, Qcow2ZeroClustersReadAsZeros) {
  TOOLS_OR_SKIP();
  if (!HaveTool("qemu-io")) GTEST_SKIP() << "missing tool: qemu-io";
  std::string skip;
  const Image* raw = RawDisk("Mbr512", imagefix::Mbr512(), &skip);
  if (raw == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "the raw disk was not built";
  }
  // The three scripts share this folder and must run in this order: the last one writes to
  // plain.qcow2, which the second one makes.
  const std::string dir = NewFolder("zero-clusters");
  // The disk expected in the end: the raw one with 1 to 9 MiB and 100 to 102 MiB zeroed. These
  // ranges must match those given to qemu-io below, and conv=notrunc keeps the rest of the file
  // after them.
  const std::string zeroed = Shell("cp --sparse=always \"$RAW\" zeroed.img && "
                                   "dd if=/dev/zero of=zeroed.img bs=1M seek=1 count=8 conv=notrunc status=none && "
                                   "dd if=/dev/zero of=zeroed.img bs=1M seek=100 count=2 conv=notrunc status=none",
                                   "zeroed.img")(raw->path, dir);
  // The base is made from the unchanged disk, so it still holds data under the zeroed ranges, and
  // an overlay that fell through to it would show that data. The first range is written twice, the
  // second time over clusters that are zero already.
  const std::string top = Shell("qemu-img convert -O qcow2 \"$RAW\" base.qcow2 && "
                                "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 top.qcow2 && "
                                "qemu-io -c 'write -z 1M 8M' top.qcow2 >/dev/null && "
                                "qemu-img convert -O qcow2 \"$RAW\" plain.qcow2 && "
                                "qemu-io -c 'write -z 1M 8M' -c 'write -z 100M 2M' top.qcow2 >/dev/null",
                                "top.qcow2")(raw->path, dir);
  // This image has no backing file. Its zeros have to come from the marks on its own clusters,
  // although the converted data was there before.
  const std::string plain = Shell("qemu-io -c 'write -z 1M 8M' -c 'write -z 100M 2M' plain.qcow2 >/dev/null",
                                  "plain.qcow2")(raw->path, dir);
  // Shell reports a failed script as non-fatal, so HasFailure() is needed to stop before comparing
  // images that may be half made.
  if (HasFatalFailure() || HasFailure()) return;
  ExpectSameDisk(zeroed, 512, top, "qcow2");
  ExpectSameDisk(zeroed, 512, plain, "qcow2");
}

TEST(ImageContainers, E01KeepsItsBytesPerSector) {
  TOOLS_OR_SKIP();
  std::string skip;
  const Image* raw = RawDisk("Mbr4096", imagefix::Mbr4096(), &skip);
  if (raw == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "the raw disk was not built";
  }
  const std::string path = Ewf({"-P", "4096", "-c", "best"})(raw->path, NewFolder("e01-4096"));
  if (HasFatalFailure()) return;
  std::string error;
  // A raw file records no sector size, so the 4,096 has to be given for the side that serves as
  // the reference.
  auto want = OpenOne(raw->path, 4096, &error);
  ASSERT_NE(want, nullptr) << error;
  // With no sector size given, the acquisition's own 4,096 hold.
  auto got = ImagePlatform::Open({{path, 512, true}}, &error);
  ASSERT_NE(got, nullptr) << error;
  EXPECT_EQ(got->Disks()[0].sectorSize, 4096u);
  const std::vector<imagefix::Record> wantTable = imagefix::TableOf(*want);
  EXPECT_FALSE(wantTable.empty());
  // An MBR table counts in sectors. A partition at sector 256 starts at 1 MiB with 4,096-byte
  // sectors but at 128 KiB with 512-byte ones, so a wrong size would lead the table to other
  // places and readers.
  EXPECT_EQ(imagefix::TableOf(*got), wantTable);
}

// A container library that does not load (missing, or broken as here: a file
// of its name that is no library, found first through LD_LIBRARY_PATH) fails
// the images of its format with a message that names it; a raw image and a
// sparse VMDK need none of them.
TEST(ImageContainers, AContainerLibraryThatDoesNotLoadIsNamed) {
  TOOLS_OR_SKIP();
  std::string skip;
  const Image* raw = RawDisk("Mbr512", imagefix::Mbr512(), &skip);
  if (raw == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "the raw disk was not built";
  }
  const std::string libs = NewFolder("broken-libraries");
  for (const char* soname : {"libewf.so.2", "libvmdk.so.1", "libvhdi.so.1"})
    std::ofstream(libs + "/" + soname) << "not a library\n";
  struct Row {
    const char* name;
    Maker make;
    // The text stops at the colon, since the loader's own reason follows it and is not compared.
    const char* says;
  };
  const Row rows[] = {
      {"E01", Ewf(), "E01: read through libewf, which does not load: "},
      {"VHDX", QemuConvert("vhdx"), "read through libvhdi, which does not load: "},
  };
  // The loader reads LD_LIBRARY_PATH when a program starts, so setting it in this process would be
  // too late. The listing therefore runs as a child that is started with it.
  testsupport::ChildOptions o;
  o.env = {"LD_LIBRARY_PATH=" + libs};
  o.seconds = 60;
  const std::string quillmoor = std::string(QM_BINARY_DIR) + "/manager/quillmoor";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = r.make(raw->path, NewFolder(std::string("unloaded-") + r.name));
    if (HasFatalFailure()) return;
    const testsupport::ChildResult got = testsupport::RunProgram({quillmoor, "--list", path}, o);
    // A crash would also give no success. The program has to end by itself, with an error status
    // and the message.
    EXPECT_EQ(got.ending, testsupport::Ending::kExited) << got.how;
    EXPECT_NE(got.status, 0) << got.out;
    EXPECT_NE(got.err.find(r.says), std::string::npos) << got.err;
  }
  // The same broken libraries stay in force for this run and the next, so their success shows that
  // these images are opened without loading them.
  const testsupport::ChildResult plain = testsupport::RunProgram({quillmoor, "--list", raw->path}, o);
  EXPECT_TRUE(plain.Ok()) << plain.how << "\n" << plain.err;
  // A sparse VMDK is read by our own code, without libvmdk.
  const std::string vmdk = QemuConvert("vmdk")(raw->path, NewFolder("unloaded-vmdk"));
  if (HasFatalFailure()) return;
  const testsupport::ChildResult sparse = testsupport::RunProgram({quillmoor, "--list", vmdk}, o);
  EXPECT_TRUE(sparse.Ok()) << sparse.how << "\n" << sparse.err;
}

// --- refusals ---------------------------------------------------------------------

void Poke(const std::string& path, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  // Opening for both reading and writing keeps the file's content. For writing alone the stream
  // would cut it to nothing, and the case would test an empty file instead of one damaged field.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lets a case count from the end of the file, where a fixed VHD has its footer.
std::uint64_t FileSize(const std::string& path) { return fs::file_size(path); }

struct RefusalCase {
  const char* name;
  // Makes the damaged container from the raw disk in dir; returns the path to open.
  Maker make;
  // The messages go on with paths or values that may vary, so several of these end just before
  // them, such as at the opening quote of a file name.
  const char* says;  // part of the message
};

// Makes a sound container first and then changes it in place, so that the damage is the only thing
// the reader can object to.
std::string Damaged(const Maker& make, const std::string& raw, const std::string& dir,
                    const std::function<void(const std::string&)>& damage) {
  const std::string path = make(raw, dir);
  damage(path);
  return path;
}

const RefusalCase kRefusals[] = {
    {"Qcow2BadVersion",
     [](const std::string& raw, const std::string& dir) {
       // qcow2 stores its numbers with the high byte first, so these four bytes at offset 4, right
       // after the signature, read as version 7.
       return Damaged(QemuConvert("qcow2"), raw, dir, [](const std::string& p) { Poke(p, 4, {0, 0, 0, 7}); });
     },
     "qcow2: header version 7 is not 1, 2 or 3"},
    {"Qcow2BadClusterBits",
     [](const std::string& raw, const std::string& dir) {
       // The field at offset 20 is a power of two: 30 would mean clusters of 1 GiB, while the
       // largest accepted value, 21, means 2 MiB.
       return Damaged(QemuConvert("qcow2"), raw, dir, [](const std::string& p) { Poke(p, 20, {0, 0, 0, 30}); });
     },
     "qcow2: cluster bits 30 are not 9 to 21"},
    {"Qcow2Encrypted",
     [](const std::string& raw, const std::string& dir) {
       return Damaged(QemuConvert("qcow2"), raw, dir, [](const std::string& p) { Poke(p, 32, {0, 0, 0, 1}); });
     },
     "qcow2: the image is encrypted (method 1)"},
    {"Qcow2L1TableOutsideTheFile",
     [](const std::string& raw, const std::string& dir) {
       // The eight bytes at offset 40 hold the place of the L1 table. With 0x7F as the highest
       // byte it lies far beyond the end of any real file.
       return Damaged(QemuConvert("qcow2"), raw, dir,
                      [](const std::string& p) { Poke(p, 40, {0x7F, 0, 0, 0, 0, 0, 0, 0}); });
     },
     "qcow2: "},
    {"Qcow2BackingFileMissing",
     [](const std::string& raw, const std::string& dir) {
       const std::string top = Overlay(raw, dir);
       // The base can go only after the overlay is made, because qemu-img opens it while creating
       // the overlay.
       fs::remove(dir + "/base/base.qcow2");
       return top;
     },
     "qcow2: backing file '"},
    {"Qcow2BackingFileLoop",
     [](const std::string&, const std::string& dir) {
       RunTool({"qemu-img", "create", "-q", "-f", "qcow2", dir + "/a.qcow2", "64M"});
       RunTool({"qemu-img", "create", "-q", "-f", "qcow2", "-b", "a.qcow2", "-F", "qcow2", dir + "/b.qcow2"});
       // With -u the rebase only rewrites the stored name and does not compare data, which is what
       // allows the loop to be closed. Opening b.qcow2 then leads to a.qcow2 and back to b.qcow2.
       RunTool({"qemu-img", "rebase", "-q", "-u", "-b", "b.qcow2", "-F", "qcow2", dir + "/a.qcow2"});
       return dir + "/b.qcow2";
     },
     "qcow2: backing file loop: '"},
    {"Qcow2OverItself",
     [](const std::string&, const std::string& dir) {
       RunTool({"qemu-img", "create", "-q", "-f", "qcow2", dir + "/self.qcow2", "64M"});
       // The shortest loop, where the first step already leads back to the file being opened.
       RunTool({"qemu-img", "rebase", "-q", "-u", "-b", "self.qcow2", "-F", "qcow2", dir + "/self.qcow2"});
       return dir + "/self.qcow2";
     },
     "qcow2: backing file loop: '"},
    {"Qcow2OverVmdkBackingFile",
     Shell("qemu-img convert -O vmdk \"$RAW\" base.vmdk && "
           "qemu-img create -q -f qcow2 -b base.vmdk -F vmdk top.qcow2",
           "top.qcow2"),
     "is a VMDK image: only qcow2 and raw backing files are read"},
    {"Qcow2ZstdCompressed",
     QemuConvert("qcow2", {"-c", "-o", "compression_type=zstd"}),
     "qcow2: the image is compressed with zstd"},
    {"VmdkBadVersion",
     [](const std::string& raw, const std::string& dir) {
       // VMDK stores its numbers with the low byte first, unlike qcow2, so the 9 comes first here.
       return Damaged(QemuConvert("vmdk"), raw, dir, [](const std::string& p) { Poke(p, 4, {9, 0, 0, 0}); });
     },
     "VMDK: sparse extent version 9 is not 1, 2 or 3"},
    {"VmdkExtentMissing",
     [](const std::string& raw, const std::string& dir) {
       const std::string path = QemuConvert("vmdk", {"-o", "subformat=twoGbMaxExtentSparse"})(raw, dir);
       // The file opened is the descriptor, which is still whole and still names this extent.
       fs::remove(dir + "/disk-s001.vmdk");
       return path;
     },
     "VMDK: extent file '"},
    {"VmdkParentMissing",
     Shell("qemu-img convert -O vmdk \"$RAW\" parent.vmdk && "
           "qemu-img create -q -f vmdk -b parent.vmdk -F vmdk child.vmdk && rm parent.vmdk",
           "child.vmdk"),
     "VMDK: parent '"},
    {"VmdkParentLoop",
     // The parent's descriptor made to name the child as its own parent.
     Shell("qemu-img convert -O vmdk -o subformat=monolithicFlat \"$RAW\" parent.vmdk && "
           "qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse -b parent.vmdk -F vmdk child.vmdk && "
           "sed -i 's/^parentCID=ffffffff$/parentCID=ffffffff\\nparentFileNameHint=\"child.vmdk\"/' parent.vmdk && "
           "grep -aq 'parentFileNameHint=\"child.vmdk\"' parent.vmdk",
           "child.vmdk"),
     "VMDK: backing file loop: '"},
    {"VhdFooterChecksum",
     [](const std::string& raw, const std::string& dir) {
       // The footer is the last 512 bytes of the file. Byte 40 of it is covered by the checksum
       // but is not part of the checksum field, so the stored sum no longer matches the content.
       return Damaged(QemuConvert("vpc", {"-o", "subformat=fixed,force_size=on"}, "vhd"), raw, dir,
                      [](const std::string& p) { Poke(p, FileSize(p) - 512 + 40, {0x55}); });
     },
     "VHD: footer checksum 0x"},
    {"VhdDynamicHeaderDamaged",
     [](const std::string& raw, const std::string& dir) {
       // The dynamic disk header follows the footer's copy at the start.
       return Damaged(QemuConvert("vpc", {"-o", "subformat=dynamic,force_size=on"}, "vhd"), raw, dir,
                      [](const std::string& p) { Poke(p, 512 + 100, {0x55}); });
     },
     "VHD: the dynamic disk header's checksum does not match"},
    {"VhdxHeadersDamaged",
     [](const std::string& raw, const std::string& dir) {
       return Damaged(QemuConvert("vhdx"), raw, dir, [](const std::string& p) {
         // Each header has a CRC of its own, and one good header is enough to open the image. Both
         // have to be damaged for the refusal.
         Poke(p, 64 * 1024 + 100, {0xAB});
         Poke(p, 128 * 1024 + 100, {0xAB});
       });
     },
     "VHDX: neither header (at 64 KiB and 128 KiB) has its signature and a matching CRC-32C"},
    {"E01SegmentMissingInTheMiddle",
     [](const std::string& raw, const std::string& dir) {
       const std::string path = Ewf()(raw, dir);
       fs::remove(dir + "/disk.E02");
       return path;
     },
     "E01: segment file '"},
    {"E01LastSegmentMissing",
     [](const std::string& raw, const std::string& dir) {
       const std::string path = Ewf()(raw, dir);
       // Counts on the Mbr512 disk filling exactly four segments. fs::remove does not complain
       // about a file that is not there, so with fewer segments the image would stay whole and
       // this case would fail by opening.
       fs::remove(dir + "/disk.E04");
       return path;
     },
     "E01: the segment files are incomplete or damaged"},
    {"E01SecondSegmentGiven",
     [](const std::string& raw, const std::string& dir) {
       // The whole acquisition is made and left complete; only the path handed back is wrong, as
       // it names the second file instead of the first.
       Ewf()(raw, dir);
       return dir + "/disk.E02";
     },
     "E01: this is segment 2 of an acquisition"},
    {"SplitRawSegmentMissing",
     [](const std::string& raw, const std::string& dir) {
       const std::string path = Split({"-d", "-a", "3", "--numeric-suffixes=1"}, "001")(raw, dir);
       // The third piece begins 74 MiB into the disk. The first piece, which is the one opened, is
       // still there.
       fs::remove(dir + "/disk.003");
       return path;
     },
     "split raw: segment '"},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refused, WithItsMessage) {
  TOOLS_OR_SKIP();
  std::string skip;
  const Image* raw = RawDisk("Mbr512", imagefix::Mbr512(), &skip);
  if (raw == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "the raw disk was not built";
  }
  // The maker is handed the shared raw disk and works in a new folder, so the damage done for one
  // case does not reach the others.
  const std::string path = GetParam().make(raw->path, NewFolder(GetParam().name));
  if (HasFatalFailure()) return;
  std::string error;
  auto p = OpenOne(path, 512, &error);
  EXPECT_EQ(p, nullptr);
  // The opening words are the same for every format and quote the path as it was given. The check
  // after it looks for what is particular to the case.
  EXPECT_NE(error.find("cannot open disk image \"" + path + "\": "), std::string::npos) << error;
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Containers, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The descriptors of this process open on path.
std::set<std::string> DescriptorsOn(const std::string& path) {
  std::set<std::string> fds;
  std::error_code ec;
  const fs::path want = fs::canonical(path, ec);
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {  // bound: the process's descriptors
    // The links in /proc/self/fd show resolved paths, hence the canonical form on the other side.
    // The error code keeps a descriptor that has closed meanwhile from throwing.
    std::error_code lc;
    if (fs::read_symlink(e.path(), lc) == want) fds.insert(e.path().filename().string());
  }
  return fds;
}

// The libraries seek and read descriptors whose position a forked child
// (the NTFS lister's) would share with its parent: a child opens the files
// anew at its first read, and reads what the parent reads.
TEST(ImageContainers, AForkedChildReadsThroughHandlesOfItsOwn) {
  TOOLS_OR_SKIP();
  std::string skip;
  const Image* raw = RawDisk("Mbr512", imagefix::Mbr512(), &skip);
  if (raw == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "the raw disk was not built";
  }
  // Both formats are read through a library that keeps its own file handles, libewf and libvhdi.
  const std::pair<const char*, Maker> cases[] = {
      {"E01", Ewf()},
      {"VHDX", QemuConvert("vhdx")},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const std::string path = make(raw->path, NewFolder(std::string("fork-") + name));
    if (HasFatalFailure()) return;
    OpenedImage image;
    std::string error;
    ASSERT_TRUE(OpenImageFile(path, &image, &error)) << error;
    std::vector<std::uint8_t> mine(1u << 20);
    std::uint32_t code = 0;
    // The parent reads before the child is started, so its handles are open and their positions
    // moved by the time the child inherits them.
    ASSERT_EQ(image.source->ReadAt(1u << 20, mine.data(), mine.size(), &code), static_cast<std::int64_t>(mine.size()));
    const testsupport::ChildResult child = testsupport::RunFunction([&] {
      // Taken in the child before its first read, so it holds just the descriptors inherited from
      // the parent.
      const std::set<std::string> before = DescriptorsOn(path);
      std::vector<std::uint8_t> theirs(1u << 20);
      std::uint32_t c = 0;
      if (image.source->ReadAt(1u << 20, theirs.data(), theirs.size(), &c) != static_cast<std::int64_t>(theirs.size()))
        return 1;
      if (theirs != mine) return 2;
      const std::set<std::string> after = DescriptorsOn(path);
      // The sets hold descriptor numbers. If {5} becomes {5, 9} or {9}, the child has opened the
      // file itself; {5} again means that it read through the inherited one.
      return !after.empty() && after != before ? 0 : 3;
    });
    EXPECT_TRUE(child.Ok()) << child.how << " (1: the read failed, 2: other bytes, 3: no handle of its own)";
  }
}

// The content decides: a qcow2 image under a raw image's name, and a raw
// disk named like a container.
TEST(ImageContainers, ContentNotNameDecides) {
  TOOLS_OR_SKIP();
  std::string skip;
  const Image* raw = RawDisk("Mbr512", imagefix::Mbr512(), &skip);
  if (raw == nullptr) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "the raw disk was not built";
  }
  const std::string dir = NewFolder("names");
  RunTool({"qemu-img", "convert", "-O", "qcow2", raw->path, dir + "/disk.img"});
  // A plain copy under a container's extension; --sparse=always keeps its empty stretches from
  // taking up space.
  RunTool({"cp", "--sparse=always", raw->path, dir + "/disk.vmdk"});
  std::string error;
  auto q = OpenOne(dir + "/disk.img", 512, &error);
  ASSERT_NE(q, nullptr) << error;
  EXPECT_EQ(q->Disks()[0].format, "qcow2");
  auto r = OpenOne(dir + "/disk.vmdk", 512, &error);
  ASSERT_NE(r, nullptr) << error;
  EXPECT_EQ(r->Disks()[0].format, "raw");
  const std::vector<imagefix::Record> table = imagefix::TableOf(*r);
  EXPECT_FALSE(table.empty());
  // Both files come from one raw disk, so their tables must agree although neither name fits its
  // content.
  EXPECT_EQ(imagefix::TableOf(*q), table);
}

}  // namespace
