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
// inside a deleted folder, which has no live listing, "." and ".." first;
// each deleted entry under a name of its own (SuffixClashingDeleted, names
// matched exactly). A live listing that fails is the answer as it stands.
ListResult LiveThenDeleted(bool insideDeleted, const std::vector<platform::DeletedFind>& found,
                           const std::function<ListResult()>& live);

// How a reader's lookup tells names apart: byte for byte, or with ASCII
// letters folded (FAT).
enum class NameMatch { kExact, kAsciiFold };

// Makes every deleted entry of head reachable by the name it is listed with:
// a deleted entry whose name the reader's lookup would take for an earlier
// entry's (a live file beside a deleted one of the same name, two deleted
// entries that both show as "_AT1.TXT") is listed as the first free variant
// with "~2", "~3", ... before its extension ("report~2.txt"), as a copy names
// a clash, and keeps its own name in RealName. Live entries, "." and ".."
// keep their names. Bound: the list's entries, each variant tried once.
void SuffixClashingDeleted(FileItem* head, NameMatch match);
