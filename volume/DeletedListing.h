// The listing with deleted entries of a reader whose library keeps them out
// of its directories (NTFS: MFT records no longer in use that name the folder
// as their parent), and of the system's drives that tell them alike.
#pragma once

#include <functional>
#include <vector>

#include "platform/Platform.h"
#include "volume/VolumeReader.h"

// The live listing (live(), called only for a folder that is not deleted
// itself) and then the deleted entries found, each with its Recovery state;
// inside a deleted folder, which has no live listing, "." and ".." first. A
// live listing that fails is the answer as it stands.
ListResult LiveThenDeleted(bool insideDeleted, const std::vector<platform::DeletedFind>& found,
                           const std::function<ListResult()>& live);
