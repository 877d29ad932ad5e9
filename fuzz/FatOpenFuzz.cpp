// The FAT open of an arbitrary volume, then the root listing and every
// subdirectory reachable from it, each listed the way the panels list it:
// FindPath to its first cluster, ReadChain, DecodeDirectory.
//
// The input is the volume (drive C:). The walk goes breadth first, at most
// kMaxDepth names deep and over at most kMaxDirectories directories, so that
// a directory that contains itself, or a tree of a thousand directories,
// costs a bounded time whatever the reader does; the walk also ends once the
// device has served kMaxReads reads (each lookup re-reads the directories on
// its way, so a deep tree of large directories would otherwise multiply the
// work of one listing). Every single operation runs to its own end: only the
// number of operations is bounded. ".." is tried once for every directory
// listed. The root and the first subdirectory found are then listed once
// more through LoadPanel into the left panel, which renders their lines and
// counters as the window shows them. The deleted entries of the root and of
// the deleted folders in it are listed and every deleted file mapped and
// read in part, as the recovery takes it.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DriveRange.h"
#include "disk/DriveTable.h"
#include "fat/FatReader.h"
#include "fuzz/FuzzSupport.h"
#include "panels/Listing.h"
#include "panels/Panel.h"
#include "panels/TextView.h"

namespace {

constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxDirectories = 32;
constexpr std::size_t kMaxReads = 16384;  // four listings of a 2 MiB directory of 512-byte clusters

struct Pending {
  std::string path;  // as FindPath takes it: names each followed by "\"
  std::size_t depth;
};

// Queues the subdirectories of a listing, except its "." and ".." entries,
// and frees the listing.
void Queue(FileItem* list, const Pending& parent, std::deque<Pending>& queue) {
  for (FileItem* p = list; p != nullptr; p = p->Next) {
    if ((p->Attributes & 0x10) == 0 || p->Name == ". " || p->Name == "..") continue;
    if (parent.depth < kMaxDepth) queue.push_back({parent.path + p->Name + "\\", parent.depth + 1});
  }
  FreeFileList(list);
}

FileItem* ListDirectory(FatVolume* v, std::uint32_t cluster) {
  std::uint32_t blocks = 0;
  std::unique_ptr<std::uint8_t[]> buffer = ReadChain(v, cluster, &blocks);
  FileItem* list = nullptr;
  DecodeDirectory(v, buffer.get(), blocks, nullptr, &list);
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Session session;
  fuzz::InstallVolumeC(session, data, size);

  std::unique_ptr<FatVolume> volume(OpenFatVolume(testsupport::DriveRange('C')));
  if (volume == nullptr) return 0;
  FatVolume* v = volume.get();
  if (v->Handle == nullptr || v->Fat == nullptr) std::abort();

  // The free count in steps, over whatever the boot sector claims.
  CountFreeMb(v);
  if (!FreeCounted(*v)) std::abort();

  std::deque<Pending> queue;
  Queue(ListRoot(v), {"", 0}, queue);
  const std::string firstSubdirectory = queue.empty() ? "" : queue.front().path;
  for (std::size_t listed = 0; listed < kMaxDirectories && !queue.empty(); ++listed) {
    if (session.Fake().reads.size() > kMaxReads) break;
    Pending dir = std::move(queue.front());
    queue.pop_front();
    std::uint32_t cluster = FindPath(v, dir.path.c_str());
    if (cluster == 0) continue;
    Queue(ListDirectory(v, cluster), dir, queue);
    std::uint32_t parent = FindPath(v, (dir.path + "..\\").c_str());
    if (parent != 0) FreeFileList(ListDirectory(v, parent));
  }
  // Deleted entries: those of the root and of the deleted folders found in
  // it, one level down, each file mapped by the recovery rule and its first
  // bytes read.
  std::vector<std::uint8_t> scratch;
  std::uint8_t piece[700];
  auto recoverAll = [&](std::span<const std::uint8_t> entries, std::vector<std::string>* folders) {
    for (const fat::DeletedEntry& d : fat::ListDeletedEntries(v, entries)) {
      if (d.Name.empty()) std::abort();
      if ((d.Attributes & 0x10) != 0) {
        if (d.State == Recovery::kExact && folders != nullptr) folders->push_back(d.Name);
        continue;
      }
      fat::RecoveredFile r = fat::MapDeletedFile(v, d.FirstCluster, d.Size);
      if (r.map.readable > r.map.size) std::abort();
      if (r.state == Recovery::kOverwritten && r.map.readable == r.map.size && r.map.size != 0) std::abort();
      fat::ReadMapped(v, r.map, 0, piece, sizeof piece, scratch);
      if (session.Fake().reads.size() > kMaxReads) return;
    }
  };
  std::vector<std::string> deletedFolders;
  recoverAll(fat::RootDirectoryEntries(v), &deletedFolders);
  for (std::size_t i = 0; i < deletedFolders.size() && i < kMaxDirectories; ++i) {
    if (session.Fake().reads.size() > kMaxReads) break;
    fat::DeletedPath target;
    if (!fat::FindPathWithDeleted(v, deletedFolders[i], &target) || target.Root) continue;
    std::uint32_t blocks = 0;
    std::unique_ptr<std::uint8_t[]> dir = fat::ReadAnyDirectory(v, target.Cluster, &blocks);
    if (dir == nullptr) continue;
    recoverAll({dir.get(), std::size_t{blocks} * v->ClusterBytes}, nullptr);
    FreeFileList(fat::ListEntries({dir.get(), std::size_t{blocks} * v->ClusterBytes}));
  }
  volume.reset();

  // The panel's own road: LoadPanel makes the partition's reader, which opens the volume.
  PartInfo partition;
  partition.Letter = 'C';
  partition.Type = 6;
  partition.ActiveMark = '+';
  partition.FsName = "FAT  ";
  TextView view;
  ResetPanels();
  Panel1.Partition = &partition;
  for (const std::string& path : {std::string(), "\\" + firstSubdirectory}) {
    if (path == "\\") continue;
    Panel1.Path = path.empty() ? "\\" : path;
    std::int32_t r = LoadPanel(view, Panel1, &partition, path);
    if (r == 1 && Panel1.Items == nullptr) std::abort();  // a listing was installed
  }
  ResetPanels();
  return 0;  // the partition frees its reader
}
