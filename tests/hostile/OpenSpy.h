// Every file the process opens while a recording runs, with the flags asked
// for: open, open64, openat, openat64, their fortified forms, creat, fopen
// and fopen64 are wrapped here, so that the opens made by the libraries under
// the backends (libblkid, libntfs-3g) are seen as well as our own.
#pragma once

#include <string>
#include <vector>

namespace hostile {

struct OpenCall {
  std::string call;
  std::string path;
  int flags = 0;  // open flags; for fopen those its mode string stands for
};

// Starts a recording (dropping what an earlier one saw).
void StartRecordingOpens();
// Ends it and hands back what it saw, in order.
std::vector<OpenCall> StopRecordingOpens();

// True when the flags ask for no write of any kind: read-only access (or
// O_PATH) and none of O_CREAT, O_TRUNC, O_APPEND.
bool ReadOnly(int flags);

}  // namespace hostile
