// udisks2 without a desktop, for tests that run as root: a private system
// bus (dbus-daemon with a configuration and a socket of its own), polkit
// played by python3-dbusmock's polkitd template (SetAllowed decides its
// answers), and the real udisksd in a private mount namespace whose /run is a
// tmpfs holding a udev database entry for one loop device only: udisksd
// ignores devices that udev has not set up, so it sees that device alone.
//
// Everything is started by Start and stopped (killed by the ids it started,
// the loop device detached, the folder removed) when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace udisksfix {

class PrivateUdisks {
 public:
  PrivateUdisks() = default;
  ~PrivateUdisks();
  PrivateUdisks(const PrivateUdisks&) = delete;
  PrivateUdisks& operator=(const PrivateUdisks&) = delete;

  // Attaches image read-only to a free loop device and starts the bus, the
  // polkit mock and udisksd for it. False with the reason in *why when
  // something here refuses (no root, no loop device, no namespace, a tool
  // missing): the caller skips.
  bool Start(const std::string& image, std::string* why);

  // The actions polkit allows from now on (none at start).
  bool Allow(const std::vector<std::string>& actions);
  // Both actions by which udisks2 opens a device.
  bool AllowOpen() {
    return Allow({"org.freedesktop.udisks2.open-device", "org.freedesktop.udisks2.open-device-system"});
  }

  // udisksd or the polkit mock paused (SIGSTOP: it owns its name and
  // answers nothing, as a hung service) or going on (SIGCONT).
  enum class Service { kUdisks, kPolkit };
  bool Pause(Service service, bool paused);
  // A method of the polkit mock's own interface (org.freedesktop.DBus.Mock),
  // its arguments as dbus-send takes them: {"SimulateHang", "boolean:true"}
  // withholds every answer of CheckAuthorization while polkit answers all
  // else, as a password prompt does; "ReleaseHangingCalls" gives them.
  bool MockPolkit(const std::vector<std::string>& methodAndArguments);

  // "DBUS_SYSTEM_BUS_ADDRESS=unix:path=..." for the programs under test.
  std::string BusVariable() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address_; }
  const std::string& Loop() const { return loop_; }  // "/dev/loop3"
  std::string LoopName() const;                      // "loop3"
  // A folder that user 65534 may enter and read.
  const std::string& Folder() const { return dir_; }
  // What the services said, for messages.
  std::string Log() const;

 private:
  pid_t Launch(const std::vector<std::string>& argv, const std::string& log);
  bool WaitForName(const std::string& name, pid_t* owner, std::string* why);
  void Stop(pid_t* pid);

  std::string dir_;
  std::string address_;
  std::string loop_;
  pid_t bus_ = -1;
  pid_t polkit_ = -1;
  pid_t udisks_ = -1;
};

}  // namespace udisksfix
