// Deleted files of NTFS volumes whose state takes more than their clusters'
// bits: clusters a later file took and then freed again, a folder whose
// record a new folder took, compressed and sparse data, two deleted files of
// one name. Volumes made by mkntfs and written by libntfs-3g (in a child
// process each, as the fixture's writer asks), then read by the lister, the
// child and quillmoor; fls -rd and icat -r as the oracles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "child/ChildLister.h"
#include "ntfs/NtfsLister.h"
#include "ntfs/NtfsProbe.h"
#include "platform/SectorDevice.h"
#include "tests/host/NtfsFixture.h"
#include "tests/support/Child.h"
#include "tests/support/SeededBytes.h"

namespace {

namespace fs = std::filesystem;
using platform::DeletedFind;
using testsupport::SeededBytes;

constexpr std::uint64_t kMiB = 1 << 20;

// Each step one mount of the writer, so that the allocator starts over at
// the volume's first free clusters and records, as after a new mount of a
// stick.
bool WriteInSteps(const std::string& volume, const std::vector<std::function<bool(ntfsfix::Writer&)>>& steps) {
  for (const auto& step : steps) {  // bound: the steps
    const bool ok = testsupport::RunFunction([&] {
                      ntfsfix::Writer w(volume);
                      w.AllowCompression();
                      return w.Ok() && step(w) ? 0 : 1;
                    }).Ok();
    if (!ok) return false;
  }
  return true;
}

bool Put(ntfsfix::Writer& w, const std::string& path, const std::string& bytes) {
  return w.CreateFile(path) && w.WriteAt(path, 0, bytes);
}

const DeletedFind* Named(const std::vector<DeletedFind>& found, const std::string& name) {
  for (const DeletedFind& d : found)
    if (d.Name == name) return &d;
  return nullptr;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NtfsDeletedTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ntfsfix::HaveTools()) GTEST_SKIP() << "the ntfs-3g tools are not installed";
    for (const char* tool : {"fls", "icat"})
      if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    volume_ = dir_ / "volume.ntfs";
    ASSERT_TRUE(ntfsfix::MakeVolume(volume_, 16 * kMiB));
  }
  std::unique_ptr<ntfs::NtfsLister> Lister() {
    auto source = platform::OpenReadOnlySource(volume_.c_str());
    return std::make_unique<ntfs::NtfsLister>(source, 0, fs::file_size(volume_));
  }
  std::vector<DeletedFind> Deleted(ntfs::NtfsLister& lister, const std::string& directory, bool* inside = nullptr) {
    std::vector<DeletedFind> found;
    bool in = false;
    EXPECT_TRUE(lister.ListDeleted(directory, &found, &in)) << directory;
    if (inside != nullptr) *inside = in;
    return found;
  }
  std::string Icat(std::uint64_t record) {
    testsupport::ChildResult r = testsupport::RunProgram({"icat", "-f", "ntfs", "-r", volume_, std::to_string(record)});
    EXPECT_TRUE(r.Ok()) << r.err;
    return r.out;
  }
  testsupport::ChildResult Quillmoor(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QM_QUILLMOOR, "--read-timeout", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProgram(argv);
  }

  ntfsfix::TempDir dir_;
  std::string volume_;
};

