// The FAT reader on a failing disk: FAT32 and FAT16 images made by mkfs.fat
// and filled by mcopy with 58 files of known bytes, served through the failing
// disk (a FUSE file system whose chosen byte ranges fail with EIO, through the
// kernel). Every row damages one structure; every file that can still be read
// must come out exact, every other one is named with its cause, and what a
// listing lost is told beside its entries. Skipped where the tools or FUSE are
// missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "fat/FatVolumeReader.h"
#include "platform/Platform.h"
#include "tests/support/Child.h"
#include "tests/support/DriveRange.h"
#include "tests/support/FailingMount.h"
#include "tests/support/SeededBytes.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ByteRange;

// The files: 17 in the root, BIG.BIN (600 KiB, long enough that whole FAT
// sectors map only its clusters), and 40 with long names in DIR, whose
// entries take several clusters.
struct TruthFile {
  std::string path;  // as the reader's lookup takes it: "\DIR\name"
  std::string bytes;
};

std::vector<TruthFile> TruthFiles() {
  std::vector<TruthFile> files;
  for (int i = 1; i <= 17; ++i)
    files.push_back(
        {"\\file" + std::to_string(i) + ".bin", testsupport::SeededBytes("root" + std::to_string(i), i * 3001)});
  files.push_back({"\\BIG.BIN", testsupport::SeededBytes("big", 600 * 1024)});
  for (int i = 1; i <= 40; ++i)
    files.push_back({"\\DIR\\a rather long file name number " + std::to_string(i) + ".txt",
                     testsupport::SeededBytes("dir" + std::to_string(i), i * 97)});
  return files;
}

