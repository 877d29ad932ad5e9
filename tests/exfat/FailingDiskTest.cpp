// An exFAT volume of 57 files on a failing disk: every file whose bytes can
// still be read comes out exact (its sha256 against the bytes written), and
// every other one is named with its real cause. One volume, one table of
// what fails: a sector of the main boot region, a FAT sector over unused
// clusters, the FAT's first sector, the FAT sector of the one
// chained file (with one FAT, and with the second FAT of TexFAT), a sector
// of the up-case table, a sector of a folder's cluster or all of it, a
// folder's chain that loops, a sector of a file's data.
//
// Each row runs twice: through the reader over an in-memory device whose
// ranges fail as a dying disk's (a read that touches one fails whole), and
// through quillmoor --copy over the failing disk of tests/support (FUSE,
// skipped where mounting is refused).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exfat/ExfatReader.h"
#include "exfat/ExfatVolumeReader.h"
#include "platform/SectorDevice.h"
#include "tests/exfat/ExfatFixture.h"
#include "tests/support/Child.h"
#include "tests/support/FailingMount.h"

namespace {

namespace fs = std::filesystem;
using exfattest::Builder;

constexpr std::uint32_t kCluster = 4096;
constexpr std::uint32_t kSector = 512;

// Bytes that differ from file to file and from sector to sector.
std::vector<std::uint8_t> Data(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> d(n);
  std::uint32_t x = 0x9E3779B9u * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    d[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return d;
}

// The volume and where its parts lie.
struct Layout {
  std::uint32_t dirCluster = 0;       // \dir, one cluster
  std::uint64_t dirSet = 0;           // its set in the root
  std::uint32_t chainedFirst = 0;     // \chained.bin, along the FAT
  std::uint64_t upCaseAt = 0;         // the up-case table's first byte
  std::uint64_t dataFileAt = 0;       // \r07.bin's first byte (10,000 bytes)
  std::uint32_t unusedCluster = 0;    // a cluster far from every one in use
  std::map<std::string, std::vector<std::uint8_t>> files;  // path (C:\...) -> bytes
};

// The volume of the table: the root holds \dir, \chained.bin (3 clusters
// along the FAT), "Привет.txt" and 33 contiguous files; \dir holds three
// files of short names, then 19 whose names take two name entries, so that
// the set at entry 13 ends in the folder's second sector.
Builder MakeVolume(Layout* layout) {
  Builder b(16 << 20, kCluster);
  if (!b.Ok()) return b;
  for (std::uint64_t at = b.ClusterOffset(b.RootCluster()); b.Bytes()[at] != 0; at += 32)
    if (b.Bytes()[at] == 0x82) layout->upCaseAt = b.ClusterOffset(b.Get32(at + 20));
  layout->dirCluster = b.AddDirectory(b.RootCluster(), u"dir");
  layout->dirSet = b.ClusterOffset(b.RootCluster());
  while (b.Bytes()[layout->dirSet] != 0x85) layout->dirSet += 32;
  auto add = [&](std::uint32_t folder, const std::u16string& name, const std::string& path, std::size_t size,
                 bool chained) {
    std::vector<std::uint8_t> bytes = Data(size, static_cast<unsigned>(layout->files.size()));
    const std::uint64_t set = b.AddFile(folder, name, bytes, chained);
    layout->files[path] = std::move(bytes);
    return set;
  };
  const std::uint64_t chainedSet = add(b.RootCluster(), u"chained.bin", "C:\\chained.bin", 2 * kCluster + 100, true);
  layout->chainedFirst = b.Get32(chainedSet + 32 + 20);
  add(b.RootCluster(), u"Привет.txt", "C:\\Привет.txt", 777, false);
  for (int i = 0; i < 33; ++i) {
    const std::string n = (i < 10 ? "r0" : "r") + std::to_string(i) + ".bin";
    const std::uint64_t set =
        add(b.RootCluster(), std::u16string(n.begin(), n.end()), "C:\\" + n, 1000 + 3000 * (i % 4), false);
    if (i == 7) layout->dataFileAt = b.ClusterOffset(b.Get32(set + 32 + 20));
  }
  for (int i = 0; i < 22; ++i) {
    const std::string n = i < 3 ? "d0" + std::to_string(i) + ".bin"
                                : std::string("dir-long-name-") + (i < 10 ? "0" : "") + std::to_string(i) + ".bin";
    add(layout->dirCluster, std::u16string(n.begin(), n.end()), "C:\\dir\\" + n, 500 + 700 * (i % 5), false);
  }
  layout->unusedCluster = b.ClusterCount() / 2;
  return b;
}

// A sector of the image as a failing range.
UnreadableRange SectorAt(std::uint64_t at) { return {at / kSector * kSector, kSector}; }

// "bytes 4096 to 4607 (512 bytes) cannot be read: Input/output error" for
// the sector that holds at, or the length from there.
std::string Unreadable(std::uint64_t at, std::uint64_t length = kSector) {
  const std::uint64_t s = at / kSector * kSector;
  return "bytes " + std::to_string(s) + " to " + std::to_string(s + length - 1) + " (" + std::to_string(length) +
         " bytes) cannot be read: Input/output error";
}

// The message of every file of \dir when its one cluster cannot be read.
std::string DirUnreadable(const Builder& b, const Layout& l) {
  return "C:\\dir\\ cannot be read: " + Unreadable(b.ClusterOffset(l.dirCluster), kCluster);
}

struct Row {
  const char* name;
  // What fails, as device byte ranges; and what the row changes on the
  // volume first (may be empty).
  std::function<std::vector<UnreadableRange>(const Builder&, const Layout&)> failing;
  std::function<void(Builder&, const Layout&)> change;
  // The files that cannot be read and why (a reader's Open or ReadAt
  // message); every other file of the volume must read exact.
  std::function<std::map<std::string, std::string>(const Builder&, const Layout&)> lost;
  // The damage of the root's and \dir's listings.
  std::function<std::string(const Builder&, const Layout&)> rootDamage;
  std::function<std::string(const Builder&, const Layout&)> dirDamage;
  // Why \dir cannot be listed at all; empty when it can.
  std::function<std::string(const Builder&, const Layout&)> dirError;
  // Files of \dir no longer listed (their sets lie in what is lost).
  std::vector<std::string> unlisted;
  // The boxes the reader shows: one for a failing sector of the volume's
  // structures met by a read (the FAT block that holds the sector over
  // unused clusters is read for the other chains), none for file data,
  // whose message tells it.
  std::size_t boxes = 1;
  // Through the copy too: false where the drive table cannot know the
  // volume (it tells exFAT by the first sector, which then fails).
  bool copied = true;
  // How the failing ranges fail: a read error, or a read that does not
  // answer within the read bound (the failing disk stalls then, past the
  // copy's bound of 2 s).
  std::uint32_t code = platform::kErrorIoDevice;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

auto None() {
  return [](const Builder&, const Layout&) { return std::string(); };
}
auto NoneLost() {
  return [](const Builder&, const Layout&) { return std::map<std::string, std::string>(); };
}

const std::vector<std::string> kCutDir = {"dir-long-name-04.bin", "dir-long-name-05.bin", "dir-long-name-06.bin",
                                          "dir-long-name-07.bin", "dir-long-name-08.bin"};

const Row kRows[] = {
    // The main boot region's boot sector, and one of its extended sectors:
    // the backup region stands in.
    {"boot_sector", [](const Builder&, const Layout&) { return std::vector{SectorAt(0)}; }, nullptr, NoneLost(),
     None(), None(), None(), {}, 1, false},
    {"boot_region_sector", [](const Builder&, const Layout&) { return std::vector{SectorAt(5 * kSector)}; }, nullptr,
     NoneLost(), None(), None(), None(), {}},
    {"fat_sector_over_unused_clusters",
     [](const Builder& b, const Layout& l) { return std::vector{SectorAt(b.FatEntryOffset(l.unusedCluster))}; },
     nullptr, NoneLost(), None(), None(), None(), {}},
    // The FAT's first sector: the entries of the bitmap, the up-case table
    // (read as consecutive clusters, which its checksum confirms) and the
    // root, whose chain cannot be followed past its first cluster.
    {"fat_sector_of_the_system_clusters",
     [](const Builder& b, const Layout&) { return std::vector{SectorAt(b.FatEntryOffset(b.RootCluster()))}; },
     nullptr, NoneLost(),
     [](const Builder& b, const Layout&) {
       return "the FAT entry of cluster " + std::to_string(b.RootCluster()) + " cannot be read (" +
              Unreadable(b.FatEntryOffset(b.RootCluster())) + ") after 1 cluster (4096 bytes)";
     },
     None(), None(), {}},
    {"fat_sector_of_the_chained_file",
     [](const Builder& b, const Layout& l) { return std::vector{SectorAt(b.FatEntryOffset(l.chainedFirst))}; },
     nullptr,
     [](const Builder& b, const Layout& l) {
       return std::map<std::string, std::string>{
           {"C:\\chained.bin", "C:\\chained.bin: the FAT entry of cluster " + std::to_string(l.chainedFirst) +
                                   " cannot be read (" + Unreadable(b.FatEntryOffset(l.chainedFirst)) +
                                   "): its clusters are known for 4096 of 8292 bytes"}};
     },
     None(), None(), None(), {}},
    // TexFAT: a second FAT, equal to the first, read where the first fails.
    {"fat_sector_of_the_chained_file_with_a_second_fat",
     [](const Builder& b, const Layout& l) { return std::vector{SectorAt(b.FatEntryOffset(l.chainedFirst))}; },
     [](Builder& b, const Layout&) {
       const std::uint64_t fatAt = std::uint64_t{b.Get32(80)} * kSector;
       const std::uint64_t fatBytes = std::uint64_t{b.Get32(84)} * kSector;
       ASSERT_GE(std::uint64_t{b.Get32(88)} * kSector, fatAt + 2 * fatBytes) << "no room for a second FAT";
       std::copy_n(b.Bytes().begin() + static_cast<std::ptrdiff_t>(fatAt), fatBytes,
                   b.Bytes().begin() + static_cast<std::ptrdiff_t>(fatAt + fatBytes));
       b.Put8(110, 2);  // NumberOfFats
       b.ResealBoot();
     },
     NoneLost(), None(), None(), None(), {}},
    {"up_case_table_sector",
     [](const Builder&, const Layout& l) { return std::vector{SectorAt(l.upCaseAt + kSector)}; }, nullptr,
     NoneLost(),
     [](const Builder&, const Layout& l) {
       return "the up-case table cannot be read (" + Unreadable(l.upCaseAt + kSector) +
              "); names fold by the default table";
     },
     None(), None(), {}},
    // Entries 16 to 31 of \dir: the set at 13 is cut, those at 17, 21 and
    // 25 lie inside, the one at 29 starts there.
    {"directory_sector",
     [](const Builder& b, const Layout& l) { return std::vector{SectorAt(b.ClusterOffset(l.dirCluster) + kSector)}; },
     nullptr, NoneLost(), None(),
     [](const Builder& b, const Layout& l) {
       return Unreadable(b.ClusterOffset(l.dirCluster) + kSector) +
              "; the entries there are not listed; the entry set of \"dir-long-name-0…\" reaches into them and is "
              "left out";
     },
     None(), kCutDir},
    // Every sector of \dir: it lists nothing, and each of its files names it.
    {"directory_cluster",
     [](const Builder& b, const Layout& l) {
       return std::vector{UnreadableRange{b.ClusterOffset(l.dirCluster), kCluster}};
     },
     nullptr,
     [](const Builder& b, const Layout& l) {
       std::map<std::string, std::string> lost;
       for (const auto& [path, bytes] : l.files)
         if (path.rfind("C:\\dir\\", 0) == 0) lost[path] = DirUnreadable(b, l);
       return lost;
     },
     None(), None(), DirUnreadable, {}},
    // \dir along the FAT, two clusters long, its cluster pointing at itself.
    {"directory_chain_loops", [](const Builder&, const Layout&) { return std::vector<UnreadableRange>{}; },
     [](Builder& b, const Layout& l) {
       b.Put8(l.dirSet + 32 + 1, 0x01);
       b.Put64(l.dirSet + 32 + 8, 2 * kCluster);
       b.Put64(l.dirSet + 32 + 24, 2 * kCluster);
       b.Put32(b.FatEntryOffset(l.dirCluster), l.dirCluster);
       b.Reseal(l.dirSet);
     },
     NoneLost(), None(),
     [](const Builder&, const Layout&) {
       return std::string("the cluster chain runs into a loop after 1 cluster (4096 bytes)");
     },
     None(), {}, 0},
    // The tenth sector of \r07.bin (10,000 bytes): the 4,608 before it are good.
    {"data_sector",
     [](const Builder&, const Layout& l) { return std::vector{SectorAt(l.dataFileAt + 9 * kSector + 100)}; },
     nullptr,
     [](const Builder&, const Layout&) {
       return std::map<std::string, std::string>{
           {"C:\\r07.bin", "C:\\r07.bin: read error after 4608 of 10000 bytes: Input/output error"}};
     },
     None(), None(), None(), {}, 0},
    // The same sector stalling: a stalled read is not asked for again in
    // pieces (each would stall), so the file fails at the piece that holds
    // it, and the rest of the volume reads on.
    {"data_sector_that_stalls",
     [](const Builder&, const Layout& l) { return std::vector{SectorAt(l.dataFileAt + 9 * kSector + 100)}; },
     nullptr,
     [](const Builder&, const Layout&) {
       return std::map<std::string, std::string>{
           {"C:\\r07.bin", "C:\\r07.bin: read error after 0 of 10000 bytes: Connection timed out"}};
     },
     None(), None(), None(), {}, 0, true, platform::kErrorTimeout},
};

// Bytes in memory whose failing ranges fail every read that touches them.
class FailingSource final : public platform::ByteSource {
 public:
  FailingSource(std::vector<std::uint8_t> bytes, std::vector<UnreadableRange> bad, std::uint32_t code)
      : bytes_(std::move(bytes)), bad_(std::move(bad)), code_(code) {}
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    for (const UnreadableRange& r : bad_)
      if (offset < r.offset + r.length && r.offset < offset + n) {
        ++failed;
        *code = code_;
        return -1;
      }
    const std::size_t got = offset >= bytes_.size() ? 0 : std::min<std::size_t>(n, bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), got, static_cast<std::uint8_t*>(buf));
    return static_cast<std::int64_t>(got);
  }
  std::uint64_t Size() const override { return bytes_.size(); }
  int failed = 0;  // reads that met a failing range

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<UnreadableRange> bad_;
  std::uint32_t code_;
};

std::vector<std::string> Names(const FileItem* items) {
  std::vector<std::string> out;
  for (const FileItem* p = items; p != nullptr; p = p->Next) out.push_back(p->Name);
  return out;
}

class ExfatFailingDiskTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    b_ = std::make_unique<Builder>(MakeVolume(&layout_));
    if (!b_->Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
    if (GetParam().change) GetParam().change(*b_, layout_);
    if (HasFatalFailure()) return;
    failing_ = GetParam().failing(*b_, layout_);
    lost_ = GetParam().lost(*b_, layout_);
  }
  // The files that must read exact: every one neither lost nor unlisted.
  bool Expected(const std::string& path) const {
    if (lost_.count(path) != 0) return false;
    for (const std::string& n : GetParam().unlisted)
      if (path == "C:\\dir\\" + n) return false;
    return true;
  }

