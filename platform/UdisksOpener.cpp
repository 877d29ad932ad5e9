#include "platform/UdisksOpener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
  X(sd_bus_message_read) X(sd_bus_message_unref) X(sd_bus_error_free) X(sd_bus_error_is_set)          \
  X(sd_bus_call_method_async) X(sd_bus_process) X(sd_bus_wait) X(sd_bus_slot_unref)                   \
  X(sd_bus_message_ref) X(sd_bus_message_get_error) X(sd_bus_error_copy) X(sd_bus_error_has_name)
QM_LOADED_LIBRARY(SdBus, Bus, "libsystemd.so.0", QM_SD_BUS_CALLS)

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.UDisks2.Manager";
constexpr const char* kBlockInterface = "org.freedesktop.UDisks2.Block";
constexpr const char* kPolkitService = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

using Clock = std::chrono::steady_clock;

// Frees an sd-bus error and a reply when they go out of scope.
struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~Call() {
    Bus().sd_bus_error_free(&error);
    Bus().sd_bus_message_unref(reply);
  }
};

// A question given up for want of an answer: the local timeout, or the
// service gone from the bus before it answered.
bool Unanswered(const sd_bus_error& e, int rc) {
  return rc == -ETIMEDOUT || Bus().sd_bus_error_has_name(&e, SD_BUS_ERROR_NO_REPLY) > 0 ||
         Bus().sd_bus_error_has_name(&e, SD_BUS_ERROR_TIMEOUT) > 0;
}

std::string Seconds(std::uint64_t microseconds) {
  const std::uint64_t s = (microseconds + 999999) / 1000000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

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

// What a failed question (its error, else rc) tells of the open: a question
// left unanswered means who is stopped or hung, given the bound it had.
std::pair<OpenFailure::Udisks, std::string> Judge(const sd_bus_error& error, int rc, const char* who,
                                                  std::uint64_t bound) {
  if (Unanswered(error, rc))
    return {OpenFailure::Udisks::kNoAnswer, std::string(who) + " did not answer within " + Seconds(bound)};
  if (!Bus().sd_bus_error_is_set(&error)) return {OutcomeOf(error), std::strerror(-rc)};
  std::string detail = std::string(error.name) + (error.message != nullptr ? std::string(": ") + error.message : "");
  return {OutcomeOf(error), std::move(detail)};
}

}  // namespace

// An asynchronous call's reply, kept by its callback.
struct UdisksOpener::Pending {
  sd_bus_slot* slot = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool done = false;
  Clock::time_point sent;
  ~Pending() { Drop(); }
  // Forgets the call: a late reply is dropped by the bus, and with it any
  // descriptor it carries.
  void Drop() {
    if (slot != nullptr) Bus().sd_bus_slot_unref(slot);
    slot = nullptr;
    Bus().sd_bus_message_unref(reply);
    reply = nullptr;
    Bus().sd_bus_error_free(&error);
    done = false;
  }
  bool Waiting() const { return slot != nullptr && !done; }
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* p = static_cast<Pending*>(userdata);
    p->done = true;
    p->reply = Bus().sd_bus_message_ref(m);
    if (const sd_bus_error* e = Bus().sd_bus_message_get_error(m)) Bus().sd_bus_error_copy(&p->error, e);
    return 1;
  }
};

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
      // The password prompt is the point of asking: the open may wait for
      // it (OpenObject sets each call's own timeout).
      Bus().sd_bus_set_allow_interactive_authorization(bus, 1);
      Bus().sd_bus_set_method_call_timeout(bus, bounds_.answerMicroseconds);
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

void UdisksOpener::Failed(OpenFailure::Udisks outcome, const std::string& detail, Result* r) {
  r->outcome = outcome;
  r->detail = detail;
  switch (outcome) {
    case OpenFailure::Udisks::kRefused:
    case OpenFailure::Udisks::kDismissed: refused_ = true; break;
    case OpenFailure::Udisks::kNoAnswer:
      silent_ = true;
      silentDetail_ = detail;
      break;
    case OpenFailure::Udisks::kUnavailable:
      unavailable_ = true;
      unavailableDetail_ = detail;
      Bus().sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
      break;
    default: break;
  }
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
  if (silent_) {
    r.outcome = OpenFailure::Udisks::kNoAnswer;
    r.detail = silentDetail_;
    return r;
  }
  if (!Connect(&r)) return r;

  // The device's object: ResolveDevice({"path": node}) -> ao, answered by
  // udisksd alone.
  std::string object;
  {
    Bus().sd_bus_set_method_call_timeout(bus_, bounds_.answerMicroseconds);
    Call call;
    int rc = Bus().sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, "ResolveDevice", &call.error,
                                      &call.reply, "a{sv}a{sv}", 1, "path", "s", node.c_str(), 0);
    if (rc < 0) {
      auto [outcome, detail] = Judge(call.error, rc, "udisks2", bounds_.answerMicroseconds);
      Failed(outcome, detail, &r);
      return r;
    }
    rc = Bus().sd_bus_message_enter_container(call.reply, 'a', "o");
    const char* path = nullptr;
    if (rc >= 0 && Bus().sd_bus_message_read(call.reply, "o", &path) > 0 && path != nullptr) object = path;
    if (object.empty()) {
      r.outcome = OpenFailure::Udisks::kFailed;
      r.detail = "udisks2 does not know " + node;
      return r;
    }
  }

  int passed = -1;
  Pending open;
  if (!OpenObject(object, &open, &passed, &r)) return r;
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

