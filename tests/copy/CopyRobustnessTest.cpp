// quillmoor --copy and --cat run as programs where files go missing most
// easily: killed by a signal mid-file, over an image cut short, into folders
// of file systems mounted through FUSE. Nothing is lost, nothing partial is
// left, and no failure is reported as success; the images stay unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fat/FatFixture.h"
#include "tests/support/Child.h"
#include "tests/support/FailingMount.h"
#include "tests/support/HostTree.h"
#include "tests/support/Mounts.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildOptions;
using testsupport::ChildResult;

const fs::path kDisks = QM_COPY_DISKS;

#define REQUIRE_DISKS()                                                               \
  do {                                                                                \
    if (fs::exists(kDisks / "SKIP")) {                                                \
      std::ifstream why(kDisks / "SKIP");                                             \
      GTEST_SKIP() << std::string((std::istreambuf_iterator<char>(why)), {});         \
    }                                                                                 \
    ASSERT_TRUE(fs::exists(kDisks / "offsets.txt")) << "the copy disks were not made"; \
  } while (0)

ChildOptions Bounded() {
  ChildOptions o;
  o.env = {"TZ=UTC", "MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8"};
  o.seconds = 120;
  return o;
}

ChildResult Quillmoor(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QM_QUILLMOOR};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, Bounded());
}

// A folder of the test's own, removed with it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qm-robust-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }
  fs::path Fresh(const std::string& name) const {
    const fs::path p = path_ / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }

 private:
  fs::path path_;
};

using Entry = testsupport::TreeEntry;
using testsupport::ReadAll;
using testsupport::Tree;

std::vector<std::string> Names(const std::map<std::string, Entry>& tree) {
  std::vector<std::string> names;
  for (const auto& [name, e] : tree) names.push_back(name);
  return names;
}