  std::unique_ptr<Builder> b_;
  Layout layout_;
  std::vector<UnreadableRange> failing_;
  std::map<std::string, std::string> lost_;
};

TEST_P(ExfatFailingDiskTest, TheReaderGivesEveryReadableFileExactAndNamesTheRest) {
  const Row& row = GetParam();
  auto source = std::make_shared<FailingSource>(b_->Bytes(), failing_, row.code);
  ByteRange range;
  range.open = [source]() -> std::unique_ptr<platform::Device> {
    return std::make_unique<platform::SectorDevice>(source, 0, source->Size(), kSector);
  };
  range.length = source->Size();
  range.letter = 'C';
  std::vector<std::string> boxes;
  platform::SetMessageSink([&](const std::string&, const std::string& text) { boxes.push_back(text); });
  std::unique_ptr<VolumeReader> reader = MakeExfatReader(range);
  std::string why;
  ASSERT_TRUE(reader->Open(&why)) << why;

  ListResult root = reader->List("\\");
  ASSERT_TRUE(root.Ok()) << root.error;
  EXPECT_EQ(root.damage, row.rootDamage(*b_, layout_));
  ListResult dir = reader->List("\\dir\\");
  EXPECT_EQ(dir.error, row.dirError(*b_, layout_));
  EXPECT_EQ(dir.damage, row.dirDamage(*b_, layout_));
  // The listing with the deleted entries tells the same.
  ListOptions deleted;
  deleted.deleted = true;
  const ListResult rootWithDeleted = reader->List("\\", deleted);
  EXPECT_EQ(rootWithDeleted.damage, root.damage);
  const ListResult dirWithDeleted = reader->List("\\dir\\", deleted);
  EXPECT_EQ(dirWithDeleted.error, dir.error);
  EXPECT_EQ(dirWithDeleted.damage, dir.damage);
  std::vector<std::string> listed = Names(dir.items.get());
  for (const std::string& n : row.unlisted)
    EXPECT_EQ(std::find(listed.begin(), listed.end(), n), listed.end()) << n;

  // Names fold as the volume folds them, by the default table where its own
  // cannot be read.
  {
    std::string directory, error;
    FileItem item;
    EXPECT_TRUE(reader->Find("\\ПРИВЕТ.TXT", &directory, &item, &error)) << error;
    EXPECT_EQ(item.Name, "Привет.txt");
  }

  std::size_t exact = 0;
  for (const auto& [path, bytes] : layout_.files) {
    SCOPED_TRACE(path);
    const std::string inside = path.substr(2);
    std::string directory, error;
    FileItem item;
    if (!reader->Find(inside, &directory, &item, &error)) {
      EXPECT_FALSE(Expected(path)) << error;
      if (lost_.count(path) != 0) {
        EXPECT_EQ(error, lost_[path]);
      }
      continue;
    }
    std::unique_ptr<FileContent> content = reader->Open(directory, item, &error);
    ASSERT_NE(content, nullptr) << error;
    std::vector<std::uint8_t> got(bytes.size() + 1);
    const ReadResult r = content->ReadAt(0, got.data(), got.size());
    got.resize(r.bytes);
    if (Expected(path)) {
      EXPECT_FALSE(r.failed) << content->Error();
      EXPECT_EQ(exfattest::Sha256(got), exfattest::Sha256(bytes));
      exact += got == bytes ? 1 : 0;
    } else {
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(content->Error(), lost_[path]);
      // The good prefix, exactly.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
    }
  }
  EXPECT_EQ(exact, layout_.files.size() - lost_.size() - row.unlisted.size());
  platform::SetMessageSink(nullptr);
  EXPECT_EQ(boxes.size(), row.boxes) << testing::PrintToString(boxes);
  // A failing range is asked for where it is first met (in halves, down to
  // its sectors: fewer than two reads a sector, and a few more for a file's
  // data), not again for every file whose lookup passes its folder or whose
  // chain passes its FAT block: a stalled sector would cost the read bound
  // each time.
  std::uint64_t sectors = 0;
  for (const UnreadableRange& r : failing_) sectors += r.length / kSector;
  EXPECT_LE(static_cast<std::uint64_t>(source->failed), 2 * sectors + 10);
}

