// Block devices opened read-only through udisks2, for a user who may not
// open their nodes (root's and the disk group's on Debian).
//
// udisks2 runs as root on the system bus and hands out a file descriptor of
// a block device when polkit allows the caller the action
// org.freedesktop.udisks2.open-device (open-device-system for the machine's
// fixed disks); on a desktop polkit's agent asks for the password once and
// keeps the answer for a few minutes. The descriptor is all the program gets:
// every read goes through it, never through the node again. A grant is of
// the whole device: every file on it can be read, whatever its permissions.
//
// Spoken over libsystemd's sd-bus, not Qt: the command line (--list) never
// loads the toolkit, and this is the layer below it.
//
// How long an open may take: udisksd and polkitd answer anything at once
// unless they are stopped or hung, so every question but the open itself is
// given up after Bounds::answer. The open waits longer, up to Bounds::prompt,
// because polkit may be showing its password prompt; while it waits, both
// services are asked a property every third of the answer bound, and the
// open is given up as soon as one of them leaves such a question unanswered
// for two thirds of it: a stopped or hung udisksd or polkitd ends the open
// within Bounds::answer of its stall, a person at the prompt does not.
//
// Per run: the bus is connected once; a device granted once keeps a copy of
// its descriptor, so that opening it again asks no one; after the first
// refusal or dismissed prompt nothing more is asked (the later opens fail at
// once with kEarlierNo), nor after finding no bus or no udisks2, nor after
// udisks2 or polkit did not answer (kNoAnswer again, at once).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/Platform.h"

struct sd_bus;

namespace platform {

class UdisksOpener {
 public:
  struct Bounds {
    // Any answer of udisksd or polkitd but the open's own.
    std::uint64_t answerMicroseconds = std::uint64_t{30} * 1000 * 1000;
    // The open, while both keep answering: a password typed at polkit's prompt.
    std::uint64_t promptMicroseconds = std::uint64_t{5} * 60 * 1000 * 1000;
  };

  UdisksOpener() = default;
  explicit UdisksOpener(Bounds bounds) : bounds_(bounds) {}
  ~UdisksOpener();
  UdisksOpener(const UdisksOpener&) = delete;
  UdisksOpener& operator=(const UdisksOpener&) = delete;

  struct Result {
    int fd = -1;  // read-only, close-on-exec, owned by the caller; -1 on failure
    OpenFailure::Udisks outcome = OpenFailure::Udisks::kNotAsked;  // on failure
    std::string detail;  // udisks2's error name and message, or what was wrong
  };
  // Opens the block device node (its path in /dev) for reading:
  // Manager.ResolveDevice for its object, then Block.OpenDevice("r",
  // {flags: O_CLOEXEC}) with interactive authorisation allowed. Never O_EXCL,
  // which mounted devices refuse. The descriptor is checked to be read-only
  // and of the same device as the node.
  Result Open(const std::string& node);

 private:
  struct Pending;  // an asynchronous call and its reply
  bool Connect(Result* r);
  // Block.OpenDevice on object, waiting as the header says: the descriptor
  // its reply (kept in *open) carries, or false with *r filled.
  bool OpenObject(const std::string& object, Pending* open, int* passed, Result* r);
  // *r for a failed question, and what the rest of the run keeps of it.
  void Failed(OpenFailure::Udisks outcome, const std::string& detail, Result* r);

  Bounds bounds_;
  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  bool unavailable_ = false;
  bool refused_ = false;
  bool silent_ = false;  // udisks2 or polkit did not answer in time
  std::string unavailableDetail_;
  std::string silentDetail_;
  std::map<dev_t, int> granted_;  // device number -> the kept descriptor
};

// Opens the block device node read-only (O_RDONLY | O_CLOEXEC, O_NONBLOCK
// too when nonBlocking: a name that leads to a FIFO must not wait): directly,
// else, for want of the right (EACCES, EPERM), through udisks when it is not
// null. The descriptor, with *failure's code 0 when it was opened directly
// and the direct open's code (kErrorAccessDenied) when udisks2 handed it
// over; or -1 with *failure's code, udisks2 outcome and detail filled. Its
// device and node are left to the caller.
int OpenNodeReadOnly(const std::string& node, UdisksOpener* udisks, OpenFailure* failure, bool nonBlocking = false);

}  // namespace platform