// What tells an image file changed: its size, its modification time and its
// first bytes (where the tables and the file systems' own structures are).
struct Stamp {
  std::uintmax_t size = 0;
  std::int64_t mtimeNs = 0;
  std::string head;
  bool operator==(const Stamp&) const = default;
};
Stamp StampOf(const fs::path& p) {
  Stamp s;
  struct stat st {};
  ::stat(p.c_str(), &st);
  s.size = static_cast<std::uintmax_t>(st.st_size);
  s.mtimeNs = st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
  std::ifstream in(p, std::ios::binary);
  s.head.resize(8u << 20);
  in.read(s.head.data(), static_cast<std::streamsize>(s.head.size()));
  s.head.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t Get(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// A disk image of one FAT32 partition (drive C:) made by sfdisk and mkfs.fat
// over a sparse file, whose root gets HUGE.BIN: 1 GiB (or bytes) along one
// chain of clusters that were never written (zeros), from image byte
// *dataAt on. The image takes a few MiB of room. Empty when a tool is
// missing or fails.
fs::path HugeFileImage(const fs::path& folder, std::uint32_t bytes = 1u << 30, std::uint64_t* dataAt = nullptr) {
  const fs::path path = folder / "huge.img";
  { std::ofstream(path.string(), std::ios::binary); }
  if (::truncate(path.c_str(), off_t{1200} << 20) != 0) return {};
  ChildOptions table = Bounded();
  table.input = "label: dos\nstart=2048, type=c\n";
  if (!testsupport::RunProgram({"sfdisk", "--quiet", path.string()}, table).Ok()) return {};
  constexpr off_t kStart = 2048 * 512;
  const std::string sectors = std::to_string(((off_t{1200} << 20) - kStart) / 1024);
  if (!testsupport::RunProgram({"mkfs.fat", "-F", "32", "-s", "8", "--offset", "2048", path.string(), sectors},
                               Bounded())
           .Ok())
    return {};
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return {};
  std::string boot(512, '\0');
  bool ok = ::pread(fd, boot.data(), boot.size(), kStart) == 512;
  const std::uint64_t sector = Get(boot, 11, 2), reserved = Get(boot, 14, 2), fats = Get(boot, 16, 1);
  const std::uint64_t fatSectors = Get(boot, 36, 4), perCluster = Get(boot, 13, 1), root = Get(boot, 44, 4);
  const std::uint32_t kClusters = bytes / 4096, kFirst = 3;
  ok = ok && sector == 512 && perCluster == 8 && root == 2;
  // FAT entries of clusters kFirst .. kFirst + kClusters - 1, linked in order.
  std::string fat(std::size_t{kClusters} * 4, '\0');
  for (std::uint32_t i = 0; i < kClusters; ++i)
    Put32(fat, std::size_t{i} * 4, i + 1 < kClusters ? kFirst + i + 1 : 0x0FFFFFFF);
  for (std::uint64_t f = 0; ok && f < fats; ++f) {
    const std::uint64_t at = kStart + (reserved + f * fatSectors) * sector + kFirst * 4;
    ok = ::pwrite(fd, fat.data(), fat.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(fat.size());
  }
  // The root's first entry (mkfs.fat leaves it empty without a label).
  const std::uint64_t data = kStart + (reserved + fats * fatSectors) * sector;
  std::string entry(32, '\0');
  entry.replace(0, 11, "HUGE    BIN");
  entry[11] = 0x20;
  entry[20] = 0;
  entry[26] = static_cast<char>(kFirst);
  Put32(entry, 28, bytes);
  ok = ok && ::pwrite(fd, entry.data(), entry.size(), static_cast<off_t>(data)) == 32;
  // Cluster 2 is the root's; the file's clusters follow.
  if (dataAt != nullptr) *dataAt = data + (kFirst - 2) * 4096;
  ok = ::close(fd) == 0 && ok;
  return ok ? path : fs::path();
}

// Runs quillmoor --copy of HUGE.BIN into dest, sends it signal once the
// temporary file has data, and gives its exit status (200 + the signal when
// it was killed by one; 250 when the file never showed data). Runs in a
// child of the test, so that the runner bounds it.
int CopyAndSignal(const fs::path& image, const fs::path& dest, const fs::path& err, int signal) {
  const pid_t pid = ::fork();
  if (pid < 0) return 251;
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::execl(QM_QUILLMOOR, QM_QUILLMOOR, "--copy", image.c_str(), "C:\\HUGE.BIN", dest.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool seen = false;
  int status = 0;
  // Bound: 30 s in steps of 2 ms, or until the copy ends by itself.
  for (int i = 0; i < 15000 && !seen; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return 250;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dest, ec))
      if (e.path().filename().string().rfind(".quillmoor-", 0) == 0 && fs::file_size(e.path(), ec) > 0) seen = true;
    if (!seen) ::usleep(2000);
  }
  ::kill(pid, seen ? signal : SIGKILL);
  ::waitpid(pid, &status, 0);
  if (!seen) return 250;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// The temporary file of a copy in dest, when there is one with data.
std::optional<fs::path> PartWithData(const fs::path& dest) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dest, ec))
    if (e.path().filename().string().rfind(".quillmoor-", 0) == 0 && fs::file_size(e.path(), ec) > 0) return e.path();
  return std::nullopt;
}

