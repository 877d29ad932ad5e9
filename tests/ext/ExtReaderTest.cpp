// The ext reader against real tools: for each kind of volume (ext2, ext3,
// ext4 of 1 and 4 KiB blocks, 64-bit and 32-bit, metadata checksums, inline
// data, clusters) an image is made by mkfs from a host folder holding every
// kind of entry; every directory lists as the folder holds it (and as the
// kernel's mount shows it, where mounting is allowed), every file reads back
// byte for byte, every link gives its target, and the free space equals
// dumpe2fs and stat -f.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ext/Directory.h"
#include "ext/FileData.h"
#include "ext/FreeBlocks.h"
#include "tests/ext/ExtFixture.h"
#include "tests/support/Child.h"

namespace {

using exttest::Expected;
using exttest::Tree;
namespace fs = std::filesystem;

struct Variant {
  const char* name;
  std::vector<std::string> mkfs;
  const char* fsName;
  // mke2fs -d of 1.47.0 with inline data ends a sparse file's size at its
  // last data (the mount sees the same): the file is left out there.
  bool sparse = true;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

const Variant kVariants[] = {
    {"ext2_1k_indirect", {"mkfs.ext2", "-b", "1024"}, "ext2  "},
    {"ext3_4k_journal", {"mkfs.ext3", "-b", "4096"}, "ext3  "},
    {"ext4_4k_64bit_csum", {"mkfs.ext4", "-b", "4096", "-O", "64bit,metadata_csum"}, "ext4  "},
    {"ext4_1k_32bit", {"mkfs.ext4", "-b", "1024", "-O", "^64bit"}, "ext4  "},
    {"ext4_inline_data", {"mkfs.ext4", "-I", "256", "-O", "inline_data"}, "ext4  ", false},
    {"ext4_bigalloc", {"mkfs.ext4", "-O", "bigalloc", "-C", "16384"}, "ext4  "},
};

constexpr std::uint64_t kImageBytes = 128ull << 20;

std::vector<std::string> Components(const std::string& rel) {
  std::vector<std::string> out;
  std::stringstream in(rel);
  std::string name;
  while (std::getline(in, name, '/'))
    if (!name.empty()) out.push_back(name);
  return out;
}

// What the reader lists for every directory of expected, in the same form.
Tree ListedTree(const ext::Volume& v, const Tree& expected) {
  Tree listed;
  for (const auto& [dir, entries] : expected) {
    std::uint32_t ino = 0;
    ext::Error error;
    if (ext::ResolveDirectory(v, Components(dir), &ino, &error) != ext::Found::kYes) {
      ADD_FAILURE() << "directory '" << dir << "' does not resolve: " << error.text;
      continue;
    }
    ext::Listing listing;
    if (!ext::ListDirectory(v, ino, &listing, &error)) {
      ADD_FAILURE() << "directory '" << dir << "' does not list: " << error.text;
      continue;
    }
    EXPECT_NE(listing.parent, 0u) << dir;
    EXPECT_FALSE(listing.capped) << dir;
    auto& out = listed[dir];
    for (const ext::Entry& e : listing.entries) out[e.name] = Expected{e.kind, e.size};
  }
  return listed;
}

std::string Describe(const Tree& t) {
  std::ostringstream os;
  for (const auto& [dir, entries] : t) {
    os << "[" << dir << "]";
    std::size_t shown = 0;
    for (const auto& [name, e] : entries) {
      if (++shown > 12) {
        os << " ...";
        break;
      }
      os << " " << name << "(" << static_cast<int>(e.kind) << "," << e.size << ")";
    }
    os << "\n";
  }
  return os.str();
}

bool Same(const Tree& a, const Tree& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [dir, entries] : a) {
    auto it = b.find(dir);
    if (it == b.end() || it->second.size() != entries.size()) return false;
    for (const auto& [name, e] : entries) {
      auto jt = it->second.find(name);
      if (jt == it->second.end() || jt->second.kind != e.kind || jt->second.size != e.size) return false;
    }
  }
  return true;
}

std::uint32_t InodeOf(const ext::Volume& v, const std::string& rel) {
  std::vector<std::string> parts = Components(rel);
  const std::string name = parts.back();
  parts.pop_back();
  std::uint32_t dir = 0, ino = 0;
  ext::Error error;
  if (ext::ResolveDirectory(v, parts, &dir, &error) != ext::Found::kYes) return 0;
  if (ext::LookUp(v, dir, name, &ino, &error) != ext::Found::kYes) return 0;
  return ino;
}

std::vector<std::uint8_t> ReadRange(ext::FileData& f, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  ext::Error error;
  const std::int64_t got = f.ReadAt(offset, out.data(), n, &error);
  EXPECT_GE(got, 0) << error.text;
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

// "Free blocks:" of dumpe2fs -h.
std::uint64_t DumpedFreeBlocks(const std::string& image) {
  testsupport::ChildResult r = testsupport::RunProgram({"dumpe2fs", "-h", image});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Free blocks:", 0) == 0) return std::stoull(line.substr(12));
  return ~std::uint64_t{0};
}

class ExtReaderTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.Path().empty());
    tree_ = scratch_ / "tree";
    image_ = scratch_ / "volume.img";
    fs::create_directories(tree_);
    exttest::TreeOptions options;
    options.sparseBeyond4GiB = GetParam().sparse;
    exttest::MakeHostTree(tree_, options);
    std::string log;
    if (!exttest::MakeImage(image_, kImageBytes, GetParam().mkfs, tree_, &log)) {
      if (testsupport::FindTool(GetParam().mkfs[0]).empty()) GTEST_SKIP() << log;
      FAIL() << log;
    }
    expected_ = exttest::ReadHostTree(tree_);
    expected_[""]["lost+found"] = Expected{ext::Kind::kDirectory, 0};
    expected_["lost+found"];
  }

  exttest::Scratch scratch_;
  std::string tree_;
  std::string image_;
  Tree expected_;
};

