// The listing a directory enumeration gives (the system's drives, a lister
// in its child process): the one conversion from their entries to a panel's
// items.
#pragma once

#include <memory>

#include "platform/Platform.h"
#include "volume/VolumeReader.h"

// The entries of e, first (what FindFirst stored) first, in the
// enumeration's order, as items: name, attributes, the size joined from its
// halves, the write time and permission bits, and the entry's node when
// keepNodes is set (a reader whose folders
// are told apart by it). A null e did not start, LastError its cause: no
// items and that cause's text, except kErrorFileNotFound at the root (root
// set), an empty root, which is no error. An enumeration that breaks off
// with another code than kErrorNoMoreFiles keeps what it gave and says so.
ListResult ListOfEnumeration(std::unique_ptr<platform::DirEnum> e, platform::FindData first, bool root,
                             bool keepNodes);
