// Deleted files of exFAT volumes written and emptied through the FUSE exFAT
// driver (make-exfat-reused-image): a removed file whose first clusters a
// later file of another folder took and then lost again is no longer exact
// once the reader has seen the later one, and each note names the other;
// a removed file beside a live one of its name is reached as "name~2"
// through the reader and quillmoor --deleted --cat, with its bytes as they
// were. fls -d and icat -r tell what the volume holds. Skips where the
// machine cannot mount.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exfat/ExfatVolumeReader.h"
#include "tests/exfat/ExfatFixture.h"
#include "tests/support/Child.h"

namespace {

struct Truth {
  std::uint64_t size = 0;
  std::string sha;
};

struct Variant {
  const char* name;
  std::uint32_t clusterBytes;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

std::string Word(Recovery r) { return RecoveryWord(r); }

const FileItem* Named(const ListResult& r, const std::string& name) {
  for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next)
    if (i->Name == name) return i;
  return nullptr;
}

class ExfatDeletedReuseTest : public ::testing::TestWithParam<Variant> {};

TEST_P(ExfatDeletedReuseTest, ReusedClustersAreAGuessAndASameNamedFileIsReachedAsNameTilde2) {
  const Variant& v = GetParam();
  for (const char* tool : {"fls", "icat"})
    if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  const std::string image = exfattest::ScratchPath(std::string("reused-") + v.name);
  struct Cleanup {
    std::string base;
    ~Cleanup() {
      std::filesystem::remove(base);
      std::filesystem::remove(base + ".deleted");
    }
  } cleanup{image};
  const std::string script = std::string(QM_SOURCE_DIR) + "/tests/exfat/make-exfat-reused-image";
  const int status = exfattest::Run({script, image, std::to_string(v.clusterBytes)});
  if (status == 77) GTEST_SKIP() << "this machine cannot mount exFAT through FUSE on a loop device";
  ASSERT_EQ(status, 0) << "make-exfat-reused-image failed";

  std::map<std::string, Truth> deletedTruth, liveTruth;
  {
    std::istringstream in(exfattest::ReadText(image + ".deleted"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string state, size, sha, path;
      std::getline(f, state, '\t');
      std::getline(f, size, '\t');
      std::getline(f, sha, '\t');
      std::getline(f, path);
      (state == "live" ? liveTruth : deletedTruth)[path] = {std::stoull(size), sha};
    }
  }
  ASSERT_EQ(deletedTruth.size(), 3u);
  ASSERT_EQ(liveTruth.size(), 1u);

  // fls -d: "r/r * 402:\tfirst.bin", by path.
  std::map<std::string, std::string> flsInode;
  {
    testsupport::ChildResult r = testsupport::RunProgram({"fls", "-f", "exfat", "-d", "-r", "-p", image});
    ASSERT_TRUE(r.Ok()) << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t star = line.find(" * "), colon = line.find(":\t");
      if (star == std::string::npos || colon == std::string::npos) continue;
      flsInode[line.substr(colon + 2)] = line.substr(star + 3, colon - star - 3);
    }
  }
  for (const auto& [path, t] : deletedTruth) ASSERT_EQ(flsInode.count(path), 1u) << path << " not listed by fls -d";
  // The volume holds what the case needs: first.bin's clusters give another
  // file's bytes now, second.bin's its own.
  auto icat = [&](const std::string& path) {
    testsupport::ChildResult r = testsupport::RunProgram({"icat", "-f", "exfat", "-r", image, flsInode[path]});
    EXPECT_TRUE(r.Ok()) << r.err;
    return exfattest::Sha256(std::vector<std::uint8_t>(r.out.begin(), r.out.end()));
  };
  ASSERT_NE(icat("first.bin"), deletedTruth["first.bin"].sha) << "second.bin did not land on first.bin's clusters";
  ASSERT_EQ(icat("later/second.bin"), deletedTruth["later/second.bin"].sha);

  {
    exfattest::Drive drive(exfattest::ReadAll(image), 512);
    std::unique_ptr<VolumeReader> reader = MakeExfatReader(testsupport::DriveRange('E'));
    std::string why;
    ASSERT_TRUE(reader->Open(&why)) << why;
    ListOptions deleted;
    deleted.deleted = true;
    ListResult root = reader->List("\\", deleted);
    ASSERT_TRUE(root.Ok()) << root.error;
    const FileItem* first = Named(root, "first.bin");
    ASSERT_NE(first, nullptr);
    // Nothing seen yet claims its clusters.
    EXPECT_EQ(Word(first->State), "exact");
    EXPECT_EQ(first->StateNote, "");
    ListResult later = reader->List("\\later\\", deleted);
    ASSERT_TRUE(later.Ok()) << later.error;
    const FileItem* second = Named(later, "second.bin");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Word(second->State), "guess");
    EXPECT_EQ(second->StateNote.rfind("clusters ", 0), 0u) << second->StateNote;
    EXPECT_NE(second->StateNote.find(" are claimed by the deleted entry \\first.bin too"), std::string::npos)
        << second->StateNote;
    // Found exact before, first.bin is a guess from now on.
    root = reader->List("\\", deleted);
    ASSERT_TRUE(root.Ok()) << root.error;
    first = Named(root, "first.bin");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Word(first->State), "guess");
    EXPECT_NE(first->StateNote.find(" are claimed by the deleted entry \\later\\second.bin too"), std::string::npos)
        << first->StateNote;
    const FileItem* old = Named(root, "report~2.txt");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->RealName, "report.txt");
    EXPECT_EQ(Word(old->State), "exact");
  }

  auto cat = [&](const std::string& path) {
    return testsupport::RunProgram({QM_QUILLMOOR, "--deleted", "--cat", image, path});
  };
  auto sha = [](const std::string& s) { return exfattest::Sha256(std::vector<std::uint8_t>(s.begin(), s.end())); };
  const struct {
    const char* path;
    const Truth& truth;
  } rows[] = {
      {"C:\\report~2.txt", deletedTruth["report.txt"]},
      {"C:\\REPORT~2.TXT", deletedTruth["report.txt"]},
      {"C:\\report.txt", liveTruth["report.txt"]},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    testsupport::ChildResult r = cat(row.path);
    ASSERT_TRUE(r.Ok()) << r.how << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), row.truth.size);
    EXPECT_EQ(sha(r.out), row.truth.sha);
  }
  // The listing of the later folder has seen first.bin on its way there.
  testsupport::ChildResult list = testsupport::RunProgram({QM_QUILLMOOR, "--deleted", "--list", image, "C:\\later\\"});
  ASSERT_TRUE(list.Ok()) << list.how << list.err;
  EXPECT_NE(list.out.find("\tdeleted guess\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("\tdeleted exact"), std::string::npos) << list.out;
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExfatDeletedReuseTest,
                         ::testing::Values(Variant{"clusters_4k", 4096}, Variant{"clusters_32k", 32768}),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

}  // namespace
