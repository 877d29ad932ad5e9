// Conformance with real tools: exFAT volumes made by mkfs.exfat on loop
// devices of 512- and 4,096-byte sectors, with clusters from 4 KiB to 1 MiB,
// filled through the FUSE exFAT driver (make-exfat-image). For every
// directory the listing equals what the mount showed and what fls lists
// (names, sizes, kinds), every file read back has the sha256 the mount gave,
// the free space equals statvfs on the mount, and fsck.exfat accepted the
// image. Skips where the machine cannot mount (not root, no FUSE, no loop).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/exfat/ExfatFixture.h"

namespace {

using exfattest::ReadText;

struct Variant {
  const char* name;
  std::uint32_t clusterBytes;
  std::uint32_t sectorBytes;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// One entry of a directory: its name, kind and size (0 for a directory).
using Entry = std::tuple<std::string, bool, std::uint64_t>;
using Listing = std::set<Entry>;

struct Manifest {
  std::map<std::string, Listing> dirs;       // by path relative to the root, "" for the root
  std::map<std::string, std::string> sha;    // file path -> sha256
};

std::pair<std::string, std::string> Split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Manifest ParseManifest(const std::string& text) {
  Manifest m;
  m.dirs[""];
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, size, sha, path;
    std::getline(f, kind, '\t');
    std::getline(f, size, '\t');
    std::getline(f, sha, '\t');
    std::getline(f, path);
    auto [dir, name] = Split(path);
    const bool directory = kind == "d";
    m.dirs[dir].insert({name, directory, directory ? 0 : std::stoull(size)});
    if (directory) m.dirs[path];
    else m.sha[path] = sha;
  }
  return m;
}

// fls -r -p lines: "r/r 412:\tpath" or "d/d 390:\tpath". The metadata files
// fls shows beside the entries ($ALLOC_BITMAP, $UPCASE_TABLE, the label and
// its virtual files) are no entries of a listing.
std::map<std::string, std::set<std::pair<std::string, bool>>> ParseFls(const std::string& text) {
  std::map<std::string, std::set<std::pair<std::string, bool>>> dirs;
  dirs[""];
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string kind = line.substr(0, 3);
    if (kind != "r/r" && kind != "d/d") continue;
    const std::string path = line.substr(tab + 1);
    if (path.find(" (Volume Label Entry)") != std::string::npos) continue;
    auto [dir, name] = Split(path);
    if (dir.empty() && (name == "$ALLOC_BITMAP" || name == "$UPCASE_TABLE")) continue;
    dirs[dir].insert({name, kind == "d/d"});
    if (kind == "d/d") dirs[path];
  }
  return dirs;
}

std::string PanelPath(const std::string& path) {
  std::string p = "\\";
  for (char c : path) p += c == '/' ? '\\' : c;
  if (!path.empty()) p += '\\';
  return p;
}

class ExfatToolConformanceTest : public ::testing::TestWithParam<Variant> {};

TEST_P(ExfatToolConformanceTest, ListingsFilesAndFreeSpaceMatchTheMountFlsAndFsck) {
  const Variant& v = GetParam();
  const std::string image = exfattest::ScratchPath(std::string("conformance-") + v.name);
  const std::string script = std::string(QM_SOURCE_DIR) + "/tests/exfat/make-exfat-image";
  const int status =
      exfattest::Run({script, image, std::to_string(v.clusterBytes), std::to_string(v.sectorBytes)});
  struct Cleanup {
    std::string base;
    ~Cleanup() {
      for (const char* ext : {"", ".manifest", ".free", ".fls", ".fsck"}) std::filesystem::remove(base + ext);
    }
  } cleanup{image};
  if (status == 77) GTEST_SKIP() << "this machine cannot mount exFAT through FUSE on a loop device";
  ASSERT_EQ(status, 0) << "make-exfat-image failed";
  EXPECT_EQ(ReadText(image + ".fsck"), "0\n") << "fsck.exfat -n refused the image";

  const Manifest mount = ParseManifest(ReadText(image + ".manifest"));
  const auto fls = ParseFls(ReadText(image + ".fls"));
  ASSERT_GT(mount.dirs.size(), 5u);

  exfattest::Drive drive(exfattest::ReadAll(image), v.sectorBytes);
  std::unique_ptr<ExfatVolume> volume = drive.Open();
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->ClusterBytes, v.clusterBytes);
  EXPECT_EQ(volume->BytesPerSector, v.sectorBytes);

  for (const auto& [dir, expected] : mount.dirs) {
    SCOPED_TRACE("directory \"" + dir + "\"");
    FileItem* list = ListExfatDirectory(volume.get(), PanelPath(dir));
    Listing got;
    std::set<std::pair<std::string, bool>> kinds;
    std::vector<std::string> order;
    for (FileItem* p = list; p != nullptr; p = p->Next) {
      order.push_back(p->Name);
      if (p->Name == "." || p->Name == "..") continue;
      const bool directory = (p->Attributes & 0x10) != 0;
      got.insert({p->Name, directory, p->Size});
      kinds.insert({p->Name, directory});
    }
    FreeFileList(list);
    if (!dir.empty()) {
      ASSERT_GE(order.size(), 2u);
      EXPECT_EQ(order[0], ".");
      EXPECT_EQ(order[1], "..");
    }
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(fls.count(dir) == 1);
    EXPECT_EQ(kinds, fls.at(dir));
  }
  EXPECT_EQ(fls.size(), mount.dirs.size());

  std::vector<std::uint8_t> scratch;
  for (const auto& [path, sha] : mount.sha) {
    SCOPED_TRACE("file \"" + path + "\"");
    exfat::Target target;
    ASSERT_TRUE(exfat::FindPath(volume.get(), PanelPath(path), &target));
    exfat::FileMap map = exfat::MapFile(volume.get(), target.Set.Data);
    ASSERT_EQ(map.end, exfat::ChainEnd::kWhole);
    // The files written in turns need the FAT; the one written at once does not.
    if (path == "frag-a.bin" || path == "frag-b.bin") {
      EXPECT_FALSE(target.Set.Data.NoFatChain);
      EXPECT_GT(map.runs.size(), 1u);
    }
    if (path == "contiguous.bin") {
      EXPECT_TRUE(target.Set.Data.NoFatChain);
    }
    std::vector<std::uint8_t> bytes(map.size);
    ASSERT_EQ(exfat::ReadMapped(volume.get(), map, 0, bytes.data(), bytes.size(), scratch),
              static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(exfattest::Sha256(bytes), sha);
  }

  const std::uint64_t freeBytes = std::stoull(ReadText(image + ".free"));
  exfat::CountFreeMb(volume.get());
  EXPECT_EQ(volume->FreeClusters * volume->ClusterBytes, freeBytes);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExfatToolConformanceTest,
                         ::testing::Values(Variant{"clusters_4k_sectors_512", 4096, 512},
                                           Variant{"clusters_32k_sectors_512", 32768, 512},
                                           Variant{"clusters_1m_sectors_512", 1048576, 512},
                                           Variant{"clusters_4k_sectors_4096", 4096, 4096},
                                           Variant{"clusters_128k_sectors_4096", 131072, 4096}),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

}  // namespace
