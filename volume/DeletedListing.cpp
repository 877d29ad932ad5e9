#include "volume/DeletedListing.h"

#include <set>
#include <string>
#include <utility>

#include "platform/FileAttributes.h"

ListResult LiveThenDeleted(bool insideDeleted, const std::vector<platform::DeletedFind>& found,
                           const std::function<ListResult()>& live) {
  ListResult r;
  FileItem* last = nullptr;
  auto append = [&](FileItem item) {
    auto* linked = new FileItem(std::move(item));
    if (last == nullptr) {
      r.items.reset(linked);
    } else {
      last->Next = linked;
    }
    last = linked;
  };
  if (insideDeleted) {
    FileItem dot;
    dot.Name = ".";
    dot.Attributes = attr::kDirectory;
    append(dot);
    dot.Name = "..";
    append(dot);
  } else {
    r = live();
    if (!r.Ok()) return r;
    for (last = r.items.get(); last != nullptr && last->Next != nullptr;) last = last->Next;  // bound: the list
  }
  for (const platform::DeletedFind& d : found) {  // bound: the deleted entries
    FileItem item;
    item.Name = d.Name;
    item.Attributes = d.Attributes;
    item.Size = d.Size;
    item.Node = d.Record;
    item.StateNote = d.Note;
    item.State = d.State == platform::kDeletedExact   ? Recovery::kExact
                 : d.State == platform::kDeletedGuess ? Recovery::kGuess
                                                      : Recovery::kOverwritten;
    append(std::move(item));
  }
  SuffixClashingDeleted(r.items.get(), NameMatch::kExact);
  return r;
}

namespace {

std::string KeyOf(std::string_view name, NameMatch match) {
  std::string key(name);
  if (match == NameMatch::kAsciiFold)
    for (char& c : key)  // bound: the name's bytes
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

// Where "~N" goes: before the last ".", unless that dot begins the name.
std::size_t ExtensionAt(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name.size() : dot;
}

}  // namespace

void SuffixClashingDeleted(FileItem* head, NameMatch match) {
  // Every name listed is taken; a live one is the lookup's first answer, so a
  // deleted entry of its name moves wherever it stands.
  std::set<std::string> taken, claimed;
  for (const FileItem* i = head; i != nullptr; i = i->Next) {  // bound: the list
    taken.insert(KeyOf(i->Name, match));
    if (i->State == Recovery::kLive) claimed.insert(KeyOf(i->Name, match));
  }
  for (FileItem* i = head; i != nullptr; i = i->Next) {  // bound: the list
    if (i->State == Recovery::kLive || i->Name == "." || i->Name == "..") continue;
    if (claimed.insert(KeyOf(i->Name, match)).second) continue;
    const std::size_t ext = ExtensionAt(i->Name);
    // Bound: finitely many names are taken, so some variant is free.
    for (unsigned k = 2;; ++k) {
      std::string candidate = i->Name.substr(0, ext) + "~" + std::to_string(k) + i->Name.substr(ext);
      const std::string key = KeyOf(candidate, match);
      if (taken.count(key) != 0) continue;
      if (i->RealName.empty()) i->RealName = i->Name;
      i->Name = std::move(candidate);
      taken.insert(key);
      claimed.insert(key);
      break;
    }
  }
}