// The same through quillmoor --copy of the whole volume, served by the
// failing disk: the files copied are the readable ones, exact; the others
// are not there and are named.
TEST_P(ExfatFailingDiskTest, TheCopyOverTheFailingDiskGivesEveryReadableFile) {
  const Row& row = GetParam();
  if (std::string(QM_QUILLMOOR).empty()) GTEST_SKIP() << "quillmoor is not built";
  if (!row.copied) GTEST_SKIP() << "not through the failing disk";
  const fs::path scratch = exfattest::ScratchPath(std::string("failing-") + row.name);
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{scratch};
  const fs::path image = scratch / "volume.img";
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b_->Bytes().data()), static_cast<std::streamsize>(b_->Bytes().size()));
  }
  std::vector<testsupport::ByteRange> ranges;
  const unsigned stallMs = row.code == platform::kErrorTimeout ? 3000 : 0;
  for (const UnreadableRange& r : failing_) ranges.push_back({r.offset, r.length, stallMs});
  std::string why;
  fs::create_directories(scratch / "serve");
  // Unmounted before the scratch folder it serves from goes.
  std::unique_ptr<testsupport::FailingMount> mount =
      testsupport::FailingMount::Start(QM_FAILING_DISK, image.string(), (scratch / "serve").string(), ranges, &why);
  if (!mount) GTEST_SKIP() << why;
  const fs::path dest = scratch / "dest";
  fs::create_directories(dest);
  testsupport::ChildOptions o;
  o.seconds = 120;
  const testsupport::ChildResult r =
      testsupport::RunProgram({QM_QUILLMOOR, "--read-timeout", "2", "--copy", mount->Disk(), "C:\\", dest.string()}, o);
  mount.reset();
  ASSERT_EQ(r.ending, testsupport::Ending::kExited) << r.how;
  // A file that cannot be read fails the copy; a sound volume copies
  // cleanly. (How a listing's damage ends the copy is the copy's to tell.)
  const bool damaged = !row.rootDamage(*b_, layout_).empty() || !row.dirDamage(*b_, layout_).empty();
  if (!lost_.empty()) {
    EXPECT_NE(r.status, 0) << r.how << r.err;
  } else if (!damaged) {
    EXPECT_EQ(r.status, 0) << r.how << r.err;
  }
  for (const auto& [path, bytes] : layout_.files) {
    SCOPED_TRACE(path);
    std::string relative = path.substr(3);
    for (char& c : relative)
      if (c == '\\') c = '/';
    const fs::path copied = dest / relative;
    if (Expected(path)) {
      EXPECT_EQ(exfattest::Sha256(exfattest::ReadAll(copied.string())), exfattest::Sha256(bytes));
    } else {
      EXPECT_FALSE(fs::exists(copied));
    }
  }
  // Each file that fails is named; a folder that cannot be listed is named
  // with its cause instead of the files it hides.
  const std::string dirError = row.dirError(*b_, layout_);
  if (!dirError.empty()) {
    EXPECT_NE(r.err.find(dirError), std::string::npos) << r.err;
  } else {
    for (const auto& [path, text] : lost_) EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  }
  // --cat of a file the folder's damage hides names the folder and the
  // device's error.
  if (!dirError.empty()) {
    mount = testsupport::FailingMount::Start(QM_FAILING_DISK, image.string(), (scratch / "serve").string(), ranges,
                                             &why);
    ASSERT_NE(mount, nullptr) << why;
    const testsupport::ChildResult cat =
        testsupport::RunProgram({QM_QUILLMOOR, "--read-timeout", "2", "--cat", mount->Disk(), "C:\\dir\\d00.bin"}, o);
    mount.reset();
    EXPECT_NE(cat.status, 0);
    EXPECT_EQ(cat.out, "");
    EXPECT_NE(cat.err.find("C:\\dir\\d00.bin: " + dirError), std::string::npos) << cat.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ExfatFailingDiskTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
