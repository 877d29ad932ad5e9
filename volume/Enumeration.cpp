/*
 * Links the caller's first entry and then each one Next stores into an owned list; when Next
 * returns false, the last error tells a normal end from a break.
 */
#include "volume/Enumeration.h"

#include <utility>

#include "volume/HeldFile.h"

ListResult ListOfEnumeration(std::unique_ptr<platform::DirEnum> e, platform::FindData first, bool root,
                             bool keepNodes) {
  ListResult r;
  if (!e) {
    const std::uint32_t code = platform::LastError();
    if (code != platform::kErrorFileNotFound || !root) r.error = ErrorCodeText(code);
    return r;
  }
  FileItem* head = nullptr;
  FileItem** tail = &head;
  platform::FindData found = std::move(first);
  // Ends at the enumeration's end. A failure other than the normal end
  // (kErrorNoMoreFiles) also ends it; what was gathered is kept.
  do {
    auto* item = new FileItem;
    item->Name = std::move(found.Name);
    item->Attributes = found.Attributes;
    // A high half of 1 and a low half of 5 give 4294967301 bytes.
    item->Size = (std::uint64_t{found.SizeHigh} << 32) | found.SizeLow;
    if (keepNodes) item->Node = found.Node;
    item->Timed = found.Timed;
    item->Seconds = found.Seconds;
    item->Nanoseconds = found.Nanoseconds;
    item->Mode = found.Mode;
    *tail = item;
    tail = &item->Next;
    // Emptied so that no field of one entry carries over into the next.
    found = platform::FindData{};
  } while (e->Next(&found));
  // Checked before e is closed, since closing could replace the code Next left.
  if (platform::LastError() != platform::kErrorNoMoreFiles)
    r.error = "the listing broke off: " + ErrorCodeText(platform::LastError());
  e.reset();  // FindClose
  r.items.reset(head);
  return r;
}