// A deletes, B is written over A's clusters, B deletes: both records claim
// the same free clusters, so neither is exact, and each names the other;
// a file whose clusters nobody else took stays exact. Through the child the
// same notes arrive.
TEST_F(NtfsDeletedTrustTest, ClustersOfADeletedFileTakenByALaterDeletedOneMakeBothAGuess) {
  const std::string low = SeededBytes("low", 5000), a = SeededBytes("a", 40000), b = SeededBytes("b", 44000);
  const std::string apart = SeededBytes("apart", 9000);
  // A new mount gives a file the lowest free record and clusters: B takes
  // the record low.bin had (so that A's record stays as it was) and the
  // clusters of low.bin and then of A.
  ASSERT_TRUE(WriteInSteps(volume_, {
                                        [&](ntfsfix::Writer& w) {
                                          return Put(w, "low.bin", low) && w.Mkdir("old") && Put(w, "old/a.bin", a) &&
                                                 Put(w, "apart.bin", apart);
                                        },
                                        [&](ntfsfix::Writer& w) {
                                          return w.Remove("old/a.bin") && w.Remove("low.bin") && w.Remove("apart.bin");
                                        },
                                        [&](ntfsfix::Writer& w) { return Put(w, "b.bin", b); },
                                        [&](ntfsfix::Writer& w) { return w.Remove("b.bin"); },
                                    }));
  auto lister = Lister();
  const std::vector<DeletedFind> root = Deleted(*lister, "X:\\");
  const std::vector<DeletedFind> old = Deleted(*lister, "X:\\old\\");
  const DeletedFind* da = Named(old, "a.bin");
  const DeletedFind* db = Named(root, "b.bin");
  const DeletedFind* dapart = Named(root, "apart.bin");
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_NE(dapart, nullptr);
  // Every cluster of both is free: the bitmap alone would call them exact.
  EXPECT_EQ(da->Percent, 100u);
  EXPECT_EQ(db->Percent, 100u);
  EXPECT_EQ(da->State, platform::kDeletedGuess);
  EXPECT_EQ(db->State, platform::kDeletedGuess);
  EXPECT_NE(da->Note.find("claimed by the deleted record " + std::to_string(db->Record) + " (\\b.bin) too"),
            std::string::npos)
      << da->Note;
  EXPECT_NE(db->Note.find("claimed by the deleted record " + std::to_string(da->Record) + " (\\old\\a.bin) too"),
            std::string::npos)
      << db->Note;
  EXPECT_EQ(dapart->State, platform::kDeletedExact) << dapart->Note;
  EXPECT_EQ(dapart->Note, "");
  std::unique_ptr<platform::File> f = lister->OpenDeleted("X:\\", "apart.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(testsupport::ReadWholeFile(*f) == apart);

  child::ChildLister child(Lister());
  std::vector<DeletedFind> viaChild;
  bool inside = false;
  ASSERT_TRUE(child.ListDeleted("X:\\old\\", &viaChild, &inside));
  ASSERT_NE(Named(viaChild, "a.bin"), nullptr);
  EXPECT_EQ(Named(viaChild, "a.bin")->Note, da->Note);
  EXPECT_EQ(Named(viaChild, "a.bin")->State, platform::kDeletedGuess);

  // The program says guess, and the copy tells whose clusters they are.
  testsupport::ChildResult list = Quillmoor({"--deleted", "--list", volume_, "C:\\old\\"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\tdeleted guess"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("\tdeleted exact"), std::string::npos) << list.out;
}

// A folder and its file deleted, then a new folder takes the folder's
// record: the file's parent reference no longer names a folder it lived in.
// It is listed in the orphans' folder at the root (fls shows it in its own
// orphans' folder), whole, and reached by --cat through that folder.
TEST_F(NtfsDeletedTrustTest, AFileWhoseFolderRecordWasTakenIsListedAmongTheOrphans) {
  const std::string lost = SeededBytes("lost", 30000);
  ASSERT_TRUE(WriteInSteps(volume_, {
                                        [&](ntfsfix::Writer& w) { return w.Mkdir("gone") && Put(w, "gone/lost.bin", lost); },
                                        [&](ntfsfix::Writer& w) { return w.Remove("gone/lost.bin"); },
                                        [&](ntfsfix::Writer& w) { return w.Remove("gone"); },
                                        [&](ntfsfix::Writer& w) { return w.Mkdir("new"); },
                                    }));
  testsupport::ChildResult fls = testsupport::RunProgram({"fls", "-f", "ntfs", "-r", "-d", "-p", volume_});
  ASSERT_TRUE(fls.Ok()) << fls.err;
  ASSERT_NE(fls.out.find("$OrphanFiles/lost.bin"), std::string::npos) << "the folder's record was not taken:\n"
                                                                        << fls.out;
  auto lister = Lister();
  const std::vector<DeletedFind> root = Deleted(*lister, "X:\\");
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back().Name, ntfs::kOrphanFolder);
  EXPECT_EQ(root.back().Attributes & 0x10, 0x10u);
  EXPECT_EQ(Named(root, "lost.bin"), nullptr);
  EXPECT_EQ(Named(Deleted(*lister, "X:\\new\\"), "lost.bin"), nullptr);
  bool inside = false;
  const std::vector<DeletedFind> orphans = Deleted(*lister, std::string("X:\\") + ntfs::kOrphanFolder + "\\", &inside);
  EXPECT_TRUE(inside);
  const DeletedFind* d = Named(orphans, "lost.bin");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->State, platform::kDeletedExact) << d->Note;
  std::unique_ptr<platform::File> f = lister->OpenDeleted(std::string("X:\\") + ntfs::kOrphanFolder + "\\", "lost.bin");
  ASSERT_NE(f, nullptr);
  const std::string bytes = testsupport::ReadWholeFile(*f);
  EXPECT_TRUE(bytes == lost);
  EXPECT_TRUE(bytes == Icat(d->Record));

  testsupport::ChildResult cat = Quillmoor({"--deleted", "--cat", volume_, "C:\\$OrphanFiles\\lost.bin"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_TRUE(cat.out == lost);
  // Without --deleted the folder is not there.
  EXPECT_NE(Quillmoor({"--cat", volume_, "C:\\$OrphanFiles\\lost.bin"}).status, 0);
}

// A live file whose file name names a folder record of another sequence
// (its folder freed and the record used again, here patched into the
// reference): no folder's index is its own, so it is listed among the
// orphans, whole, with its record's state told.
TEST_F(NtfsDeletedTrustTest, ALiveFileWhoseFolderIsGoneIsListedAmongTheOrphans) {
  const std::string bytes = SeededBytes("live orphan", 20000);
  std::int64_t record = -1;
  ASSERT_TRUE(WriteInSteps(volume_, {[&](ntfsfix::Writer& w) { return w.Mkdir("keep") && Put(w, "keep/stray.bin", bytes); }}));
  {
    // The record's number comes back as the child's status: a new volume's
    // records are below 256.
    testsupport::ChildResult r = testsupport::RunFunction([&] {
      ntfsfix::Writer w(volume_);
      return static_cast<int>(w.Record("keep/stray.bin"));
    });
    record = r.status;
  }
  ASSERT_GT(record, 15);
  // The parent reference of the record's file name: its sequence number
  // (the reference's high 16 bits) one more than the folder's.
  std::fstream image(volume_, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<std::uint8_t> boot(512);
  image.read(reinterpret_cast<char*>(boot.data()), 512);
  ntfs::MftPlace mft;
  ASSERT_TRUE(ntfs::MftPlaceOf(boot, &mft));
  const std::uint64_t at = mft.offset + static_cast<std::uint64_t>(record) * mft.recordBytes;
  std::vector<std::uint8_t> rec(mft.recordBytes);
  image.seekg(static_cast<std::streamoff>(at));
  image.read(reinterpret_cast<char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
  std::size_t attr = rec[0x14] | rec[0x15] << 8;
  bool patched = false;
  // Bound: every attribute has a length of at least 24 bytes.
  while (attr + 24 <= rec.size() && !patched) {
    const std::uint32_t type = rec[attr] | rec[attr + 1] << 8 | rec[attr + 2] << 16 | static_cast<std::uint32_t>(rec[attr + 3]) << 24;
    const std::size_t length = rec[attr + 4] | rec[attr + 5] << 8;
    if (type == 0xFFFFFFFF || length < 24) break;
    if (type == 0x30) {
      const std::size_t value = attr + (rec[attr + 20] | rec[attr + 21] << 8);
      rec[value + 6] = static_cast<std::uint8_t>(rec[value + 6] + 1);
      patched = true;
    }
    attr += length;
  }
  ASSERT_TRUE(patched);
  image.seekp(static_cast<std::streamoff>(at));
  image.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
  image.close();

  auto lister = Lister();
  const std::vector<DeletedFind> root = Deleted(*lister, "X:\\");
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back().Name, ntfs::kOrphanFolder);
  const std::vector<DeletedFind> orphans = Deleted(*lister, std::string("X:\\") + ntfs::kOrphanFolder + "\\");
  const DeletedFind* d = Named(orphans, "stray.bin");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Record, static_cast<std::uint64_t>(record));
  EXPECT_EQ(d->State, platform::kDeletedExact);
  EXPECT_EQ(d->Note, "its record is in use, the folder it names is gone");
  std::unique_ptr<platform::File> f = lister->OpenDeleted(std::string("X:\\") + ntfs::kOrphanFolder + "\\", "stray.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(testsupport::ReadWholeFile(*f) == bytes);
}

// A compressed file deleted while its clusters stay free: exact, its bytes
// decompressed (as icat -r gives them), not raw compression blocks; the
// blocks that did not compress read as they are.
TEST_F(NtfsDeletedTrustTest, ADeletedCompressedFileComesBackDecompressed) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i % 977) + " of a compressible text\n";
  // Bytes that do not compress: compression blocks kept as they are.
  text.replace(90000, 70000, SeededBytes("noise", 70000));
  ASSERT_TRUE(WriteInSteps(volume_, {
                                        [&](ntfsfix::Writer& w) {
                                          return w.Mkdir("packed") && w.SetAttributes("packed", 0x810) &&
                                                 Put(w, "packed/text.txt", text);
                                        },
                                        [&](ntfsfix::Writer& w) { return w.Remove("packed/text.txt"); },
                                    }));
  auto lister = Lister();
  const std::vector<DeletedFind> found = Deleted(*lister, "X:\\packed\\");
  const DeletedFind* d = Named(found, "text.txt");
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->Attributes & 0x800, 0u) << "not compressed";
  EXPECT_EQ(d->State, platform::kDeletedExact) << d->Note;
  EXPECT_EQ(d->Size, text.size());
  std::unique_ptr<platform::File> f = lister->OpenDeleted("X:\\packed\\", "text.txt");
  ASSERT_NE(f, nullptr);
  const std::string bytes = testsupport::ReadWholeFile(*f);
  EXPECT_TRUE(bytes == text);
  EXPECT_TRUE(bytes == Icat(d->Record));
  // A read from inside a compression block, not at its start.
  std::string piece(100, '\0');
  ASSERT_EQ(f->ReadAt(70001, piece.data(), piece.size()), 100);
  EXPECT_EQ(piece, text.substr(70001, 100));
}

// A deleted sparse file: its holes are told as the runs keep them, and the
// copy keeps them, taking about its data's clusters on the destination.
TEST_F(NtfsDeletedTrustTest, ADeletedSparseFileIsCopiedWithItsHoles) {
  const std::string data = SeededBytes("middle", 8192);
  ASSERT_TRUE(WriteInSteps(volume_, {
                                        [&](ntfsfix::Writer& w) {
                                          return w.CreateFile("sparse.bin") && w.SetLength("sparse.bin", 2 * kMiB) &&
                                                 w.WriteAt("sparse.bin", kMiB, data);
                                        },
                                        [&](ntfsfix::Writer& w) { return w.Remove("sparse.bin"); },
                                    }));
  auto lister = Lister();
  const DeletedFind* d = nullptr;
  const std::vector<DeletedFind> root = Deleted(*lister, "X:\\");
  d = Named(root, "sparse.bin");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->State, platform::kDeletedExact) << d->Note;
  std::unique_ptr<platform::File> f = lister->OpenDeleted("X:\\", "sparse.bin");
  ASSERT_NE(f, nullptr);
  const struct {
    const char* name;
    std::uint64_t at;
    bool hole;
    std::uint64_t end;
  } regions[] = {
      {"the hole before the data", 0, true, kMiB},
      {"inside that hole", 4096, true, kMiB},
      {"the data", kMiB, false, kMiB + 8192},
      {"the hole after it", kMiB + 8192, true, 2 * kMiB},
  };
  for (const auto& r : regions) {
    SCOPED_TRACE(r.name);
    std::uint64_t end = 0;
    EXPECT_EQ(f->HoleAt(r.at, &end), r.hole);
    EXPECT_EQ(end, r.end);
  }
  std::string expected(2 * kMiB, '\0');
  expected.replace(kMiB, data.size(), data);
  EXPECT_TRUE(testsupport::ReadWholeFile(*f) == expected);

  const fs::path dest = fs::path(dir_.Path()) / "out";
  fs::create_directories(dest);
  testsupport::ChildResult copy = Quillmoor({"--deleted", "--copy", volume_, "C:\\sparse.bin", dest.string()});
  ASSERT_EQ(copy.status, 0) << copy.err;
  const std::string copied = (dest / "sparse.bin").string();
  EXPECT_TRUE(ReadBytes(copied) == expected);
  struct stat st {};
  ASSERT_EQ(::stat(copied.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 256u * 1024) << "the holes were written out";
}

}  // namespace
