// quillmoor: the two-panel disk browser. The command line, --help, --version
// and the text mode run here; the window and its screenshot run in
// quillmoor-window, which lies next to this program in the build folder and
// in QUILLMOOR_WINDOW_DIR (relative to this program's folder) once installed.
//
// The window is a program of its own so that a listing never loads the
// toolkit: linking Qt Widgets costs every start of a process about 12 ms of
// dynamic linking, more than the whole listing of a directory of 20,000 files.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "manager/Entry.h"

namespace {

constexpr const char* kWindowProgram = "quillmoor-window";

// Replaces this process by the window program, with the same arguments;
// returns only when that fails.
int ExecWindow(const Options&, char** argv) {
  // Only a window program found from this program's own place is run: never
  // one found through the current directory or PATH.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string exe = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) {
    Fail("cannot find the window program: the path of this program is unknown");
    return kExitUsage;
  }
  const std::string folder = exe.substr(0, slash + 1);
  // Beside this program (the build folder, a copied pair), then the
  // installed place.
  const std::string beside = folder + kWindowProgram;
  const std::string installed = folder + QUILLMOOR_WINDOW_DIR "/" + kWindowProgram;
  std::string path = beside;
  ::execv(path.c_str(), argv);
  if (errno == ENOENT) {
    path = installed;
    ::execv(path.c_str(), argv);
  }
  const int error = errno;
  if (error == ENOENT)
    Fail("cannot find the window program: neither " + beside + " nor " + installed + " exists");
  else
    Fail("cannot start the window program " + path + ": " + std::strerror(error));
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) { return RunCommandLine(argc, argv, &ExecWindow); }