// A copy killed by SIGKILL (no handler runs) mid-file, here as soon as its
// temporary file has data (the disk stalls in the middle of the file, so
// that the copy cannot end first), leaves a temporary file only, never the
// file under its own name; a rerun removes the temporary file, says so, and
// copies the file whole. On exfat-fuse too, where nothing renames without
// replacing.
TEST(CopySignals, ARerunAfterSigkillRemovesTheTemporaryFileAndCopiesTheFileWhole) {
  Scratch scratch;
  ASSERT_FALSE(scratch.Path().empty());
  constexpr std::uint32_t kBytes = 64u << 20;
  std::uint64_t at = 0;
  const fs::path image = HugeFileImage(scratch.Path(), kBytes, &at);
  ASSERT_FALSE(image.empty());
  const struct {
    const char* name;
    bool exfat;
  } rows[] = {{"a plain folder", false}, {"exfat-fuse", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path dest = scratch.Fresh(std::string("dest-") + (r.exfat ? "exfat" : "plain"));
    std::unique_ptr<testsupport::Mount> mount;
    if (r.exfat) {
      std::string why;
      mount = testsupport::Mount::Make(testsupport::Mount::Kind::kExfatFuse,
                                       scratch.Fresh("exfat").string(), 256, &why);
      if (!mount) {
        std::cout << "skipped: " << why << "\n";
        continue;
      }
      dest = mount->Path();
    }
    std::string why;
    const fs::path served = scratch.Fresh(std::string("served-") + (r.exfat ? "exfat" : "plain"));
    std::unique_ptr<testsupport::FailingMount> disk = testsupport::FailingMount::Start(
        QM_FAILING_DISK, image.string(), served.string(), {{at + kBytes / 2, 512, 5000}}, &why);
    if (!disk) GTEST_SKIP() << why;
    const fs::path err = scratch.Path() / "err";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDERR_FILENO);
      ::execl(QM_QUILLMOOR, QM_QUILLMOOR, "--read-timeout", "2", "--copy", disk->Disk().c_str(), "C:\\HUGE.BIN",
              dest.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Bound: 30 s in steps of 5 ms, or until the copy ends by itself.
    std::optional<fs::path> part;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 6000 && !part && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      part = PartWithData(dest);
      if (!part) ::usleep(5000);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(part.has_value()) << "the copy ended first: " << ReadAll(err);
    ASSERT_TRUE(WIFSIGNALED(status)) << ReadAll(err);
    disk.reset();
    // What the killed copy left: its temporary file, short; no HUGE.BIN.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dest)) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
    EXPECT_EQ(left[0], part->filename().string());
    EXPECT_LT(fs::file_size(*part), kBytes);

    ChildResult again = Quillmoor({"--copy", image.string(), "C:\\HUGE.BIN", dest.string()});
    EXPECT_TRUE(again.Ok()) << again.how << ": " << again.err;
    EXPECT_NE(again.err.find(dest.string() + "/" + left[0] +
                             ": removed, a temporary file left by an earlier copy that was stopped"),
              std::string::npos)
        << again.err;
    left.clear();
    for (const auto& e : fs::directory_iterator(dest)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"HUGE.BIN"});
    EXPECT_TRUE(ReadAll(dest / "HUGE.BIN") == std::string(kBytes, '\0'));
  }
}

TEST(CopySignals, EachSignalRemovesTheFileBeingWrittenAndExitsWith128PlusIt) {
  Scratch scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const fs::path image = HugeFileImage(scratch.Path());
  ASSERT_FALSE(image.empty());
  const Stamp before = StampOf(image);
  const struct {
    const char* name;
    int signal;
  } rows[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path dest = scratch.Fresh(std::string("dest-") + r.name);
    const fs::path err = scratch.Path() / (std::string("err-") + r.name);
    ChildOptions bound;
    bound.seconds = 60;
    ChildResult run = testsupport::RunFunction([&] { return CopyAndSignal(image, dest, err, r.signal); }, bound);
    ASSERT_EQ(run.ending, testsupport::Ending::kExited) << run.how;
    EXPECT_EQ(run.status, 128 + r.signal) << ReadAll(err);
    EXPECT_NE(ReadAll(err).find("stopped by a signal"), std::string::npos) << ReadAll(err);
    EXPECT_TRUE(fs::is_empty(dest)) << "left: " << fs::directory_iterator(dest)->path();
  }
  EXPECT_TRUE(StampOf(image) == before);
}

