#include "volume/FindByListing.h"

#include <vector>

namespace {

constexpr std::uint32_t kFolder = 0x10;

}  // namespace

bool FindByListing(const std::function<ListResult(const std::string&)>& list, std::string_view path,
                   std::string* directory, FileItem* item, std::string* error,
                   const std::function<bool(const FileItem&, std::string_view)>& loose) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {  // bound: one component per "\" of the path
    std::size_t stop = path.find('\\', start);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view name = path.substr(start, stop - start);
    start = stop + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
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
