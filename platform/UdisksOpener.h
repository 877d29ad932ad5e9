// Block devices opened read-only through udisks2, for a user who may not
// open their nodes (root's and the disk group's on Debian).
//
// udisks2 runs as root on the system bus and hands out a file descriptor of
// a block device when polkit allows the caller the action
// org.freedesktop.udisks2.open-device (open-device-system for the machine's
// fixed disks); on a desktop polkit's agent asks for the password once and
// keeps the answer for a few minutes. The descriptor is all the program gets:
// every read goes through it, never through the node again.
//
// Spoken over libsystemd's sd-bus, not Qt: the command line (--list) never
// loads the toolkit, and this is the layer below it.
//
// Per run: the bus is connected once; a device granted once keeps a copy of
// its descriptor, so that opening it again asks no one; after the first
// refusal or dismissed prompt nothing more is asked (the later opens fail at
// once with kEarlierNo), nor after finding no bus or no udisks2.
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
  // The time one open may take: a password typed at polkit's prompt.
  static constexpr std::uint64_t kAnswerMicroseconds = std::uint64_t{5} * 60 * 1000 * 1000;

  UdisksOpener() = default;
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
  bool Connect(Result* r);

  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  bool unavailable_ = false;
  bool refused_ = false;
  std::string unavailableDetail_;
  std::map<dev_t, int> granted_;  // device number -> the kept descriptor
};

}  // namespace platform
