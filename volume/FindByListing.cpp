#include "volume/FindByListing.h"

#include <vector>

#include "volume/CaseFold.h"
#include "volume/PathNames.h"

namespace {

constexpr std::uint32_t kFolder = 0x10;

}  // namespace

bool FindByListing(const std::function<ListResult(const std::string&)>& list, std::string_view path,
                   std::string* directory, FileItem* item, std::string* error,
                   const std::function<bool(const FileItem&, std::string_view)>& loose) {
  const std::vector<std::string_view> names = PathNames(path);
  *directory = "\\";
  if (names.empty()) {
    *item = FileItem{};
    item->Attributes = kFolder;
    return true;
  }
  for (std::size_t k = 0; k < names.size(); ++k) {  // bound: the path's names
    ListResult listed = list(*directory);
    if (!listed.Ok()) {
      *error = listed.error;
      return false;
    }
    const FileItem* found = nullptr;
    for (const FileItem* i = listed.items.get(); i != nullptr && found == nullptr; i = i->Next)  // bound: the list
      if (i->Name == names[k] || RealNameOf(*i) == names[k]) found = i;
    for (const FileItem* i = listed.items.get(); i != nullptr && found == nullptr; i = i->Next)  // bound: the list
      if (loose(*i, names[k])) found = i;
    if (found == nullptr || found->Name == "." || found->Name == ". " || found->Name == "..") {
      *error = "no such file or folder";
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

bool FindExactThenFolded(const std::function<ListResult(const std::string&)>& list, std::string_view path,
                         std::string* directory, FileItem* item, std::string* error) {
  const std::vector<std::string_view> names = PathNames(path);
  *directory = "\\";
  if (names.empty()) {
    *item = FileItem{};
    item->Attributes = kFolder;
    return true;
  }
  for (std::size_t k = 0; k < names.size(); ++k) {  // bound: the path's names
    ListResult listed = list(*directory);
    if (!listed.Ok() && listed.items == nullptr) {
      *error = listed.error;
      return false;
    }
    const FileItem* found = nullptr;
    for (const FileItem* i = listed.items.get(); i != nullptr && found == nullptr; i = i->Next)  // bound: the list
      if (i->Name == names[k]) found = i;
    if (found == nullptr) {
      const std::u32string wanted = CaseFolded(names[k]);
      for (const FileItem* i = listed.items.get(); i != nullptr && found == nullptr; i = i->Next)  // bound: the list
        if (CaseFolded(i->Name) == wanted) found = i;
    }
    if (found == nullptr) {
      *error = "no such file or folder";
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
