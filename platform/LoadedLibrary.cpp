#include "platform/LoadedLibrary.h"

#include <dlfcn.h>

namespace platform {

bool LoadLibraryCalls(const char* soname, std::initializer_list<LibraryCall> calls, std::string* why) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = ::dlerror();
    *why = text != nullptr ? text : std::string(soname) + " does not load";
    return false;
  }
  for (const LibraryCall& call : calls) {  // bound: the calls listed
    *call.slot = ::dlsym(library, call.name);
    if (*call.slot == nullptr) {
      *why = std::string(soname) + " lacks " + call.name;
      return false;
    }
  }
  return true;  // kept loaded for the rest of the run
}

}  // namespace platform
