/*
 * Turns a backslash-separated path into an entry set by walking down from the root, and builds the
 * listing of a directory found that way. The root is searched in the buffer the volume already
 * holds, while each folder below it is read when the walk enters it. ListExfatDirectory runs
 * FindPath first, then reads the target directory itself. Damage text from those reads travels up
 * beside the result, so callers can tell a missing name from an unreadable folder.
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

bool FindPath(ExfatVolume* volume, std::string_view path, Target* target, std::string* directory, std::string* why) {
  if (why != nullptr) why->clear();
  // The sets from the root down to where the walk stands, and the folder
  // they make, for the messages.
  std::vector<EntrySet> way;
  std::string folder = "\\";
  std::u16string units;
  std::size_t start = 0;
  // Bound: one component per "\" of the path; start moves forward each time.
  while (start <= path.size()) {
    // For "A\B", start goes 0, 2, 4 and the loop ends at 4 > 3; a trailing "\" only adds an empty
    // component.
    std::size_t stop = path.find('\\', start);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view name = path.substr(start, stop - start);
    start = stop + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!way.empty()) way.pop_back();
      folder = "\\";
      // Rebuilt from what is left of way: after "A\B\.." it is "\A\". At the root there is nothing
      // to pop and it stays "\".
      for (const EntrySet& s : way) folder += NameText(s.Name) + "\\";  // bound: the way
      continue;
    }
    // Tested only when another name follows, so "b.txt" and "b.txt\" both reach the file while
    // "b.txt\c" fails.
    if (!way.empty() && (way.back().Attributes & kAttrDirectory) == 0) return false;  // a file is no directory
    if (!Utf8ToUnits(name, &units)) return false;
    EntrySet found;
    std::string damage;
    bool hit = false;
    if (way.empty()) {
      damage = volume->RootDamage;
      hit = SearchDirectory(volume, {volume->Root.get(), volume->RootBytes}, units, &found);
    } else {
      std::uint64_t bytes = 0;
      std::unique_ptr<std::uint8_t[]> dir = ReadDirectory(volume, &way.back().Data, &bytes, &damage);
      if (dir == nullptr) {
        if (why != nullptr && !damage.empty()) *why = FolderText(volume, folder) + " cannot be read: " + damage;
        return false;
      }
      hit = SearchDirectory(volume, {dir.get(), bytes}, units, &found);
    }
    if (!hit) {
      // A damaged folder that still holds the name is a hit, and its damage goes unreported here.
      if (why != nullptr && !damage.empty())
        *why = "\"" + std::string(name) + "\" is not among the entries of " + FolderText(volume, folder) +
               " that could be read: " + damage;
      return false;
    }
    way.push_back(std::move(found));
    folder += NameText(way.back().Name) + "\\";
  }
  target->Root = way.empty();
  if (directory != nullptr) {
    *directory = "\\";
    // Stops before the last set, which is the target itself: "A\B" gives "\A\".
    for (std::size_t k = 0; k + 1 < way.size(); ++k) *directory += NameText(way[k].Name) + "\\";  // bound: the way
  }
  if (!way.empty()) target->Set = std::move(way.back());
  return true;
}

std::string FolderText(const ExfatVolume* volume, std::string_view folder) {
  std::string text;
  // The braces make a two-character string, such as "E:".
  if (volume->Letter != 0) text = std::string{volume->Letter, ':'};
  text += folder.empty() ? std::string_view("\\") : folder;
  return text;
}

std::string RootDamage(const ExfatVolume* volume) {
  std::string text = volume->RootDamage;
  if (!volume->UpCaseNote.empty()) text += (text.empty() ? "" : "; ") + volume->UpCaseNote;
  return text;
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

FileItem* ListExfatDirectory(ExfatVolume* volume, std::string_view path, std::string* damage, std::string* why) {
  using namespace exfat;
  if (damage != nullptr) damage->clear();
  if (why != nullptr) why->clear();
  // FindPath searches Root without testing it, so a volume with no root buffer must stop here.
  if (volume == nullptr || volume->Root == nullptr) return nullptr;
  Target target;
  std::string directory;
  if (!FindPath(volume, path, &target, &directory, why)) return nullptr;
  if (target.Root) {
    if (damage != nullptr) *damage = RootDamage(volume);
    return ListDirectory({volume->Root.get(), volume->RootBytes});
  }
  if ((target.Set.Attributes & kAttrDirectory) == 0) return nullptr;
  std::uint64_t bytes = 0;
  std::string lost;
  std::unique_ptr<std::uint8_t[]> dir = ReadDirectory(volume, &target.Set.Data, &bytes, &lost);
  if (dir == nullptr) {
    // directory ends at the parent, so the target's own name is added to name the folder that
    // failed.
    if (why != nullptr && !lost.empty())
      *why = FolderText(volume, directory + NameText(target.Set.Name) + "\\") + " cannot be read: " + lost;
    return nullptr;
  }
  if (damage != nullptr) *damage = lost;
  FileItem* entries = ListDirectory({dir.get(), bytes});
  // An empty directory still lists its "." and "..".
  FileItem* dot = nullptr;
  // entries is linked in only after both allocations succeed, so on failure the two lists are
  // still separate and each is freed by itself.
  try {
    dot = DotItem(".", target.Set.Data.FirstCluster);
    dot->Next = DotItem("..", 0);
    dot->Next->Next = entries;
    return dot;
  } catch (const std::bad_alloc&) {
    delete dot;
    FreeFileList(entries);
    return nullptr;
  }
}
