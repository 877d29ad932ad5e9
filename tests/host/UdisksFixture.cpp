/*
 * Starts three services one after another, each a child process logging to a file in a temporary
 * folder, and goes on to the next only when the last one's name is on the private bus. Start
 * stores every folder, device and process id in a member as soon as it has it, and the destructor
 * releases whatever is set, so a Start that fails halfway needs no cleanup of its own. Allow,
 * MockPolkit and Pause act on the running services and therefore come after a successful Start.
 */
#include "tests/host/UdisksFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/Child.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace udisksfix {
namespace {

constexpr const char* kUdisksd = "/usr/libexec/udisks2/udisksd";
constexpr const char* kPython = "/usr/bin/python3";  // the system's, which has python3-dbusmock
constexpr int kStartSeconds = 30;                    // each service, to be up on a busy machine

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// A file that does not exist gives an empty string, so Log also works before every service has
// started.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// False once the child has ended; it is then reaped and its id forgotten,
// so that no later signal can reach another process under a reused id.
bool Alive(pid_t* pid) {
  if (*pid <= 0) return false;
  // With WNOHANG, 0 means that the child has not ended. A child stopped by SIGSTOP counts as alive
  // too, since WUNTRACED is not given; Pause needs that to wake it again.
  if (::waitpid(*pid, nullptr, WNOHANG) == 0) return true;
  *pid = -1;
  return false;
}

}  // namespace

// "/dev/loop3" has its last slash at 4, so the name starts at 5. While loop_ is empty, rfind gives
// npos, npos + 1 wraps to 0, and the result is empty.
std::string PrivateUdisks::LoopName() const { return loop_.substr(loop_.rfind('/') + 1); }

std::string PrivateUdisks::Log() const {
  std::string text;
  for (const char* name : {"bus.log", "polkit.log", "udisks.log"})
    text += std::string("--- ") + name + "\n" + ReadText(dir_ + "/" + name);
  return text;
}

