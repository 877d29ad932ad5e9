// The exFAT open of an arbitrary volume, then the root listing and every
// subdirectory reachable from it, each listed the way the panels list it
// (ListExfatDirectory by path), and every file found mapped and read.
//
// The input is the volume (drive C:). The walk goes breadth first, at most
// kMaxDepth names deep and over at most kMaxDirectories directories, and ends
// once the device has served kMaxReads reads, so that a directory that
// contains itself or a tree of many directories costs a bounded time whatever
// the reader does. The free count runs first, in its steps. Files are read up to kMaxFileBytes each, the first
// kMaxFiles of them. ".." is listed once for every directory listed. The
// deleted sets of the root and of its deleted folders are listed, and their
// files mapped and read in part, as the recovery takes them.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DriveRange.h"
#include "exfat/ExfatReader.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxDirectories = 32;
constexpr std::size_t kMaxFiles = 32;
constexpr std::size_t kMaxReads = 16384;
constexpr std::size_t kMaxFileBytes = 1 << 20;

struct Pending {
  std::string path;  // the panel form: "\" and names each followed by "\"
  std::size_t depth;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Session session;
  fuzz::InstallVolumeC(session, data, size);

  std::unique_ptr<ExfatVolume> volume(OpenExfatVolume(testsupport::DriveRange('C')));
  if (volume == nullptr) return 0;
  ExfatVolume* v = volume.get();
  if (v->Handle == nullptr || v->Root == nullptr || v->UpCase.size() != exfat::kUpCaseUnits) std::abort();
  // The free count in its steps, each reading at most one piece of the bitmap.
  std::size_t steps = 0;
  while (!exfat::CountFreeStep(v)) ++steps;
  if (v->FreeClusters > v->ClusterCount || steps > v->ClusterCount) std::abort();

  std::deque<Pending> queue{{"\\", 0}};
  std::vector<std::string> files;
  std::vector<std::uint8_t> scratch;
  for (std::size_t listed = 0; listed < kMaxDirectories && !queue.empty(); ++listed) {
    if (session.Fake().reads.size() > kMaxReads) break;
    Pending dir = std::move(queue.front());
    queue.pop_front();
    FileItem* list = ListExfatDirectory(v, dir.path);
    for (FileItem* p = list; p != nullptr; p = p->Next) {
      if (p->Name == "." || p->Name == "..") continue;
      if ((p->Attributes & exfat::kAttrDirectory) != 0) {
        if (dir.depth < kMaxDepth) queue.push_back({dir.path + p->Name + "\\", dir.depth + 1});
      } else if (files.size() < kMaxFiles) {
        files.push_back(dir.path + p->Name);
      }
    }
    FreeFileList(list);
    FreeFileList(ListExfatDirectory(v, dir.path + "..\\"));
  }
  for (const std::string& path : files) {
    if (session.Fake().reads.size() > kMaxReads) break;
    exfat::Target target;
    if (!exfat::FindPath(v, path, &target) || target.Root) continue;
    exfat::FileMap map = exfat::MapFile(v, target.Set.Data);
    if (map.readable > map.size) std::abort();
    const std::size_t n = map.readable < kMaxFileBytes ? static_cast<std::size_t>(map.readable) : kMaxFileBytes;
    std::vector<std::uint8_t> bytes(n);
    const std::int64_t got = exfat::ReadMapped(v, map, 0, bytes.data(), n, scratch);
    if (got > static_cast<std::int64_t>(n)) std::abort();
    // A piece across a sector boundary, through the scratch buffer.
    std::uint8_t piece[700];
    exfat::ReadMapped(v, map, 300, piece, sizeof piece, scratch);
  }
  // Deleted sets of the root and of the deleted folders in it, their files
  // mapped by the recovery rules and read in part.
  std::vector<std::string> deletedFolders;
  auto recoverAll = [&](std::span<const std::uint8_t> dir, const std::string& where) {
    for (const exfat::DeletedSet& d : exfat::ListDeletedSets(v, dir)) {
      if (session.Fake().reads.size() > kMaxReads) return;
      if ((d.Set.Attributes & exfat::kAttrDirectory) != 0) {
        if (where.empty() && d.State != Recovery::kOverwritten) deletedFolders.push_back(exfat::NameText(d.Set.Name));
        continue;
      }
      exfat::RecoveredFile r = exfat::MapDeletedFile(v, d.Set.Data);
      if (r.map.readable > r.map.size || r.state != d.State) std::abort();
      std::uint8_t piece[700];
      exfat::ReadMapped(v, r.map, 0, piece, sizeof piece, scratch);
    }
  };
  recoverAll({v->Root.get(), static_cast<std::size_t>(v->RootBytes)}, "");
  for (std::size_t i = 0; i < deletedFolders.size() && i < kMaxDirectories; ++i) {
    if (session.Fake().reads.size() > kMaxReads) break;
    exfat::Target target;
    bool deleted = false;
    if (!exfat::FindPathWithDeleted(v, "\\" + deletedFolders[i] + "\\", &target, &deleted) || target.Root) continue;
    std::uint64_t bytes = 0;
    std::unique_ptr<std::uint8_t[]> dir = exfat::ReadAnyDirectory(v, target.Set.Data, deleted, &bytes);
    if (dir != nullptr) recoverAll({dir.get(), static_cast<std::size_t>(bytes)}, deletedFolders[i]);
  }
  return 0;
}
