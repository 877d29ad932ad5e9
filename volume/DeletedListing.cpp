#include "volume/DeletedListing.h"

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
    item.State = d.State == platform::kDeletedExact   ? Recovery::kExact
                 : d.State == platform::kDeletedGuess ? Recovery::kGuess
                                                      : Recovery::kOverwritten;
    append(std::move(item));
  }
  return r;
}