// disk512.img cut inside D:\BIG.BIN (20 MiB on FAT16): the file fails with
// its good bytes and leaves nothing; the rest of the root is copied.
TEST(CopyTruncated, TheFileTheCutMeetsFailsWithItsGoodBytes) {
  REQUIRE_DISKS();
  Scratch scratch;
  std::string full(64u << 20, '\0');  // D: lies within the first 64 MiB
  {
    std::ifstream in(kDisks / "disk512.img", std::ios::binary);
    in.read(full.data(), static_cast<std::streamsize>(full.size()));
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(full.size()));
  }
  // Where BIG.BIN's first bytes lie in the image, by the file's own content.
  ChildResult big = testsupport::RunProgram(
      {"mtype", "-i", (kDisks / "disk512.img").string() + "@@" + std::to_string(10240 * 512), "::/BIG.BIN"}, Bounded());
  ASSERT_TRUE(big.Ok()) << big.err;
  ASSERT_EQ(big.out.size(), 20u << 20);
  const std::size_t start = full.find(big.out.substr(0, 4096));
  ASSERT_NE(start, std::string::npos);
  // Cut 5 MiB and 100 bytes into the file, so long as those lie in one run.
  const std::size_t good = (5u << 20) + 100;
  ASSERT_EQ(full.compare(start, good, big.out, 0, good), 0) << "BIG.BIN is not contiguous";
  const fs::path cut = scratch.Path() / "cut.img";
  {
    std::ofstream out(cut, std::ios::binary);
    out.write(full.data(), static_cast<std::streamsize>(start + good));
  }
  const Stamp before = StampOf(cut);
  const std::string says = "D:\\BIG.BIN: read error after " + std::to_string(good) + " of " +
                           std::to_string(20u << 20) + " bytes: the disk ends before the file (a truncated image)";

  const fs::path one = scratch.Fresh("one");
  ChildResult copy = Quillmoor({"--copy", cut.string(), "D:\\BIG.BIN", one.string()});
  EXPECT_EQ(copy.status, 1) << copy.how << ": " << copy.err;
  EXPECT_NE(copy.err.find(says), std::string::npos) << copy.err;
  EXPECT_TRUE(fs::is_empty(one));

  ChildResult cat = Quillmoor({"--cat", cut.string(), "D:\\BIG.BIN"});
  EXPECT_EQ(cat.status, 1) << cat.how << ": " << cat.err;
  EXPECT_NE(cat.err.find(says), std::string::npos) << cat.err;
  EXPECT_TRUE(cat.out == big.out.substr(0, good)) << cat.out.size() << " bytes out";

  // The whole root: every other file is there, BIG.BIN is not.
  const fs::path all = scratch.Fresh("all");
  ChildResult root = Quillmoor({"--copy", cut.string(), "D:\\", all.string()});
  EXPECT_EQ(root.status, 1) << root.how << ": " << root.err;
  EXPECT_NE(root.err.find(says), std::string::npos) << root.err;
  const auto tree = Tree(all);
  EXPECT_EQ(tree.count("BIG.BIN"), 0u);
  EXPECT_EQ(tree.count("ONE.BIN"), 1u);
  EXPECT_EQ(tree.count("deep/a/b/LEAF.TXT"), 1u);
  for (const auto& [name, e] : tree) EXPECT_EQ(name.find(".quillmoor-"), std::string::npos) << name;
  EXPECT_TRUE(StampOf(cut) == before);
}

