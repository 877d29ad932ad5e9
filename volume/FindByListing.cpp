#include "volume/FindByListing.h"

#include <vector>

#include "volume/CaseFold.h"
#include "volume/PathNames.h"

namespace {

constexpr std::uint32_t kFolder = 0x10;

// The entry of a folder's listing that a component names; null for none.
using Match = std::function<const FileItem*(const FileItem* items, std::string_view name)>;

// The walk both lookups share: each component matched in its folder's
// listing, every component but the last a folder. partial: a listing that
// broke off is searched as far as it got (it fails the walk only when it
// gave nothing).
bool WalkPath(const std::function<ListResult(const std::string&)>& list, std::string_view path,
              std::string* directory, FileItem* item, std::string* error, bool partial, const Match& match) {
  const std::vector<std::string_view> names = PathNames(path);
  *directory = "\\";
  if (names.empty()) {
    *item = FileItem{};
    item->Attributes = kFolder;
    return true;
  }
  for (std::size_t k = 0; k < names.size(); ++k) {  // bound: the path's names
    ListResult listed = list(*directory);
    if (!listed.Ok() && (!partial || listed.items == nullptr)) {
      *error = listed.error;
      return false;
    }
    const FileItem* found = match(listed.items.get(), names[k]);
    if (found == nullptr) {
      *error = "no such file or folder";
      // The name may well be among what the folder lost: that is said too.
      if (!listed.damage.empty())
        *error += " (" + (*directory == "\\" ? std::string("the root folder") : "the folder " + *directory) +
                  " was read only in part: " + listed.damage + ")";
      return false;
    }
    if (k + 1 == names.size()) {
      *item = *found;
      item->Next = nullptr;
      return true;
    }
    if ((found->Attributes & kFolder) == 0) {
      *error = "no such folder";
      return false;
    }
    *directory += found->Name + "\\";
  }
  return false;
}

}  // namespace

bool FindByListing(const std::function<ListResult(const std::string&)>& list, std::string_view path,
                   std::string* directory, FileItem* item, std::string* error,
                   const std::function<bool(const FileItem&, std::string_view)>& loose) {
  auto match = [&loose](const FileItem* items, std::string_view name) -> const FileItem* {
    const FileItem* found = nullptr;
    for (const FileItem* i = items; i != nullptr && found == nullptr; i = i->Next)  // bound: the list
      if (i->Name == name || RealNameOf(*i) == name) found = i;
    for (const FileItem* i = items; i != nullptr && found == nullptr; i = i->Next)  // bound: the list
      if (loose(*i, name)) found = i;
    // "." and ".." (". " of a short name) are steps of the path, never entries.
    if (found != nullptr && (found->Name == "." || found->Name == ". " || found->Name == "..")) return nullptr;
    return found;
  };
  return WalkPath(list, path, directory, item, error, false, match);
}

bool FindExactThenFolded(const std::function<ListResult(const std::string&)>& list, std::string_view path,
                         std::string* directory, FileItem* item, std::string* error) {
  auto match = [](const FileItem* items, std::string_view name) -> const FileItem* {
    for (const FileItem* i = items; i != nullptr; i = i->Next)  // bound: the list
      if (i->Name == name) return i;
    const std::u32string wanted = CaseFolded(name);
    for (const FileItem* i = items; i != nullptr; i = i->Next)  // bound: the list
      if (CaseFolded(i->Name) == wanted) return i;
    return nullptr;
  };
  return WalkPath(list, path, directory, item, error, true, match);
}
