// Deleted files and folders of exFAT volumes filled and emptied through the
// FUSE exFAT driver (make-exfat-deleted-image): the reader's deleted sets in
// every folder, a removed folder entered, against fls -d; their bytes
// against icat -r and the files' sha256 before rm; a contiguous file exact,
// one along the FAT a guess, one whose clusters a later file took
// overwritten. Skips where the machine cannot mount.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/exfat/ExfatFixture.h"
#include "tests/support/Child.h"

namespace {

using exfattest::ReadText;

// What the script recorded for one removed path before the removal; the path is the map key. For a
// folder only the kind is compared later, so its size and hash don't matter.
struct Removed {
  bool directory = false;
  std::uint64_t size = 0;
  std::string sha;
};

struct Variant {
  const char* name;
  std::uint32_t clusterBytes;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class ExfatDeletedToolTest : public ::testing::TestWithParam<Variant> {};

TEST_P(ExfatDeletedToolTest, DeletedSetsAndTheirBytesMatchFlsIcatAndTheFilesAsWritten) {
  const Variant& v = GetParam();
  // Checked before the image is built, so a machine without either tool skips without mounting
  // anything.
  for (const char* tool : {"fls", "icat"})
    if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  const std::string image = exfattest::ScratchPath(std::string("deleted-") + v.name);
  // Set up before the script runs, so the skip and every failed ASSERT below, which return early,
  // still remove the files. Removing one that was never made only returns false.
  struct Cleanup {
    std::string base;
    ~Cleanup() {
      std::filesystem::remove(base);
      std::filesystem::remove(base + ".deleted");
    }
  } cleanup{image};
  const std::string script = std::string(QM_SOURCE_DIR) + "/tests/exfat/make-exfat-deleted-image";
  const int status = exfattest::Run({script, image, std::to_string(v.clusterBytes)});
  // Must come before the ASSERT, or a machine that cannot mount would fail instead of skipping.
  if (status == 77) GTEST_SKIP() << "this machine cannot mount exFAT through FUSE on a loop device";
  ASSERT_EQ(status, 0) << "make-exfat-deleted-image failed";

  std::map<std::string, Removed> removed;
  {
    std::istringstream in(ReadText(image + ".deleted"));
    std::string line;
    // Four tab-separated fields, the path last and read to the end of the line, so spaces in it
    // survive. The size must be a number for folders too, since stoull throws otherwise.
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string kind, size, sha, path;
      std::getline(f, kind, '\t');
      std::getline(f, size, '\t');
      std::getline(f, sha, '\t');
      std::getline(f, path);
      removed[path] = {kind == "d", std::stoull(size), sha};
    }
  }
  // The five files in the states table below plus the two folders. A manifest cut short would
  // otherwise weaken the last check, which only covers what was read.
  ASSERT_EQ(removed.size(), 7u);

  // fls -d: "r/r * 396:\tContiguous file.bin", by path.
  std::map<std::string, std::string> flsInode;
  {
    testsupport::ChildResult r = testsupport::RunProgram({"fls", "-f", "exfat", "-d", "-r", "-p", image});
    ASSERT_TRUE(r.Ok()) << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      // In the sample line the star match starts at 3 and the colon is at 9, so the inode text is
      // 3 characters from 6, "396", and the path starts at 11.
      const std::size_t star = line.find(" * "), colon = line.find(":\t");
      if (star == std::string::npos || colon == std::string::npos) continue;
      flsInode[line.substr(colon + 2)] = line.substr(star + 3, colon - star - 3);
    }
  }

  exfattest::Drive drive(exfattest::ReadAll(image), 512);
  std::unique_ptr<ExfatVolume> volume = drive.Open();
  ASSERT_NE(volume, nullptr);

  // Files only: folders leave the loop before this table is consulted.
  const std::map<std::string, Recovery> states = {
      {"Contiguous file.bin", Recovery::kExact},  {"Fragmented file.bin", Recovery::kGuess},
      {"victim.bin", Recovery::kOverwritten},     {"Old folder/inner.txt", Recovery::kExact},
      {"Old folder/deeper/leaf.bin", Recovery::kExact},
  };

