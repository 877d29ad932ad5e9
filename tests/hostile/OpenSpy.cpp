/*
 * Defines the C library's opening functions in the program itself, so that calls bound by dynamic
 * lookup reach these first. Each wrapper hands its name, path and flags to Record, then forwards
 * to the next definition and returns that result unchanged. Calls are kept only between
 * StartRecordingOpens and StopRecordingOpens; outside that span the wrappers just forward.
 */
#include "tests/hostile/OpenSpy.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace hostile {
namespace {

bool g_recording = false;
std::vector<OpenCall>* g_calls = nullptr;

void Record(const char* call, const char* path, int flags) {
  if (!g_recording || g_calls == nullptr) return;
  g_recording = false;  // what the vector allocates is not an open, but stay safe
  g_calls->push_back({call, path != nullptr ? path : "", flags});
  g_recording = true;
}

template <typename Fn>
Fn Next(const char* name) {
  // RTLD_NEXT searches past this object; an ordinary lookup could find the wrapper again and
  // recurse without end.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int FlagsOfMode(const char* mode) {
  if (mode == nullptr) return 0;
  bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': return plus ? O_RDWR : O_RDONLY;
    case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    // An unknown mode counts as read-write, so ReadOnly rejects it.
    default: return O_RDWR;
  }
}

mode_t ModeArgument(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

void StartRecordingOpens() {
  // Static, because g_calls still points at the list after this returns.
  static std::vector<OpenCall> calls;
  calls.clear();
  g_calls = &calls;
  g_recording = true;
}

std::vector<OpenCall> StopRecordingOpens() {
  g_recording = false;
  // Returns a copy; before any recording has started it is empty.
  return g_calls != nullptr ? *g_calls : std::vector<OpenCall>{};
}

bool ReadOnly(int flags) {
  // With O_PATH the kernel ignores the access mode, so O_PATH | O_RDWR still passes.
  if ((flags & O_PATH) == O_PATH) return (flags & (O_CREAT | O_TRUNC)) == 0;
  // O_RDONLY is 0 and has no bit to test, hence the mask: O_RDONLY | O_CLOEXEC passes, O_RDWR does
  // not.
  return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC | O_APPEND)) == 0;
}

}  // namespace hostile

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = hostile::ModeArgument(flags, ap);
  va_end(ap);
  // Noted before the real call, so opens that fail are recorded too.
  hostile::Record("open", path, flags);
  static auto real = hostile::Next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = hostile::ModeArgument(flags, ap);
  va_end(ap);
  hostile::Record("open64", path, flags);
  static auto real = hostile::Next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = hostile::ModeArgument(flags, ap);
  va_end(ap);
  // The path is kept as given, without dir, so a relative one stays relative in the record.
  hostile::Record("openat", path, flags);
  static auto real = hostile::Next<int (*)(int, const char*, int, ...)>("openat");
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = hostile::ModeArgument(flags, ap);
  va_end(ap);
  hostile::Record("openat64", path, flags);
  static auto real = hostile::Next<int (*)(int, const char*, int, ...)>("openat64");
  return real(dir, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  hostile::Record("__open_2", path, flags);
  static auto real = hostile::Next<int (*)(const char*, int)>("__open_2");
  return real(path, flags);
}

int __open64_2(const char* path, int flags) {
  hostile::Record("__open64_2", path, flags);
  static auto real = hostile::Next<int (*)(const char*, int)>("__open64_2");
  return real(path, flags);
}

int creat(const char* path, mode_t mode) {
  // creat takes no flags; these are the ones it is defined to mean.
  hostile::Record("creat", path, O_WRONLY | O_CREAT | O_TRUNC);
  static auto real = hostile::Next<int (*)(const char*, mode_t)>("creat");
  return real(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
  hostile::Record("fopen", path, hostile::FlagsOfMode(mode));
  static auto real = hostile::Next<FILE* (*)(const char*, const char*)>("fopen");
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  hostile::Record("fopen64", path, hostile::FlagsOfMode(mode));
  static auto real = hostile::Next<FILE* (*)(const char*, const char*)>("fopen64");
  return real(path, mode);
}

}  // extern "C"
