/*
 * Walks a path from the root to an entry set, and lists the directory a path leads to. The walk
 * keeps the sets it came through on a stack, so ".." needs no disk read: it drops the last one.
 * The root is the empty stack and is searched in the buffer the volume already holds; any other
 * directory is read afresh for each step.
 */
#include "exfat/PathLookup.h"

#include <memory>
#include <new>
#include <vector>

#include "exfat/Chain.h"
#include "exfat/Name.h"

namespace exfat {

bool FindPath(ExfatVolume* volume, std::string_view path, Target* target) {
  return FindPath(volume, path, target, nullptr);
}

bool FindPath(ExfatVolume* volume, std::string_view path, Target* target, std::string* directory) {
  // The sets from the root down to where the walk stands.
  std::vector<EntrySet> way;
  std::u16string units;
  std::size_t start = 0;
  // Bound: one component per "\" of the path; start moves forward each time.
  while (start <= path.size()) {
    std::size_t stop = path.find('\\', start);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view name = path.substr(start, stop - start);
    // At the last component this becomes size + 1, which ends the loop: "DOCS\SUB" stops at 4 and
    // 8, and start goes 0, 5, 9.
    start = stop + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!way.empty()) way.pop_back();
      continue;
    }
    if (!way.empty() && (way.back().Attributes & kAttrDirectory) == 0) return false;  // a file is no directory
    if (!Utf8ToUnits(name, &units)) return false;
    EntrySet found;
    if (way.empty()) {
      if (!SearchDirectory(volume, {volume->Root.get(), volume->RootBytes}, units, &found)) return false;
    } else {
      std::uint64_t bytes = 0;
      std::unique_ptr<std::uint8_t[]> dir = ReadDirectory(volume, &way.back().Data, &bytes);
      if (dir == nullptr || !SearchDirectory(volume, {dir.get(), bytes}, units, &found)) return false;
    }
    way.push_back(std::move(found));
  }
  target->Root = way.empty();
  if (directory != nullptr) {
    *directory = "\\";
    // The last set is the target itself and is left out. Writing k + 1 on the left also keeps the
    // empty stack of the root from wrapping below zero.
    for (std::size_t k = 0; k + 1 < way.size(); ++k) *directory += NameText(way[k].Name) + "\\";  // bound: the way
  }
  // Last, because the move empties a set of the stack. For the root, target->Set keeps what it
  // held.
  if (!way.empty()) target->Set = std::move(way.back());
  return true;
}

}  // namespace exfat

namespace {

FileItem* DotItem(const char* name, std::uint32_t cluster) {
  auto* item = new FileItem;
  item->Name = name;
  item->Attributes = exfat::kAttrDirectory;
  item->FirstCluster = cluster;
  return item;
}

}  // namespace

FileItem* ListExfatDirectory(ExfatVolume* volume, std::string_view path) {
  using namespace exfat;
  if (volume == nullptr || volume->Root == nullptr) return nullptr;
  Target target;
  if (!FindPath(volume, path, &target)) return nullptr;
  if (target.Root) return ListDirectory({volume->Root.get(), volume->RootBytes});
  if ((target.Set.Attributes & kAttrDirectory) == 0) return nullptr;
  std::uint64_t bytes = 0;
  std::unique_ptr<std::uint8_t[]> dir = ReadDirectory(volume, &target.Set.Data, &bytes);
  if (dir == nullptr) return nullptr;
  FileItem* entries = ListDirectory({dir.get(), bytes});
  // An empty directory still lists its "." and "..".
  FileItem* dot = nullptr;
  try {
    dot = DotItem(".", target.Set.Data.FirstCluster);
    // ".." carries cluster 0 whatever the real parent is.
    dot->Next = DotItem("..", 0);
    dot->Next->Next = entries;
    return dot;
  } catch (const std::bad_alloc&) {
    // dot is null when the first item failed and holds "." when the second did; entries is not
    // linked to it yet and is freed apart.
    delete dot;
    FreeFileList(entries);
    return nullptr;
  }
}