bool UdisksOpener::OpenObject(const std::string& object, Pending* open, int* passed, Result* r) {
  // OpenDevice("r", {"flags": O_CLOEXEC}) -> h, which may wait for a person
  // at polkit's prompt.
  const sd_bus_error none = SD_BUS_ERROR_NULL;
  Bus().sd_bus_set_method_call_timeout(bus_, bounds_.promptMicroseconds);
  open->sent = Clock::now();
  int rc = Bus().sd_bus_call_method_async(bus_, &open->slot, kService, object.c_str(), kBlockInterface, "OpenDevice",
                                          &Pending::OnReply, open, "sa{sv}", "r", 1, "flags", "i",
                                          static_cast<std::int32_t>(O_CLOEXEC));
  auto fail = [&](const sd_bus_error& error, int code, const char* who, std::uint64_t bound) {
    auto [outcome, detail] = Judge(error, code, who, bound);
    Failed(outcome, detail, r);
    return false;
  };
  if (rc < 0) {
    open->slot = nullptr;
    return fail(none, rc, "udisks2", bounds_.answerMicroseconds);
  }
  // While it waits, a property of each service every third of the answer
  // bound, each to be answered within two thirds of it: a service stalled
  // since just after its last answer is found out within the answer bound.
  struct Watched {
    const char* who;
    const char* service;
    const char* path;
    const char* interface;
    const char* property;
    Pending asked;
  } watched[] = {
      {"udisks2", kService, kManagerPath, kManagerInterface, "Version", {}},
      {"polkit", kPolkitService, kPolkitPath, kPolkitInterface, "BackendName", {}},
  };
  const auto every = std::chrono::microseconds(std::max<std::uint64_t>(bounds_.answerMicroseconds / 3, 1000));
  const std::uint64_t within =
      std::max<std::uint64_t>(bounds_.answerMicroseconds - bounds_.answerMicroseconds / 3, 1000);
  auto next = Clock::now();
  // Bound: the open's own timeout (promptMicroseconds), after which the bus
  // answers it with NoReply; every pass processes a message or waits.
  while (!open->done) {
    for (Watched& w : watched) {
      if (!w.asked.done) continue;
      // An error that came from the service is an answer all the same; only
      // silence counts.
      if (Unanswered(w.asked.error, 0)) return fail(w.asked.error, 0, w.who, bounds_.answerMicroseconds);
      w.asked.Drop();
    }
    const auto now = Clock::now();
    if (now >= next) {
      Bus().sd_bus_set_method_call_timeout(bus_, within);
      for (Watched& w : watched) {
        if (w.asked.Waiting()) continue;
        w.asked.Drop();
        if (Bus().sd_bus_call_method_async(bus_, &w.asked.slot, w.service, w.path, kProperties, "Get",
                                           &Pending::OnReply, &w.asked, "ss", w.interface, w.property) < 0)
          w.asked.slot = nullptr;  // not asked this time
      }
      next = now + every;
    }
    rc = Bus().sd_bus_process(bus_, nullptr);
    if (rc < 0) return fail(none, rc, "udisks2", bounds_.answerMicroseconds);
    if (rc > 0) continue;  // more may be waiting
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
    rc = Bus().sd_bus_wait(bus_, left > 0 ? static_cast<std::uint64_t>(left) : 0);
    if (rc < 0 && rc != -EINTR) return fail(none, rc, "udisks2", bounds_.answerMicroseconds);
  }
  if (Bus().sd_bus_error_is_set(&open->error)) {
    auto [outcome, detail] = Judge(open->error, 0, "udisks2", bounds_.promptMicroseconds);
    if (outcome == OpenFailure::Udisks::kNoAnswer) {
      // Both services answered all along: no one answered the prompt, or
      // udisksd left the bus without an answer.
      const bool timedOut = Clock::now() - open->sent >= std::chrono::microseconds(bounds_.promptMicroseconds);
      detail = timedOut ? detail + " (no one answered the password prompt)" : "udisks2 ended without answering";
    }
    Failed(outcome, detail, r);
    return false;
  }
  if (Bus().sd_bus_message_read(open->reply, "h", passed) <= 0 || *passed < 0) {
    r->outcome = OpenFailure::Udisks::kFailed;
    r->detail = "udisks2 answered without a descriptor";
    return false;
  }
  return true;
}

int OpenNodeReadOnly(const std::string& node, UdisksOpener* udisks, OpenFailure* failure, bool nonBlocking) {
  failure->code = kErrorSuccess;
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
  if (fd >= 0) return fd;
  const int err = errno;
  failure->code = CodeFromErrno(err);
  failure->udisks = OpenFailure::Udisks::kNotAsked;
  failure->detail.clear();
  // Only a missing right is asked of udisks2; a node that is gone or empty
  // would not open there either.
  if ((err == EACCES || err == EPERM) && udisks != nullptr) {
    UdisksOpener::Result r = udisks->Open(node);
    if (r.fd >= 0) return r.fd;
    failure->udisks = r.outcome;
    failure->detail = r.detail;
  }
  return -1;
}

}  // namespace platform
