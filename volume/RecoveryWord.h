// How well the bytes of a deleted file can be taken back: the words the
// listings and messages use for each state of volume/FileItem.h.
#pragma once

#include <cstdint>

#include "volume/FileItem.h"

// "live", "exact", "guess" or "overwritten".
inline const char* RecoveryWord(Recovery r) {
  switch (r) {
    case Recovery::kLive: return "live";
    case Recovery::kExact: return "exact";
    case Recovery::kGuess: return "guess";
    case Recovery::kOverwritten: return "overwritten";
  }
  return "overwritten";
}