// disk512.img cut inside F:\plain.bin (5,000 bytes on NTFS, read through
// libntfs-3g in its child): the same, the cut reported as a read error.
TEST(CopyTruncated, AnNtfsFileTheCutMeetsFailsWithItsGoodBytes) {
  REQUIRE_DISKS();
  Scratch scratch;
  ChildResult plain = testsupport::RunProgram({"ntfscat", (kDisks / "ntfs.img").string(), "/plain.bin"}, Bounded());
  ASSERT_TRUE(plain.Ok()) << plain.err;
  ASSERT_EQ(plain.out.size(), 5000u);
  constexpr std::uint64_t kF = 272384 * 512;
  std::string volume(16u << 20, '\0');
  {
    std::ifstream in(kDisks / "disk512.img", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kF));
    in.read(volume.data(), static_cast<std::streamsize>(volume.size()));
  }
  const std::size_t start = volume.find(plain.out.substr(0, 512));
  ASSERT_NE(start, std::string::npos);
  const std::size_t good = 3000;
  ASSERT_EQ(volume.compare(start, good, plain.out, 0, good), 0);
  const fs::path cut = scratch.Path() / "cut.img";
  {
    std::ifstream in(kDisks / "disk512.img", std::ios::binary);
    std::string head(kF + start + good, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream out(cut, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  const Stamp before = StampOf(cut);
  const std::string says = "F:\\plain.bin: read error after 3000 of 5000 bytes: ";
  ChildResult cat = Quillmoor({"--cat", cut.string(), "F:\\plain.bin"});
  EXPECT_EQ(cat.status, 1) << cat.how << ": " << cat.err;
  EXPECT_NE(cat.err.find(says), std::string::npos) << cat.err;
  EXPECT_TRUE(cat.out == plain.out.substr(0, good)) << cat.out.size() << " bytes out";
  const fs::path dest = scratch.Fresh("dest");
  ChildResult copy = Quillmoor({"--copy", cut.string(), "F:\\plain.bin", dest.string()});
  EXPECT_EQ(copy.status, 1) << copy.how << ": " << copy.err;
  EXPECT_NE(copy.err.find(says), std::string::npos) << copy.err;
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_TRUE(StampOf(cut) == before);
}

// A whole FAT volume copied into folders of file systems mounted through
// FUSE equals the copy into a plain folder: names, bytes, times.
TEST(CopyDestinations, FuseMountsTakeTheWholeVolume) {
  REQUIRE_DISKS();
  Scratch scratch;
  const std::string image = (kDisks / "disk512.img").string();
  const fs::path plain = scratch.Fresh("plain");
  ChildResult reference = Quillmoor({"--copy", image, "E:\\", plain.string()});
  ASSERT_TRUE(reference.Ok()) << reference.how << ": " << reference.err;
  const auto expected = Tree(plain);
  ASSERT_GE(expected.size(), 18u);
  const struct {
    const char* name;
    testsupport::Mount::Kind kind;
    int timeStep;  // seconds a modification time is kept to
  } rows[] = {
      {"exfat-fuse", testsupport::Mount::Kind::kExfatFuse, 2},
      {"ntfs-3g", testsupport::Mount::Kind::kNtfs3g, 1},
      {"the kernel's vfat", testsupport::Mount::Kind::kVfat, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string why;
    const fs::path folder = scratch.Fresh(r.name);
    std::unique_ptr<testsupport::Mount> mount = testsupport::Mount::Make(r.kind, folder.string(), 256, &why);
    if (!mount) {
      std::cout << "skipped: " << why << "\n";
      continue;
    }
    ChildResult copy = Quillmoor({"--copy", image, "E:\\", mount->Path()});
    EXPECT_TRUE(copy.Ok()) << copy.how << ": " << copy.err;
    auto got = Tree(mount->Path());
    // ntfs-3g shows its own folders at the top.
    for (auto it = got.begin(); it != got.end();)
      it = it->first.rfind("$", 0) == 0 || it->first.rfind("System Volume Information", 0) == 0 ? got.erase(it) : ++it;
    EXPECT_EQ(Names(got), Names(expected));
    for (const auto& [name, e] : expected) {
      auto it = got.find(name);
      if (it == got.end()) continue;
      SCOPED_TRACE(name);
      EXPECT_EQ(it->second.type, e.type);
      EXPECT_TRUE(it->second.bytes == e.bytes) << it->second.bytes.size() << " bytes against " << e.bytes.size();
      if (e.type == 'f') EXPECT_LE(std::llabs(it->second.mtime - e.mtime), r.timeStep);
    }
    // Again: every file exists now and is left alone.
    ChildResult again = Quillmoor({"--copy", image, "E:\\ONE.BIN", mount->Path()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists; not replaced"), std::string::npos) << again.err;
    ChildResult replaced = Quillmoor({"--copy", image, "E:\\ONE.BIN", mount->Path(), "--overwrite"});
    EXPECT_TRUE(replaced.Ok()) << replaced.err;
    EXPECT_TRUE(ReadAll(fs::path(mount->Path()) / "ONE.BIN") == expected.at("ONE.BIN").bytes);
  }
}

// A FAT16 volume laid out byte by byte, behind an MBR of one partition (C:
// at sector 2048), saved as a sparse image file.
fs::path LaidOutImage(const fattest::Image& volume, const fs::path& path) {
  const std::uint64_t start = 2048 * 512;
  const std::uint64_t sectors = volume.TotalSectors();
  testsupport::SparseSource disk(start + sectors * 512);
  std::vector<std::uint8_t> mbr(512, 0);
  mbr[446 + 4] = 0x06;
  for (int i = 0; i < 4; ++i) {
    mbr[446 + 8 + i] = static_cast<std::uint8_t>(2048u >> (8 * i));
    mbr[446 + 12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  disk.Write(0, mbr);
  volume.source()->CopyInto(disk, start);
  return disk.SaveTo(path.string()) ? path : fs::path();
}

// Names with a line feed, an escape sequence, a byte that is no UTF-8 and a
// NUL reach the messages (each name here is reported as changed) shown by
// the listing's rules: every message on its own line, no control character
// on the terminal, nothing cut.
TEST(CopyMessages, HostileNamesAreShownAsTheListingShowsThem) {
  Scratch scratch;
  fattest::Layout l;
  l.fs = fattest::Fs::kFat16;
  fattest::Image volume(l);
  volume.FillCluster(5, 'a');
  volume.Chain({5});
  std::string nul = "NU L    TXT";
  nul[2] = '\0';
  volume.WriteRoot(fattest::Concat({
      fattest::LongName(u"line\nbreak.txt", fattest::Short("LINE    TXT", 0x20, 5, 3)),
      fattest::LongName(u"\x1b[31mred.txt", fattest::Short("RED     TXT", 0x20, 5, 3)),
      fattest::LongName(u"tab\there.txt", fattest::Short("TAB     TXT", 0x20, 5, 3)),
      {fattest::Short(nul, 0x20, 5, 3)},
  }));
  const fs::path image = LaidOutImage(volume, scratch.Path() / "names.img");
  ASSERT_FALSE(image.empty());
  const Stamp before = StampOf(image);
  const fs::path dest = scratch.Fresh("dest");
  ChildResult r = Quillmoor({"--copy", image.string(), "C:\\", dest.string()});
  EXPECT_EQ(r.status, 0) << r.how << ": " << r.err;
  const struct {
    const char* name;
    std::string line;
  } rows[] = {
      {"a line feed", "quillmoor: C:\\line?break.txt: copied as \"line_break.txt\""},
      {"an escape sequence", "quillmoor: C:\\?[31mred.txt: copied as \"_[31mred.txt\""},
      {"a tab", "quillmoor: C:\\tab?here.txt: copied as \"tab_here.txt\""},
      {"a NUL in a short name", "quillmoor: C:\\NU?L.TXT: copied as \"NU_L.TXT\""},
  };
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.err.size();) {
    const std::size_t end = r.err.find('\n', at);
    lines.push_back(r.err.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? r.err.size() : end + 1;
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end()) << r.err;
  }
  EXPECT_EQ(lines.size(), 4u) << r.err;
  for (const std::string& line : lines)
    for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
  EXPECT_EQ(Tree(dest).size(), 4u);
  EXPECT_TRUE(StampOf(image) == before);
}

// A FAT entry's write date and time for y-m-d h:m:s (local time, as FAT
// keeps it; the tests run with TZ=UTC).
void SetWriteTime(fattest::Entry& e, int year, int month, int day, int hour, int minute, int second) {
  const std::uint16_t date = static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
  const std::uint16_t time = static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
  e[22] = time & 0xFF;
  e[23] = time >> 8;
  e[24] = date & 0xFF;
  e[25] = date >> 8;
}

std::int64_t MtimeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// 30 levels of folders, each holding two entries A and B that point at the
// same folder below it (no cycle, so no folder contains itself): as a tree
// that is 2^29 folders. Each folder is copied once; every repeat is skipped
// with a message; the copy stays within a few seconds and a little memory.
TEST(CopyTrees, ACrossLinkedTreeCopiesEachFolderOnce) {
  Scratch scratch;
  constexpr std::uint32_t kLevels = 30, kFirst = 10;
  fattest::Layout l;
  l.fs = fattest::Fs::kFat16;
  fattest::Image volume(l);
  volume.FillCluster(5, 'f');
  volume.Chain({5});
  volume.WriteRoot({fattest::Short("D0", 0x10, kFirst)});
  for (std::uint32_t k = 0; k < kLevels; ++k) {
    const std::uint32_t self = kFirst + k, parent = k == 0 ? 0 : self - 1;
    fattest::Entries e = {fattest::Short(".", 0x10, self), fattest::Short("..", 0x10, parent),
                          fattest::Short("F       TXT", 0x20, 5, 3)};
    if (k + 1 < kLevels) {
      e.push_back(fattest::Short("A", 0x10, self + 1));
      e.push_back(fattest::Short("B", 0x10, self + 1));
    }
    volume.WriteCluster(self, e);
    volume.Chain({self});
  }
  const fs::path image = LaidOutImage(volume, scratch.Path() / "bomb.img");
  ASSERT_FALSE(image.empty());
  const Stamp before = StampOf(image);
  const fs::path dest = scratch.Fresh("dest");
  ChildOptions bound = Bounded();
  bound.seconds = 60;
  bound.memoryKb = 256 * 1024;
  ChildResult r = testsupport::RunProgram({QM_QUILLMOOR, "--copy", image.string(), "C:\\D0", dest.string()}, bound);
  ASSERT_EQ(r.ending, testsupport::Ending::kExited) << r.how;
  EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
  const std::vector<std::string> lines = Lines(r.err);
  EXPECT_EQ(lines.size(), kLevels - 1) << r.err.substr(0, 2000);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "quillmoor: C:\\D0\\B: skipped, the folder C:\\D0\\A again (a cross-linked folder)"),
            lines.end())
      << r.err.substr(0, 2000);
  // D0/A/A/.../A with one F.TXT in each, and no B anywhere.
  const auto tree = Tree(dest);
  std::size_t files = 0, folders = 0;
  for (const auto& [name, e] : tree) {
    EXPECT_EQ(name.find('B'), std::string::npos) << name;
    (e.type == 'f' ? files : folders) += 1;
  }
  EXPECT_EQ(files, kLevels);
  EXPECT_EQ(folders, kLevels);
  EXPECT_TRUE(StampOf(image) == before);
}

// Folders whose long names are "." and "..", beside the real links of a
// folder to itself and to its parent: copied as "_" and "__", like files of
// those names; the links are not copied.
TEST(CopyTrees, FoldersNamedDotAndDotDotAreCopiedUnderSafeNames) {
  Scratch scratch;
  fattest::Layout l;
  l.fs = fattest::Fs::kFat16;
  fattest::Image volume(l);
  volume.FillCluster(5, 'f');
  volume.Chain({5});
  volume.WriteRoot({fattest::Short("TOP", 0x10, 10)});
  volume.WriteCluster(10, fattest::Concat({
                              {fattest::Short(".", 0x10, 10), fattest::Short("..", 0x10, 0)},
                              fattest::LongName(u".", fattest::Short("DOT", 0x10, 11)),
                              fattest::LongName(u"..", fattest::Short("DOTDOT", 0x10, 12)),
                          }));
  volume.Chain({10});
  for (std::uint32_t c : {11u, 12u}) {
    volume.WriteCluster(c, {fattest::Short(".", 0x10, c), fattest::Short("..", 0x10, 10),
                            fattest::Short(c == 11 ? "IN1     TXT" : "IN2     TXT", 0x20, 5, 3)});
    volume.Chain({c});
  }
  const fs::path image = LaidOutImage(volume, scratch.Path() / "dots.img");
  ASSERT_FALSE(image.empty());
  const fs::path dest = scratch.Fresh("dest");
  ChildResult r = Quillmoor({"--copy", image.string(), "C:\\TOP", dest.string()});
  EXPECT_EQ(r.status, 0) << r.how << ": " << r.err;
  EXPECT_EQ(Names(Tree(dest)), (std::vector<std::string>{"TOP", "TOP/_", "TOP/_/IN1.TXT", "TOP/__", "TOP/__/IN2.TXT"}));
  const std::vector<std::string> lines = Lines(r.err);
  const struct {
    const char* name;
    std::string line;
  } rows[] = {
      {"the folder named .", "quillmoor: C:\\TOP\\.: copied as \"_\""},
      {"the folder named ..", "quillmoor: C:\\TOP\\..: copied as \"__\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end()) << r.err;
  }
  EXPECT_EQ(lines.size(), 2u) << r.err;
}

// A folder's modification time is its entry's, set once its contents are
// written (which would otherwise move it to now), at every depth.
TEST(CopyTrees, FolderTimesAreTheEntriesOnceTheirContentsAreIn) {
  Scratch scratch;
  fattest::Layout l;
  l.fs = fattest::Fs::kFat16;
  fattest::Image volume(l);
  volume.FillCluster(5, 'f');
  volume.Chain({5});
  fattest::Entry outer = fattest::Short("OUTER", 0x10, 10), inner = fattest::Short("INNER", 0x10, 11),
                 file = fattest::Short("FILE    TXT", 0x20, 5, 3), empty = fattest::Short("EMPTY", 0x10, 12);
  SetWriteTime(outer, 2001, 2, 3, 4, 5, 6);
  SetWriteTime(inner, 2002, 3, 4, 5, 6, 8);
  SetWriteTime(file, 2003, 4, 5, 6, 7, 10);
  SetWriteTime(empty, 2004, 5, 6, 7, 8, 12);
  volume.WriteRoot({outer});
  volume.WriteCluster(10, {fattest::Short(".", 0x10, 10), fattest::Short("..", 0x10, 0), inner, empty});
  volume.WriteCluster(11, {fattest::Short(".", 0x10, 11), fattest::Short("..", 0x10, 10), file});
  volume.WriteCluster(12, {fattest::Short(".", 0x10, 12), fattest::Short("..", 0x10, 10)});
  volume.Chain({10});
  volume.Chain({11});
  volume.Chain({12});
  const fs::path image = LaidOutImage(volume, scratch.Path() / "times.img");
  ASSERT_FALSE(image.empty());
  const fs::path dest = scratch.Fresh("dest");
  ChildResult r = Quillmoor({"--copy", image.string(), "C:\\OUTER", dest.string()});
  EXPECT_TRUE(r.Ok()) << r.how << ": " << r.err;
  const auto utc = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm));
  };
  const struct {
    const char* path;
    std::int64_t mtime;
  } rows[] = {
      {"OUTER", utc(2001, 2, 3, 4, 5, 6)},
      {"OUTER/INNER", utc(2002, 3, 4, 5, 6, 8)},
      {"OUTER/INNER/FILE.TXT", utc(2003, 4, 5, 6, 7, 10)},
      {"OUTER/EMPTY", utc(2004, 5, 6, 7, 8, 12)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(MtimeOf(dest / row.path), row.mtime);
  }
}

// On a terminal the first progress line already gives the totals of the
// whole copy (the tree is read before anything is written). The terminal is
// script(1)'s.
TEST(CopyProgressLine, TheFirstLineHoldsTheTotals) {
  REQUIRE_DISKS();
  if (testsupport::FindTool("script").empty()) GTEST_SKIP() << "script is not installed";
  Scratch scratch;
  const std::string image = (kDisks / "disk512.img").string();
  const fs::path plain = scratch.Fresh("plain");
  ASSERT_TRUE(Quillmoor({"--copy", image, "D:\\", plain.string()}).Ok());
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& [name, e] : Tree(plain)) {
    if (e.type != 'f') continue;
    ++files;
    bytes += e.bytes.size();
  }
  const fs::path dest = scratch.Fresh("dest");
  const std::string command = std::string(QM_QUILLMOOR) + " --copy '" + image + "' 'D:\\' '" + dest.string() + "'";
  ChildResult r = testsupport::RunProgram({"script", "-qec", command, "/dev/null"}, Bounded());
  ASSERT_TRUE(r.Ok()) << r.how << ": " << r.out << r.err;
  const std::size_t first = r.out.find('\r');
  ASSERT_NE(first, std::string::npos) << r.out;
  const std::string line = r.out.substr(first + 1, r.out.find('\r', first + 1) - first - 1);
  char totals[64];
  std::snprintf(totals, sizeof totals, "0.0 of %.1f MiB, 0 of %zu files", bytes / 1048576.0, files);
  EXPECT_EQ(line.rfind(totals, 0), 0u) << line;
}

}  // namespace