testsupport::ChildResult RunTool(const std::vector<std::string>& argv) {
  testsupport::ChildOptions o;
  o.env = {"LC_*", "LANG", "MTOOLS*", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
  o.seconds = 60;
  return testsupport::RunProgram(argv, o);
}

// One image, made once for all rows: its path, and where its parts lie.
struct Made {
  std::string path;
  std::string why;  // why it could not be made; empty when it was
  std::uint32_t fatStart = 0, sectorsPerFat = 0, fatCount = 0, dataStart = 0, clusterBytes = 0;
  std::uint32_t dirCluster = 0;  // DIR's first cluster
  std::vector<std::uint32_t> dirChain;
  std::vector<std::uint32_t> bigChain;
  std::map<std::uint32_t, std::string> byCluster;  // the truth by first cluster (a name may be lost, not the bytes)
  std::uint64_t ClusterByte(std::uint32_t c) const {
    return std::uint64_t{dataStart} * 512 + std::uint64_t{c - 2} * clusterBytes;
  }
  std::uint64_t FatByte(unsigned copy, std::uint64_t entryByte) const {
    return (std::uint64_t{fatStart} + std::uint64_t{copy} * sectorsPerFat) * 512 + entryByte;
  }
};

std::vector<std::uint32_t> ChainOf(FatVolume* v, std::uint32_t first) {
  std::vector<std::uint32_t> chain;
  for (std::uint32_t c = first; c >= 2 && c < fat::ClusterEnd(v) && chain.size() < 100000;) {  // bound: the volume
    chain.push_back(c);
    c = FatEntry(v, static_cast<std::int32_t>(c));
    if (fat::IsEndOfChain(v, c)) break;
  }
  return chain;
}

Made MakeImage(const fs::path& folder, const char* name, const std::vector<std::string>& mkfsArgs,
               std::uint64_t bytes) {
  Made m;
  const std::string mkfs = testsupport::FindTool("mkfs.fat"), mcopy = testsupport::FindTool("mcopy");
  if (mkfs.empty() || mcopy.empty()) {
    m.why = "mkfs.fat or mcopy is not installed";
    return m;
  }
  const fs::path staging = folder / (std::string(name) + "-files");
  fs::create_directories(staging / "DIR");
  for (const TruthFile& f : TruthFiles()) {
    std::string rel = f.path.substr(1);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::ofstream(staging / rel, std::ios::binary) << f.bytes;
  }
  m.path = (folder / name).string();
  { std::ofstream(m.path, std::ios::binary).close(); }
  fs::resize_file(m.path, bytes);
  std::vector<std::string> argv = {mkfs};
  argv.insert(argv.end(), mkfsArgs.begin(), mkfsArgs.end());
  argv.push_back(m.path);
  testsupport::ChildResult r = RunTool(argv);
  if (!r.Ok()) {
    m.why = "mkfs.fat: " + r.how + " " + r.err;
    return m;
  }
  // The root's files one by one, then DIR whole, so that the order of the
  // clusters is known: BIG.BIN lies in one run.
  argv = {mcopy, "-i", m.path};
  for (int i = 1; i <= 17; ++i) argv.push_back((staging / ("file" + std::to_string(i) + ".bin")).string());
  argv.push_back((staging / "BIG.BIN").string());
  argv.push_back((staging / "DIR").string());
  argv.push_back("::/");
  argv.insert(argv.begin() + 1, "-s");
  r = RunTool(argv);
  if (!r.Ok()) {
    m.why = "mcopy: " + r.how + " " + r.err;
    return m;
  }
  // Where things lie, as the reader finds them on the sound image.
  platform::SetMessageSink([](const std::string&, const std::string&) {});
  std::unique_ptr<VolumeReader> reader = MakeFatReader(testsupport::FileRange(m.path, 0, bytes));
  std::string why;
  if (!reader->Open(&why)) {
    m.why = "the sound image does not open: " + why;
    return m;
  }
  FatVolume* v = FatVolumeOf(reader.get());
  m.fatStart = v->FatStart;
  m.sectorsPerFat = v->SectorsPerFat;
  m.fatCount = v->FatCount;
  m.dataStart = v->DataStart;
  m.clusterBytes = v->ClusterBytes;
  for (const TruthFile& f : TruthFiles()) {
    std::string directory, error;
    FileItem item;
    if (!reader->Find(f.path, &directory, &item, &error)) {
      m.why = f.path + " is not on the sound image: " + error;
      return m;
    }
    m.byCluster[item.FirstCluster] = f.bytes;
    if (f.path == "\\BIG.BIN") m.bigChain = ChainOf(v, item.FirstCluster);
  }
  std::string directory, error;
  FileItem dir;
  reader->Find("\\DIR", &directory, &dir, &error);
  m.dirCluster = dir.FirstCluster;
  m.dirChain = ChainOf(v, dir.FirstCluster);
  return m;
}

class Images {
 public:
  static Images& Get() {
    static Images images;
    return images;
  }
  fs::path folder;
  Made fat32, fat16;

 private:
  Images() {
    std::string pattern = (fs::temp_directory_path() / "qm-fat-failing-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    // FAT32 of 512-byte clusters (80,000 of them, a FAT of 630 sectors);
    // FAT16 of 2 KiB clusters.
    fat32 = MakeImage(folder, "fat32.img", {"-F", "32", "-s", "1", "-n", "FAILING"}, 40u << 20);
    fat16 = MakeImage(folder, "fat16.img", {"-F", "16", "-s", "4", "-n", "FAILING"}, 20u << 20);
  }
  ~Images() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

// What the reader gave of the whole volume on the failing disk.
struct Outcome {
  std::vector<std::string> damage;           // of every listing, in order: root, DIR
  std::map<std::string, std::string> files;  // path -> "exact", or the message of its failure
  std::size_t listed = 0;                    // files listed
};

// Lists the root and DIR, and reads every file listed in 512-byte pieces
// (so that the good bytes before a bad sector are read, whatever the size of
// a piece the copy asks for), comparing them with the truth by first cluster.
Outcome ReadAll(VolumeReader& reader, const Made& made) {
  Outcome o;
  for (const std::string folder : {"\\", "\\DIR\\"}) {
    ListResult listed = reader.List(folder);
    o.damage.push_back(listed.Ok() ? listed.damage : "error: " + listed.error);
    for (const FileItem* i = listed.items.get(); i != nullptr; i = i->Next) {
      if ((i->Attributes & attr::kDirectory) != 0) continue;
      ++o.listed;
      const std::string path = folder + i->Name;
      std::string error;
      std::unique_ptr<FileContent> content = reader.Open(folder, *i, &error);
      if (content == nullptr) {
        o.files[path] = error;
        continue;
      }
      std::string bytes;
      char piece[512];
      bool failed = false;
      while (bytes.size() < content->Size() && !failed) {  // bound: the file's size
        const ReadResult r = content->ReadAt(bytes.size(), piece, sizeof piece);
        bytes.append(piece, r.bytes);
        failed = r.failed || r.bytes == 0;
      }
      auto truth = made.byCluster.find(i->FirstCluster);
      if (truth == made.byCluster.end()) {
        o.files[path] = "no such file on the sound image";
      } else if (failed) {
        // The good prefix must be the file's own.
        o.files[path] = truth->second.compare(0, bytes.size(), bytes) == 0 ? content->Error()
                                                                          : "wrong bytes before: " + content->Error();
      } else {
        o.files[path] = bytes == truth->second ? "exact" : "wrong bytes";
      }
    }
  }
  return o;
}

struct Row {
  const char* name;
  bool fat16;
  // The failing ranges, and a change to a copy of the image (may be empty).
  std::function<std::vector<ByteRange>(const Made&)> bad;
  std::function<void(const Made&, std::fstream&)> patch;
  std::size_t listed;  // files listed
  // The files that fail, each with a text its message holds; every other
  // file listed must be exact.
  std::map<std::string, std::string> failing;
  // A text the damage of the root (index 0) or of DIR (1) holds; "" for none.
  std::string rootDamage, dirDamage;
};

void Write32(std::fstream& f, std::uint64_t at, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes, 4);
}

const std::string kBig = "\\BIG.BIN";

std::vector<Row> Rows() {
  return {
      {"a bad sector in FAT #1: FAT #2 gives every chain", false,
       [](const Made& m) { return std::vector<ByteRange>{{m.FatByte(0, 3 * 512), 512}}; }, nullptr, 58, {},
       "FAT #1: sector 35 of the volume (bytes 17920 to 18431) cannot be read (Input/output error); FAT #2 stands in "
       "for it",
       ""},
      {"a bad sector in FAT #1 of FAT16", true,
       // The fixed root needs no FAT: the first chain read after it, a root
       // file's, meets the sector, and the next listing tells it.
       [](const Made& m) { return std::vector<ByteRange>{{m.FatByte(0, 0), 512}}; }, nullptr, 58, {}, "",
       "FAT #2 stands in for it"},
      {"the same sector bad in both FATs, in BIG.BIN's chain alone", false,
       [](const Made& m) {
         const std::uint64_t entry = std::uint64_t{m.bigChain[600]} * 4 / 512 * 512;
         return std::vector<ByteRange>{{m.FatByte(0, entry), 512}, {m.FatByte(1, entry), 512}};
       },
       nullptr, 58, {{kBig, "the cluster chain ends at an unknown FAT entry after "}},
       "cannot be read in any of the 2 FATs (Input/output error): the entries of clusters", ""},
      {"a bad sector in a cluster of DIR: the other entries listed", false,
       [](const Made& m) { return std::vector<ByteRange>{{m.ClusterByte(m.dirChain[2]), 512}}; }, nullptr, 0, {}, "",
       "(512 bytes) cannot be read: Input/output error; the folder's entries there are not listed"},
      {"DIR's chain loops back after its last entry: all 40 listed", false,
       [](const Made&) { return std::vector<ByteRange>{}; },
       [](const Made& m, std::fstream& f) {
         for (unsigned copy = 0; copy < m.fatCount; ++copy)
           Write32(f, m.FatByte(copy, std::uint64_t{m.dirChain.back()} * 4), m.dirChain.front());
       },
       58, {}, "", "the folder's cluster chain runs into a loop after cluster"},
      {"a bad sector in BIG.BIN's data: its good bytes, then the cause", false,
       [](const Made& m) { return std::vector<ByteRange>{{m.ClusterByte(m.bigChain[10]), 512}}; }, nullptr, 58,
       {{kBig, "read error after 5120 of 614400 bytes: Input/output error"}}, "", ""},
      {"a bad sector in FAT16's fixed root: the other entries listed", true,
       [](const Made& m) {
         return std::vector<ByteRange>{{(std::uint64_t{m.fatStart} + 2ull * m.sectorsPerFat) * 512 + 512, 512}};
       },
       // DIR's own entry lies in that sector: the lookup of DIR says so.
       nullptr, 0, {}, "(512 bytes) cannot be read: Input/output error; the folder's entries there are not listed",
       "error: no such file or folder (the root folder was read only in part: bytes "},
  };
}

class FailingDiskTest : public ::testing::TestWithParam<Row> {
 protected:
  void TearDown() override { platform::SetMessageSink(nullptr); }
};

TEST_P(FailingDiskTest, EveryReadableFileIsExactAndTheRestNamed) {
  const Row& row = GetParam();
  Images& images = Images::Get();
  const Made& made = row.fat16 ? images.fat16 : images.fat32;
  if (images.folder.empty() || !made.why.empty()) GTEST_SKIP() << made.why;
  std::string image = made.path;
  if (row.patch) {
    image = made.path + ".patched";
    fs::copy_file(made.path, image, fs::copy_options::overwrite_existing);
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    row.patch(made, f);
  }
  const fs::path folder = images.folder / ("mount-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::string why;
  // A mount for this row alone: the kernel keeps the size of a file whose
  // read came back short, so that a second open would see a shorter disk.
  std::unique_ptr<testsupport::FailingMount> mount =
      testsupport::FailingMount::Start(QM_FAILING_DISK, image, folder.string(), row.bad(made), &why);
  if (!mount) GTEST_SKIP() << why;
  std::vector<std::string> boxes;
  platform::SetMessageSink([&boxes](const std::string&, const std::string& text) { boxes.push_back(text); });
  std::unique_ptr<VolumeReader> reader = MakeFatReader(testsupport::FileRange(mount->Disk(), 0, fs::file_size(image)));
  ASSERT_TRUE(reader->Open(&why)) << why;
  const Outcome o = ReadAll(*reader, made);

  if (row.listed != 0) {
    EXPECT_EQ(o.listed, row.listed);
  }
  EXPECT_LT(o.listed, 59u);
  for (const auto& [path, result] : o.files) {
    auto failing = row.failing.find(path);
    if (failing == row.failing.end()) {
      EXPECT_EQ(result, "exact") << path;
    } else {
      EXPECT_NE(result.find(failing->second), std::string::npos) << path << ": " << result;
    }
  }
  for (const auto& [path, text] : row.failing) EXPECT_EQ(o.files.count(path), 1u) << path << " is not listed";
  ASSERT_EQ(o.damage.size(), 2u);
  const std::string* wanted[] = {&row.rootDamage, &row.dirDamage};
  for (std::size_t i = 0; i < 2; ++i) {
    if (wanted[i]->empty()) {
      EXPECT_EQ(o.damage[i], "") << (i == 0 ? "root" : "DIR");
    } else {
      EXPECT_NE(o.damage[i].find(*wanted[i]), std::string::npos) << (i == 0 ? "root: " : "DIR: ") << o.damage[i];
    }
  }
  EXPECT_TRUE(boxes.empty()) << testing::PrintToString(boxes);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailingDiskTest, testing::ValuesIn(Rows()), [](const testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != 0; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// The lookup of a file in a folder none of whose clusters can be read names
// the folder and the device's error, not a missing file.
TEST(FailingDiskLookupTest, AFolderThatCannotBeReadIsNamedWithItsCause) {
  Images& images = Images::Get();
  const Made& made = images.fat32;
  if (images.folder.empty() || !made.why.empty()) GTEST_SKIP() << made.why;
  std::vector<ByteRange> bad;
  for (std::uint32_t c : made.dirChain) bad.push_back({made.ClusterByte(c), made.clusterBytes});
  const fs::path folder = images.folder / ("lookup-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::string why;
  std::unique_ptr<testsupport::FailingMount> mount =
      testsupport::FailingMount::Start(QM_FAILING_DISK, made.path, folder.string(), bad, &why);
  if (!mount) GTEST_SKIP() << why;
  platform::SetMessageSink([](const std::string&, const std::string&) {});
  std::unique_ptr<VolumeReader> reader =
      MakeFatReader(testsupport::FileRange(mount->Disk(), 0, fs::file_size(made.path)));
  std::string directory, error;
  FileItem item;
  EXPECT_FALSE(reader->Find("\\DIR\\a rather long file name number 7.txt", &directory, &item, &error));
  EXPECT_EQ(error.rfind("the folder \\DIR\\ cannot be read: bytes ", 0), 0u) << error;
  EXPECT_NE(error.find("cannot be read: Input/output error"), std::string::npos) << error;
  const ListResult listed = reader->List("\\DIR\\");
  EXPECT_FALSE(listed.Ok());
  EXPECT_NE(listed.error.find("cannot be read: Input/output error"), std::string::npos) << listed.error;
  platform::SetMessageSink(nullptr);
}

}  // namespace