  std::map<std::string, bool> seen;
  for (const char* where : {"", "Old folder", "Old folder/deeper"}) {
    SCOPED_TRACE(std::string("folder \"") + where + "\"");
    // The root gives a lone backslash, "Old folder/deeper" gives "\Old folder\deeper".
    std::string panelPath = "\\";
    for (const char* c = where; *c != 0; ++c) panelPath += *c == '/' ? '\\' : *c;
    exfat::Target target;
    bool deleted = false;
    ASSERT_TRUE(exfat::FindPathWithDeleted(volume.get(), panelPath, &target, &deleted));
    EXPECT_EQ(deleted, *where != 0);
    // Declared outside the branch because the span below points into it while the sets are listed;
    // for the root the span points into the volume's own buffer.
    std::unique_ptr<std::uint8_t[]> owned;
    std::span<const std::uint8_t> dir{volume->Root.get(), static_cast<std::size_t>(volume->RootBytes)};
    if (!target.Root) {
      std::uint64_t bytes = 0;
      owned = exfat::ReadAnyDirectory(volume.get(), target.Set.Data, deleted, &bytes);
      ASSERT_NE(owned, nullptr);
      dir = {owned.get(), static_cast<std::size_t>(bytes)};
    }
    for (const exfat::DeletedSet& d : exfat::ListDeletedSets(volume.get(), dir)) {
      const std::string path = (*where != 0 ? std::string(where) + "/" : "") + exfat::NameText(d.Set.Name);
      SCOPED_TRACE(path);
      auto it = removed.find(path);
      ASSERT_NE(it, removed.end()) << "not removed by the test";
      // Marked before the folder branch, so that folders count as listed too.
      seen[path] = true;
      ASSERT_EQ(flsInode.count(path), 1u) << "not listed by fls -d";
      const bool directory = (d.Set.Attributes & exfat::kAttrDirectory) != 0;
      EXPECT_EQ(directory, it->second.directory);
      if (directory) {
        // Exact or guess are both accepted here; a folder's contents are checked when its own path
        // is listed.
        EXPECT_NE(d.State, Recovery::kOverwritten);
        continue;
      }
      EXPECT_EQ(d.Set.Data.DataLength, it->second.size);
      ASSERT_EQ(states.count(path), 1u);
      EXPECT_EQ(d.State, states.at(path)) << RecoveryWord(d.State);
      if (path == "Contiguous file.bin") {
        EXPECT_TRUE(d.Set.Data.NoFatChain);
      }
      if (path == "Fragmented file.bin") {
        EXPECT_FALSE(d.Set.Data.NoFatChain);
      }
      exfat::RecoveredFile r = exfat::MapDeletedFile(volume.get(), d.Set.Data);
      // The state from mapping the clusters must agree with the one the listing gave.
      EXPECT_EQ(r.state, d.State);
      if (r.state == Recovery::kOverwritten) continue;
      // Sized by what the map can read, not by the recorded length, so a map that falls short
      // shows up as a hash mismatch.
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(r.map.readable));
      std::vector<std::uint8_t> scratch;
      ASSERT_EQ(exfat::ReadMapped(volume.get(), r.map, 0, bytes.data(), bytes.size(), scratch),
                static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(exfattest::Sha256(bytes), it->second.sha) << "differs from the file before rm";
      testsupport::ChildResult icat = testsupport::RunProgram({"icat", "-f", "exfat", "-r", image, flsInode[path]});
      ASSERT_TRUE(icat.Ok()) << icat.err;
      // Compared inside EXPECT_TRUE so that a mismatch does not print both files' bytes.
      EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == icat.out) << "differs from icat -r";
    }
  }
  // The loop above catches sets that should not be listed; this catches removed paths the reader
  // missed, for which the lookup yields false.
  for (const auto& [path, r] : removed) EXPECT_TRUE(seen[path]) << path << " is not listed deleted";
  EXPECT_TRUE(drive.Session().boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExfatDeletedToolTest,
                         ::testing::Values(Variant{"clusters_4k", 4096}, Variant{"clusters_32k", 32768}),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

}  // namespace
