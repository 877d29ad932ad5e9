/*
 * Builds partitioned disk images by running a helper script and describes the layouts that tests
 * build from. Build sizes an empty file, has the helper write a partition table from the layout's
 * script, reads back where each partition landed, and then formats the partitions one by one at
 * those positions. Images go into one folder per process, created on first use and removed at
 * exit. A missing tool is reported through *skip, while other failures are recorded as test
 * failures.
 */
#include "tests/image/ImageFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/Child.h"

namespace imagefix {
namespace {

namespace fs = std::filesystem;

const char* const kHelper = QM_SOURCE_DIR "/tests/image/make-image";
// The helper's exit status for a missing tool, which Helper turns into a skip reason instead of a
// test failure.
constexpr int kMissingTool = 77;

// Runs the helper with args and stdin text; its exit status (-1 when it did
// not exit), stdout in *out and stderr in *err.
int RunHelper(const std::vector<std::string>& args, const std::string& input, std::string* out, std::string* err) {
  std::vector<std::string> argv = {kHelper};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildOptions options;
  options.input = input;
  testsupport::ChildResult r = testsupport::RunProgram(argv, options);
  if (out != nullptr) *out = r.out;
  const bool exited = r.ending == testsupport::Ending::kExited;
  // A child that did not exit by itself has no status to report, so the description of its end
  // goes in front of its stderr.
  if (err != nullptr) *err = exited ? r.err : r.how + "\n" + r.err;
  return exited ? r.status : -1;
}

// Runs the helper; false with *skip set for a missing tool, false with a
// test failure for any other failure.
bool Helper(const std::vector<std::string>& args, const std::string& input, std::string* out, std::string* skip) {
  std::string err;
  const int rc = RunHelper(args, input, out, &err);
  if (rc == 0) return true;
  // The helper's stderr becomes the skip reason, less its trailing newlines; an empty one gets a
  // stock text, so that *skip is never empty for a missing tool unless stderr held newlines alone.
  if (rc == kMissingTool) {
    *skip = err.empty() ? "a tool is missing" : err;
    while (!skip->empty() && skip->back() == '\n') skip->pop_back();
  } else {
    ADD_FAILURE() << "make-image " << args.front() << " failed (" << rc << "): " << err;
  }
  return false;
}

bool MakeSparseFile(const std::string& path, std::uint64_t bytes) {
  std::error_code ec;
  // A file left under this name by an earlier build goes first, so no old bytes survive into the
  // new image. The stream below only creates the file, since resize_file needs an existing one;
  // the bytes it adds read as zeros.
  fs::remove(path, ec);
  { std::ofstream create(path, std::ios::binary); }
  fs::resize_file(path, bytes, ec);
  if (ec) ADD_FAILURE() << "cannot size " << path << ": " << ec.message();
  return !ec;
}

// Upper-case hex padded with zeros to digits: Hex(0x0C12C120, 8) gives 0C12C120, keeping the
// leading zero. A 64-bit value takes at most 16 digits, so the buffer suffices for the widths of 8
// and 16 used here.
std::string Hex(std::uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Removes the work folder when the test program ends.
struct WorkFolder {
  std::string path;
  WorkFolder() {
    // The process id keeps test programs running at the same time out of each other's images.
    path = (fs::path(QM_BINARY_DIR) / "tests" / "image" / "work" / std::to_string(::getpid())).string();
    fs::create_directories(path);
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::string WorkDir() {
  // Constructed on the first call and destroyed at normal program exit, which removes the folder
  // with all images in it.
  static WorkFolder folder;
  return folder.path;
}

bool IsExtendedType(std::uint32_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }

std::uint32_t Serial32(const Part& part) {
  // For the NTFS id 0x1122334455667788 this gives 0x55667788.
  return part.fs == Fs::kNone ? 0 : static_cast<std::uint32_t>(part.id);  // NTFS: the low half
}

std::string Ext4Uuid(std::uint64_t id) {
  char text[40];
  // Only the low 32 bits of id are used, as the first eight digits; the text is 36 characters and
  // a terminator, within the 40 bytes.
  std::snprintf(text, sizeof text, "%08x-1111-4222-8333-444455556666", static_cast<unsigned>(id));
  return text;
}

bool Build(const std::string& name, const Layout& layout, Image* out, std::string* skip) {
  out->path = WorkDir() + "/" + name + ".img";
  out->sectorSize = layout.sectorSize;
  // An Image may be reused, and rows of an earlier build would upset the count and the index
  // matching below.
  out->table.clear();
  if (!MakeSparseFile(out->path, layout.bytes)) return false;
  // The label may carry further header lines after a newline, as in Gpt1, and they land in the
  // script header this way.
  std::string script = "label: " + layout.label + "\n";
  for (const Part& p : layout.parts) script += p.line + "\n";
  std::string listing;
  const std::string ss = std::to_string(layout.sectorSize);
  // The script gives sizes such as 40M and mostly no start, so the actual positions in sectors
  // come only from this listing.
  if (!Helper({"table", out->path, ss}, script, &listing, skip)) return false;

  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    unsigned long long start = 0, size = 0;
    std::string type;
    int boot = 0;
    if (!(f >> start >> size >> type >> boot)) {
      ADD_FAILURE() << "unreadable table line: " << line;
      return false;
    }
    TableRow row{start, size, 0, boot != 0, {}, {}};
    // A prefix test, because the label can be "gpt" followed by more header lines.
    if (layout.label.rfind("gpt", 0) == 0) {
      row.typeGuid = type;
      // The name is the rest of the line, so blanks inside it are kept; a partition without a name
      // leaves it empty.
      std::getline(f >> std::ws, row.name);
    } else {
      // The type is read as hexadecimal, so "c" becomes 12.
      row.type = static_cast<std::uint32_t>(std::stoul(type, nullptr, 16));
    }
    out->table.push_back(row);
  }
  // Rows and parts are paired by index from here on, so a differing count would put file systems
  // into the wrong partitions.
  if (out->table.size() != layout.parts.size()) {
    ADD_FAILURE() << name << ": the tool reads back " << out->table.size() << " partitions, the layout has "
                  << layout.parts.size() << ":\n" << listing;
    return false;
  }

  for (std::size_t i = 0; i < layout.parts.size(); ++i) {
    const Part& p = layout.parts[i];
    const TableRow& row = out->table[i];
    const std::string start = std::to_string(row.start), sectors = std::to_string(row.size);
    bool ok = true;
    switch (p.fs) {
      case Fs::kNone:
        break;
      case Fs::kFat12:
      case Fs::kFat16:
      case Fs::kFat32: {
        const std::string bits = p.fs == Fs::kFat12 ? "12" : p.fs == Fs::kFat16 ? "16" : "32";
        ok = Helper({"fat", out->path, ss, start, sectors, bits, Hex(p.id, 8)}, "", nullptr, skip);
        break;
      }
      case Fs::kNtfs:
        ok = Helper({"ntfs", out->path, ss, start, sectors, Hex(p.id, 16)}, "", nullptr, skip);
        break;
      // No id is passed for exFAT, so Part::id has no effect on such a partition.
      case Fs::kExfat:
        ok = Helper({"exfat", out->path, ss, start, sectors}, "", nullptr, skip);
        break;
      case Fs::kExt4:
        ok = Helper({"ext4", out->path, ss, start, sectors, Ext4Uuid(p.id)}, "", nullptr, skip);
        break;
    }
    // The first failure ends the build and leaves the image partly formatted; *skip tells a
    // missing tool from a failed one.
    if (!ok) return false;
  }
  return true;
}

bool BuildSuperfloppy(const std::string& name, std::uint64_t bytes, std::uint32_t sectorSize, int bits,
                      std::uint32_t id, std::string* path, std::string* skip) {
  *path = WorkDir() + "/" + name + ".img";
  if (!MakeSparseFile(*path, bytes)) return false;
  return Helper({"superfloppy", *path, std::to_string(sectorSize), std::to_string(bits), Hex(id, 8)}, "", nullptr,
                skip);
}

std::vector<std::uint8_t> FileBytes(const std::string& path, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
  // A short read sets the fail state, and gcount then says how many bytes arrived: asking for 512
  // bytes 100 before the end returns 100. A file that cannot be opened gives an empty vector.
  bytes.resize(in ? n : static_cast<std::size_t>(in.gcount() < 0 ? 0 : in.gcount()));
  return bytes;
}

bool SameContent(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  // On an error file_size returns the same maximum value for either file, so two missing files
  // would compare equal without the error codes.
  if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    // Only the bytes just read are compared, since after a short last block the buffers still hold
    // the tail of the previous one.
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  // A read error ends the loop without the end-of-file state, so it counts as a difference.
  return fa.eof() && fb.eof();
}

// The primaries with a size take 64 MiB and the logicals 104 MiB of the 200, which leaves room for
// alignment and the logicals' own table sectors. The extended partition has no size and takes the
// space that is left. It has no letter in either column, while the empty FAT partition is expected
// as '?'.
const Layout& Mbr512() {
  static const Layout layout{
      512,
      200ull << 20,
      {
          {"start=2048, size=40M, type=c, bootable", Fs::kFat32, 0x1A2B3C4D, 'C', 'C'},
          {"size=16M, type=6", Fs::kFat16, 0x16161616, 'D', 'D'},
          {"size=8M, type=1", Fs::kFat12, 0x12121212, 'E', 'E'},
          {"type=f", Fs::kNone, 0, 0, 0},
          {"size=16M, type=e", Fs::kFat16, 0x0E0E0E0E, 'F', 'F'},
          {"size=40M, type=b", Fs::kFat32, 0x0B0B0B0B, 'G', 'G'},
          {"size=16M, type=7", Fs::kNtfs, 0x1122334455667788, 'H', 'H'},
          // A FAT file system in a partition typed Linux: mounted all the
          // same, while the scan reads no serial number for the type.
          {"size=16M, type=83", Fs::kFat16, 0x83838383, 'I', 'I'},  // FAT under a Linux type, told by its boot sector
          {"size=8M, type=1", Fs::kFat12, 0x0C12C120, 'J', 'J'},
          // Typed FAT, holding nothing: no drive, and a zero serial.
          {"size=8M, type=6", Fs::kNone, 0, 0, '?'},
      }};
  return layout;
}

// Starts are counted in sectors, so 256 here is the same 1 MiB as 2048 in the 512-byte layouts.
const Layout& Mbr4096() {
  static const Layout layout{
      4096,
      512ull << 20,
      {
          {"start=256, size=260M, type=c, bootable", Fs::kFat32, 0x4C4C0001, 'C', 'C'},
          {"size=32M, type=6", Fs::kFat16, 0x4C4C0002, 'D', 'D'},
          {"type=5", Fs::kNone, 0, 0, 0},
          {"size=32M, type=e", Fs::kFat16, 0x4C4C0005, 'E', 'E'},
          {"size=16M, type=7", Fs::kNtfs, 0x0123456789ABCDEF, 'F', 'F'},
          {"size=32M, type=1", Fs::kFat12, 0x4C4C0007, 'G', 'G'},
      }};
  return layout;
}

// The second logical partition is formatted like the others, but its letters are 0 because they
// describe the image after BuildTruncated has cut it. Build alone gives the full 64 MiB file.
const Layout& Truncated() {
  static const Layout layout{
      512,
      64ull << 20,
      {
          {"start=2048, size=16M, type=6, bootable", Fs::kFat16, 0x7A7A0001, 'C', 'C'},
          {"type=5", Fs::kNone, 0, 0, 0},
          {"size=16M, type=6", Fs::kFat16, 0x7A7A0005, 'D', 'D'},
          {"size=16M, type=6", Fs::kFat16, 0x7A7A0006, 0, 0},
      }};
  return layout;
}

namespace {

constexpr const char* kEsp = "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kMsReserved = "type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr const char* kBasicData = "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kLinux = "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// The five partitions differ between sector sizes only in the first line. Both starts fall at 1
// MiB: 2048 * 512 = 256 * 4096. The last field of each part is the type byte expected from the
// scan.
std::vector<Part> FiveParts(std::uint32_t sectorSize) {
  // FAT32 needs 65,525 clusters: 40 MiB of 512-byte clusters, 260 MiB of 4,096-byte ones.
  const std::string at = sectorSize == 512 ? "start=2048, size=40M, " : "start=256, size=260M, ";
  return {
      {at + kEsp + ", name=\"EFI system partition\", attrs=\"LegacyBIOSBootable\"", Fs::kFat32,
       0xE5F10001, 'C', 'C', 0x0C},
      {std::string("size=16M, ") + kMsReserved + ", name=\"Microsoft reserved partition\"", Fs::kNone, 0, 0, '?',
       0xEE},
      {std::string("size=32M, ") + kBasicData + ", name=\"Данные\"", Fs::kFat16, 0xBD160003, 'D', 'D', 0x0E},
      {std::string("size=16M, ") + kBasicData + ", name=\"Basic data partition\"", Fs::kNtfs, 0x1122334455667704,
       'E', 'E', 0x07},
      {std::string("size=16M, ") + kLinux + ", name=\"linux root\"", Fs::kNone, 0, 0, '?', 0x83},
  };
}

}  // namespace

// The second line of the label is a script header that limits the partition array to one entry.
const Layout& Gpt1() {
  static const Layout layout{
      512,
      64ull << 20,
      {{std::string("start=2048, size=40M, ") + kEsp + ", name=\"EFI\", attrs=\"LegacyBIOSBootable\"", Fs::kFat32,
        0xE5F10101, 'C', 'C', 0x0C}},
      "gpt\ntable-length: 1"};
  return layout;
}

// The partitions add up to 120 MiB of the 160.
const Layout& Gpt5() {
  static const Layout layout{512, 160ull << 20, FiveParts(512), "gpt"};
  return layout;
}

// The larger FAT32 partition brings the sum to 340 MiB, hence the 512 MiB image.
const Layout& Gpt5Sectors4096() {
  static const Layout layout{4096, 512ull << 20, FiveParts(4096), "gpt"};
  return layout;
}

const Layout& Gpt128() {
  static const Layout layout = [] {
    Layout l{512, 200ull << 20, {}, "gpt"};
    // Three partitions of 16 MiB and 125 of 1 MiB make 173 MiB, which fits the 200. The first
    // three get the letters C, D and E and the ids 0x12800000 to 0x12800002; the rest are
    // unformatted and expected as '?'.
    for (int i = 0; i < 128; ++i) {
      const std::string name = ", name=\"part " + std::to_string(i + 1) + "\"";
      if (i < 3) {
        const std::string at = i == 0 ? "start=2048, " : "";
        const std::string attrs = i == 0 ? ", attrs=\"LegacyBIOSBootable\"" : "";
        l.parts.push_back({at + "size=16M, " + kBasicData + name + attrs, Fs::kFat16,
                           0x12800000u + static_cast<std::uint32_t>(i), static_cast<char>('C' + i),
                           static_cast<char>('C' + i), 0x0E});
      } else {
        l.parts.push_back({std::string("size=1M, ") + kLinux + name, Fs::kNone, 0, 0, '?', 0x83});
      }
    }
    return l;
  }();
  return layout;
}

bool BuildTruncated(Image* out, std::string* skip) {
  if (!Build("truncated", Truncated(), out, skip)) return false;
  std::error_code ec;
  // Row 2 is the first logical partition, after the primary and the extended one. The cut comes
  // after formatting, because the tools need the whole file, and out->table keeps all four rows
  // although the file now ends inside the third. The factor 512 must match the sector size of
  // Truncated().
  fs::resize_file(out->path, static_cast<std::uint64_t>(out->table[2].start) * 512 + (1u << 20), ec);
  if (ec) ADD_FAILURE() << "cannot cut " << out->path << ": " << ec.message();
  return !ec;
}

}  // namespace imagefix
