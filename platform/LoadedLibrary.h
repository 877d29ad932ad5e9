// The calls of a system library loaded when first needed rather than linked:
// the library is found by its soname as the loader finds a linked one
// (dlopen), each call by its name (dlsym), and the library stays loaded for
// the rest of the run. Used for libraries most runs never need, which made
// every start slower when linked (libsystemd, the container libraries).
//
// A library's calls are listed once, as an X-macro over their names:
//
//   #define QM_EWF_CALLS(X) X(libewf_handle_open) X(libewf_handle_close)
//   QM_LOADED_LIBRARY(EwfCalls, Ewf, "libewf.so.2", QM_EWF_CALLS)
//
// defines struct EwfCalls (a pointer of each call's own type, named as the
// call; loaded; why it did not load) and const EwfCalls& Ewf(), which loads
// on its first call.
#pragma once

#include <initializer_list>
#include <string>

namespace platform {

struct LibraryCall {
  const char* name;
  void** slot;  // the call's pointer, filled in
};

// Loads soname and finds each call into its slot; false with the reason in
// *why (the loader's text, or the call the library lacks).
bool LoadLibraryCalls(const char* soname, std::initializer_list<LibraryCall> calls, std::string* why);

}  // namespace platform

#define QM_LOADED_LIBRARY_FIELD(f) decltype(&::f) f = nullptr;
#define QM_LOADED_LIBRARY_SLOT(f) ::platform::LibraryCall{#f, reinterpret_cast<void**>(&loading.f)},
#define QM_LOADED_LIBRARY(Type, accessor, soname, CALLS)                                              \
  struct Type {                                                                                     \
    CALLS(QM_LOADED_LIBRARY_FIELD)                                                                  \
    bool loaded = false;                                                                            \
    std::string why; /* why the library did not load */                                             \
  };                                                                                                \
  const Type& accessor() {                                                                          \
    static const Type calls = [] {                                                                  \
      Type loading;                                                                                 \
      loading.loaded = ::platform::LoadLibraryCalls(soname, {CALLS(QM_LOADED_LIBRARY_SLOT)}, &loading.why); \
      return loading;                                                                               \
    }();                                                                                            \
    return calls;                                                                                   \
  }