// All strings and pointer arrays are built before the fork, so the child only makes plain system
// calls until execve. argv[0] must be a full path, as execve does not search PATH. A failed fork
// returns -1, which Alive reports as ended.
pid_t PrivateUdisks::Launch(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<std::string> env;
  // An inherited bus address is dropped, so the service finds only the private one added below.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env.emplace_back(*e);
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
  std::vector<char*> argp, envp;
  // The pointers lead into argv and env, which must stay unchanged until execve has run.
  for (const std::string& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string logPath = dir_ + "/" + log;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The descriptors opened here close at execve, while their dup2 copies on 0, 1 and 2 stay
    // open. If execve fails, the child exits with 127 and WaitForName sees that it has ended.
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

bool PrivateUdisks::WaitForName(const std::string& name, pid_t* owner, std::string* why) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  while (std::chrono::steady_clock::now() < until) {  // bound: the start time
    // Checked in every round, so a service that dies at startup is reported with its log at once
    // and not after the whole wait.
    if (!Alive(owner)) {
      *why = name + " did not start:\n" + Log();
      return false;
    }
    testsupport::ChildOptions o;
    o.env = {BusVariable()};
    o.seconds = 10;
    testsupport::ChildResult r =
        testsupport::RunProgram({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                                o);
    // dbus-send also succeeds when the answer is "boolean false", so the text counts as well as
    // the status. A bus that does not listen yet merely makes the call fail, and the next round
    // asks again.
    if (r.Ok() && r.out.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = name + " did not appear on the bus:\n" + Log();
  return false;
}

// The checks that leave nothing behind come first; from the temporary folder on, an early return
// relies on the destructor.
bool PrivateUdisks::Start(const std::string& image, std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root (a loop device, a mount namespace)";
    return false;
  }
  for (const char* tool : {"dbus-daemon", "dbus-send", "losetup", "unshare"})
    if (testsupport::FindTool(tool).empty()) {
      *why = std::string(tool) + " is not installed";
      return false;
    }
  if (::access(kUdisksd, X_OK) != 0) {
    *why = "udisksd (udisks2) is not installed";
    return false;
  }
  if (!testsupport::RunProgram({kPython, "-c", "import dbusmock"}).Ok()) {
    *why = "python3-dbusmock is not installed";
    return false;
  }
  // mkdtemp writes the chosen name over the X's, so this is a writable array. dir_ is set only
  // after success, so the destructor never removes a folder that was not made here.
  char dir[] = "/tmp/quillmoor-udisks-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    *why = "no temporary folder";
    return false;
  }
  dir_ = dir;
  ::chmod(dir_.c_str(), 0755);  // user 65534 connects to the bus here
  const std::string socket = dir_ + "/bus";
  address_ = "unix:path=" + socket;

  testsupport::ChildResult attach = testsupport::RunProgram({"losetup", "-f", "--show", "-r", image});
  if (!attach.Ok() || attach.out.empty()) {
    *why = "no loop device: " + attach.err;
    return false;
  }
  // losetup prints the device and a newline. loop_ is set before the check below, so the device is
  // detached even if that check fails.
  loop_ = attach.out.substr(0, attach.out.find('\n'));
  struct stat st {};
  if (::stat(loop_.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    *why = loop_ + " is no block device";
    return false;
  }

  // A bus that lets everyone connect and talk to everyone: the policies of
  // the services are not under test.
  const std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>system</type>\n"
      "  <listen>" +
      address_ +
      "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <allow send_type=\"method_call\"/>\n"
      "    <allow send_type=\"signal\"/>\n"
      "    <allow send_type=\"method_return\"/>\n"
      "    <allow send_type=\"error\"/>\n"
      "    <allow receive_type=\"method_call\"/>\n"
      "    <allow receive_type=\"signal\"/>\n"
      "    <allow receive_type=\"method_return\"/>\n"
      "    <allow receive_type=\"error\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  if (!WriteText(dir_ + "/bus.conf", config)) {
    *why = "cannot write the bus configuration";
    return false;
  }
  // With --nofork the daemon stays the process whose id is in bus_. If it went to the background,
  // that id would end and WaitForName would take the bus for dead.
  bus_ = Launch({testsupport::FindTool("dbus-daemon"), "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile",
                 "--nosyslog"},
                "bus.log");
  if (!WaitForName("org.freedesktop.DBus", &bus_, why)) return false;

  // Started before udisksd, so that its authorization questions find an authority on the bus.
  polkit_ = Launch({kPython, "-m", "dbusmock", "--system", "--template", "polkitd"}, "polkit.log");
  if (!WaitForName("org.freedesktop.PolicyKit1", &polkit_, why)) return false;

  // udisksd in a mount namespace of its own: /run a tmpfs with the udev
  // entry of the loop device alone, its state folder a tmpfs too; both go
  // with the namespace when udisksd ends.
  const std::string entry = "b" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  // With set -e a failed mount ends the script before it can write to the machine's own /run. The
  // final exec puts udisksd in the shell's place under the same process id, so the signals sent to
  // udisks_ reach udisksd itself.
  const std::string script =
      "set -e\n"
      "mount -t tmpfs tmpfs /run\n"
      "mkdir -p /run/udev/data /run/udisks2\n"
      "printf 'I:1\\n' > /run/udev/data/" +
      entry +
      "\n"
      "if [ -d /var/lib/udisks2 ]; then mount -t tmpfs tmpfs /var/lib/udisks2; fi\n"
      "exec " +
      std::string(kUdisksd) + " --disable-modules\n";
  if (!WriteText(dir_ + "/udisks.sh", script)) {
    *why = "cannot write the udisksd script";
    return false;
  }
  // Private propagation keeps the script's mounts out of the machine's mount table. The bus socket
  // lies under /tmp, which the tmpfs on /run does not hide.
  udisks_ = Launch({testsupport::FindTool("unshare"), "-m", "--propagation", "private", "/bin/sh", dir_ + "/udisks.sh"},
                   "udisks.log");
  if (!WaitForName("org.freedesktop.UDisks2", &udisks_, why)) {
    *why = "udisksd in a private mount namespace: " + *why;
    return false;
  }
  // The device's object appears once udisksd has looked at it.
  const std::string object = "/org/freedesktop/UDisks2/block_devices/" + LoopName();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  while (std::chrono::steady_clock::now() < until) {  // bound: the start time
    testsupport::ChildOptions o;
    o.env = {BusVariable()};
    o.seconds = 10;
    testsupport::ChildResult r =
        testsupport::RunProgram({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.UDisks2", object,
                                 "org.freedesktop.DBus.Introspectable.Introspect"},
                                o);
    // An answer alone is not enough: it must name the Block interface.
    if (r.Ok() && r.out.find("org.freedesktop.UDisks2.Block") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "udisksd does not show " + object + ":\n" + Log();
  return false;
}

bool PrivateUdisks::Allow(const std::vector<std::string>& actions) {
  std::string list = "array:string:";
  // Joins the actions with commas: {"a", "b"} gives "array:string:a,b".
  for (std::size_t i = 0; i < actions.size(); ++i) list += (i ? "," : "") + actions[i];
  // dbus-send cannot give an empty array: "no action" is one that udisks2 never asks for.
  return MockPolkit({"SetAllowed", actions.empty() ? "array:string:none" : list});
}

bool PrivateUdisks::MockPolkit(const std::vector<std::string>& methodAndArguments) {
  // front() and begin() + 1 below need at least the method's name.
  if (methodAndArguments.empty()) return false;
  testsupport::ChildOptions o;
  o.env = {BusVariable()};
  o.seconds = 10;
  std::vector<std::string> argv = {"dbus-send",
                                   "--system",
                                   "--print-reply",
                                   "--dest=org.freedesktop.PolicyKit1",
                                   "/org/freedesktop/PolicyKit1/Authority",
                                   "org.freedesktop.DBus.Mock." + methodAndArguments.front()};
  argv.insert(argv.end(), methodAndArguments.begin() + 1, methodAndArguments.end());
  return testsupport::RunProgram(argv, o).Ok();
}

bool PrivateUdisks::Pause(Service service, bool paused) {
  pid_t* pid = service == Service::kUdisks ? &udisks_ : &polkit_;
  // Alive comes first because kill with an id of -1 would signal every process that root may
  // reach.
  return Alive(pid) && ::kill(*pid, paused ? SIGSTOP : SIGCONT) == 0;
}

void PrivateUdisks::Stop(pid_t* pid) {
  // Covers a service that never started or was already reaped; an id of 0 or -1 must not get to
  // kill.
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  ::kill(*pid, SIGCONT);  // one left paused ends too
  // Bound: five seconds in steps of 10 ms, then it is killed.
  for (int i = 0; i < 500; ++i) {
    // Alive has reaped the child and set the id to -1, so a second Stop does nothing.
    if (!Alive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
}

// Runs against the order of Start: udisksd goes before the bus it talks over and before the loop
// device it may hold open, and the folder with the socket and the logs goes last.
PrivateUdisks::~PrivateUdisks() {
  Stop(&udisks_);
  Stop(&polkit_);
  Stop(&bus_);
  if (!loop_.empty()) testsupport::RunProgram({"losetup", "-d", loop_});
  if (!dir_.empty()) {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which would end the
    // program if it left a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace udisksfix