TEST_P(ExtReaderTest, ListsReadsAndCountsAsTheToolsMadeIt) {
  ext::Error error;
  exttest::Opened o = exttest::OpenImage(image_, &error);
  ASSERT_NE(o.volume, nullptr) << error.text;
  const ext::Volume& v = *o.volume;
  EXPECT_STREQ(v.Name(), GetParam().fsName);
  EXPECT_FALSE(v.NeedsRecovery());

  // Every directory: names, kinds and sizes.
  const Tree listed = ListedTree(v, expected_);
  EXPECT_TRUE(Same(listed, expected_)) << "listed:\n" << Describe(listed) << "expected:\n" << Describe(expected_);

  // A hard link is the same inode under two names.
  EXPECT_NE(InodeOf(v, "hello.txt"), 0u);
  EXPECT_EQ(InodeOf(v, "hello.txt"), InodeOf(v, "docs/hello-link.txt"));

  // Every file's bytes; the sparse one at its data, its holes and its end.
  for (const auto& [dir, entries] : expected_) {
    for (const auto& [name, e] : entries) {
      const std::string rel = dir.empty() ? name : dir + "/" + name;
      if (e.kind == ext::Kind::kSymlink) {
        std::string target;
        ASSERT_TRUE(ext::ReadLinkTarget(v, InodeOf(v, rel), &target, &error)) << rel << ": " << error.text;
        EXPECT_EQ(target, fs::read_symlink(tree_ + "/" + rel).string()) << rel;
        continue;
      }
      if (e.kind != ext::Kind::kFile) continue;
      std::unique_ptr<ext::FileData> f = ext::FileData::Open(v, InodeOf(v, rel), &error);
      ASSERT_NE(f, nullptr) << rel << ": " << error.text;
      EXPECT_EQ(f->Size(), e.size) << rel;
      if (name == "sparse.bin") {
        const std::uint64_t tailAt = (std::uint64_t{9} << 29) + 4096;
        EXPECT_EQ(ReadRange(*f, 0, 8192), exttest::PatternBytes(8192, 11));
        EXPECT_EQ(ReadRange(*f, std::uint64_t{1} << 30, 65536), std::vector<std::uint8_t>(65536, 0));
        EXPECT_EQ(ReadRange(*f, tailAt, 5000), exttest::PatternBytes(5000, 12));
        EXPECT_EQ(ReadRange(*f, tailAt - 100, 100), std::vector<std::uint8_t>(100, 0));
        EXPECT_EQ(ReadRange(*f, (std::uint64_t{5} << 30) - 10, 100).size(), 10u);
        continue;
      }
      const std::vector<std::uint8_t> want = exttest::ReadFileBytes(tree_ + "/" + rel, 0, e.size);
      // Read in odd pieces, so that reads start and end inside blocks.
      std::vector<std::uint8_t> got;
      for (std::uint64_t at = 0; at < e.size + 1;) {
        const std::vector<std::uint8_t> piece = ReadRange(*f, at, 100003);
        if (piece.empty()) break;
        got.insert(got.end(), piece.begin(), piece.end());
        at += piece.size();
      }
      EXPECT_TRUE(got == want) << rel << ": " << got.size() << " bytes read of " << want.size();
    }
  }

  // Free space: the bitmaps' count equals what the superblock mkfs wrote says.
  ext::FreeBytes bytes;
  ASSERT_TRUE(ext::CountFree(v, &bytes, &error)) << error.text;
  EXPECT_EQ(bytes.free / v.BlockBytes(), DumpedFreeBlocks(image_));
  EXPECT_EQ(bytes.total, v.BlockCount() * v.BlockBytes());
  EXPECT_EQ(bytes.free - bytes.available, v.ReservedBlocks() * v.BlockBytes());
}

// The same volume mounted read-only by the kernel's driver: its view of every
// directory and its free count equal the reader's.
TEST_P(ExtReaderTest, EqualsTheKernelsReadOnlyMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string mountPoint = scratch_ / "mnt";
  fs::create_directories(mountPoint);
  testsupport::ChildResult m = testsupport::RunProgram({"mount", "-o", "ro,loop", image_, mountPoint});
  if (!m.Ok()) GTEST_SKIP() << "the machine refuses the mount: " << m.err;
  Tree mounted = exttest::ReadHostTree(mountPoint);
  struct statvfs st {};
  const bool statted = ::statvfs(mountPoint.c_str(), &st) == 0;
  testsupport::RunProgram({"umount", mountPoint});

  ext::Error error;
  exttest::Opened o = exttest::OpenImage(image_, &error);
  ASSERT_NE(o.volume, nullptr) << error.text;
  const Tree listed = ListedTree(*o.volume, mounted);
  EXPECT_TRUE(Same(listed, mounted)) << "listed:\n" << Describe(listed) << "mounted:\n" << Describe(mounted);
  ASSERT_TRUE(statted);
  ext::FreeBytes bytes;
  ASSERT_TRUE(ext::CountFree(*o.volume, &bytes, &error)) << error.text;
  EXPECT_EQ(bytes.free, static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExtReaderTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

}  // namespace
