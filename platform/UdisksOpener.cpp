#include "platform/UdisksOpener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/LoadedLibrary.h"

namespace platform {
namespace {

// libsystemd is loaded when the first device is asked for, not at the
// program's start: with the libraries it brings (libgcrypt, the
// compressors) it was the larger part of every start, and most runs never
// ask udisks2 for anything. It is the system's own library, found by its
// name as the loader finds a linked one.
#define QM_SD_BUS_CALLS(X)                                                                          \
  X(sd_bus_open_system) X(sd_bus_set_allow_interactive_authorization) X(sd_bus_set_method_call_timeout) \
  X(sd_bus_flush_close_unref) X(sd_bus_call_method) X(sd_bus_message_enter_container)                 \
  X(sd_bus_message_read) X(sd_bus_message_unref) X(sd_bus_error_free) X(sd_bus_error_is_set)
QM_LOADED_LIBRARY(SdBus, Bus, "libsystemd.so.0", QM_SD_BUS_CALLS)

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.UDisks2.Manager";
constexpr const char* kBlockInterface = "org.freedesktop.UDisks2.Block";

// Frees an sd-bus error and a reply when they go out of scope.
struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~Call() {
    Bus().sd_bus_error_free(&error);
    Bus().sd_bus_message_unref(reply);
  }
  std::string Detail(int rc) const {
    if (Bus().sd_bus_error_is_set(&error))
      return std::string(error.name) + (error.message != nullptr ? std::string(": ") + error.message : "");
    return std::strerror(-rc);
  }
};

bool HasPrefix(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// What an error of the bus or of udisks2 means for the open.
OpenFailure::Udisks OutcomeOf(const sd_bus_error& e) {
  if (!Bus().sd_bus_error_is_set(&e)) return OpenFailure::Udisks::kFailed;
  const char* name = e.name;
  if (std::strcmp(name, "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed") == 0)
    return OpenFailure::Udisks::kDismissed;
  // NotAuthorized, NotAuthorizedCanObtain (no agent could ask).
  if (HasPrefix(name, "org.freedesktop.UDisks2.Error.NotAuthorized")) return OpenFailure::Udisks::kRefused;
  if (std::strcmp(name, SD_BUS_ERROR_SERVICE_UNKNOWN) == 0 || std::strcmp(name, SD_BUS_ERROR_NAME_HAS_NO_OWNER) == 0 ||
      std::strcmp(name, SD_BUS_ERROR_UNKNOWN_OBJECT) == 0 || std::strcmp(name, SD_BUS_ERROR_UNKNOWN_METHOD) == 0)
    return OpenFailure::Udisks::kUnavailable;
  return OpenFailure::Udisks::kFailed;
}

}  // namespace

UdisksOpener::~UdisksOpener() {
  for (auto& [dev, fd] : granted_) ::close(fd);
  if (bus_ != nullptr) Bus().sd_bus_flush_close_unref(bus_);
}

bool UdisksOpener::Connect(Result* r) {
  if (bus_ != nullptr) return true;
  if (!unavailable_ && !Bus().loaded) {
    unavailable_ = true;
    unavailableDetail_ = Bus().why;
  }
  if (!unavailable_) {
    sd_bus* bus = nullptr;
    // The system bus, or the one DBUS_SYSTEM_BUS_ADDRESS names.
    int rc = Bus().sd_bus_open_system(&bus);
    if (rc >= 0) {
      // The password prompt is the point of asking: calls may wait for it.
      Bus().sd_bus_set_allow_interactive_authorization(bus, 1);
      Bus().sd_bus_set_method_call_timeout(bus, kAnswerMicroseconds);
      bus_ = bus;
      return true;
    }
    unavailable_ = true;
    unavailableDetail_ = std::string("system bus: ") + std::strerror(-rc);
  }
  r->outcome = OpenFailure::Udisks::kUnavailable;
  r->detail = unavailableDetail_;
  return false;
}

UdisksOpener::Result UdisksOpener::Open(const std::string& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  Result r;
  struct stat want {};
  if (::stat(node.c_str(), &want) != 0 || !S_ISBLK(want.st_mode)) {
    r.outcome = OpenFailure::Udisks::kFailed;
    r.detail = node + " is no block device";
    return r;
  }
  if (auto it = granted_.find(want.st_rdev); it != granted_.end()) {
    r.fd = ::fcntl(it->second, F_DUPFD_CLOEXEC, 3);
    if (r.fd >= 0) return r;
  }
  if (refused_) {
    r.outcome = OpenFailure::Udisks::kEarlierNo;
    return r;
  }
  if (!Connect(&r)) return r;

  auto fail = [&](const Call& call, int rc) {
    r.outcome = OutcomeOf(call.error);
    r.detail = call.Detail(rc);
    if (r.outcome == OpenFailure::Udisks::kRefused || r.outcome == OpenFailure::Udisks::kDismissed) refused_ = true;
    if (r.outcome == OpenFailure::Udisks::kUnavailable) {
      unavailable_ = true;
      unavailableDetail_ = r.detail;
      Bus().sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
    return r;
  };

  // The device's object: ResolveDevice({"path": node}) -> ao.
  std::string object;
  {
    Call call;
    int rc = Bus().sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, "ResolveDevice", &call.error,
                                &call.reply, "a{sv}a{sv}", 1, "path", "s", node.c_str(), 0);
    if (rc < 0) return fail(call, rc);
    rc = Bus().sd_bus_message_enter_container(call.reply, 'a', "o");
    const char* path = nullptr;
    if (rc >= 0 && Bus().sd_bus_message_read(call.reply, "o", &path) > 0 && path != nullptr) object = path;
    if (object.empty()) {
      r.outcome = OpenFailure::Udisks::kFailed;
      r.detail = "udisks2 does not know " + node;
      return r;
    }
  }

  // OpenDevice("r", {"flags": O_CLOEXEC}) -> h.
  Call call;
  int rc = Bus().sd_bus_call_method(bus_, kService, object.c_str(), kBlockInterface, "OpenDevice", &call.error, &call.reply,
                              "sa{sv}", "r", 1, "flags", "i", static_cast<std::int32_t>(O_CLOEXEC));
  if (rc < 0) return fail(call, rc);
  int passed = -1;
  rc = Bus().sd_bus_message_read(call.reply, "h", &passed);
  if (rc <= 0 || passed < 0) {
    r.outcome = OpenFailure::Udisks::kFailed;
    r.detail = "udisks2 answered without a descriptor";
    return r;
  }
  // The reply owns the descriptor it carried: a copy of our own.
  int fd = ::fcntl(passed, F_DUPFD_CLOEXEC, 3);
  struct stat got {};
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (fd < 0 || ::fstat(fd, &got) != 0 || !S_ISBLK(got.st_mode) || got.st_rdev != want.st_rdev || flags < 0 ||
      (flags & O_ACCMODE) != O_RDONLY) {
    if (fd >= 0) ::close(fd);
    r.outcome = OpenFailure::Udisks::kFailed;
    r.detail = "udisks2 handed over a descriptor that is not " + node + " read-only";
    return r;
  }
  // Kept for the rest of the run: the device opens again without asking.
  int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (kept >= 0) granted_[want.st_rdev] = kept;
  r.fd = fd;
  return r;
}

}  // namespace platform
