// Start, stop and state of another service: systemd units over D-Bus on a
// systemd machine, a detached program with a pid file elsewhere.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/paths/paths.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace qv::service {

// Owns the system-bus connection and unreferences it on destruction; Open keeps the object only
// after the unit has loaded, so a non-null bus_ always has a nonempty path.
struct ServiceControl::Bus {
  sd_bus* bus = nullptr;
  std::string unit;  // "<name>.service"
  std::string path;  // the unit's object path
  ~Bus() { sd_bus_unref(bus); }
};

namespace {

// These are the well-known destination, object path and interfaces of systemd's manager on the
// system bus, and every bus call below is addressed through them.
constexpr char kDest[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnit[] = "org.freedesktop.systemd1.Unit";
constexpr char kService[] = "org.freedesktop.systemd1.Service";

// Units are used only on the production root of a machine booted with systemd; a private root, as
// in the tests, takes the pid-file path even under systemd.
bool UseSystemd() { return qv::paths::Root().empty() && sd_booted() > 0; }

// Any failure, or a null value, gives an empty string, which callers take as unknown: Query turns
// it into a time-out, and Open into a missing service.
std::string StringProperty(sd_bus* bus, const std::string& path, const char* iface,
                           const char* name) {
  char* value = nullptr;
  std::string out;
  if (sd_bus_get_property_string(bus, kDest, path.c_str(), iface, name, nullptr, &value) >= 0 &&
      value != nullptr) {
    out = value;
  }
  std::free(value);
  return out;
}

// sd-bus returns negated errno values, which callers negate back. Only EACCES and EPERM get their
// own result; every other error reads as a request time-out.
uint32_t FromErrno(int error) {
  return error == EACCES || error == EPERM ? kErrorAccessDenied : kErrorServiceRequestTimeout;
}

// Starts `program` detached (own session, standard streams on /dev/null,
// NOTIFY_SOCKET set to `notifyPath` when not empty); 0, or the error that
// kept it from being executed.
uint32_t SpawnDetached(const std::string& program, const std::string& notifyPath) {
  // The pipe reports a failed exec: its write end is close-on-exec, so a successful exec closes it
  // unwritten, while a failed one writes errno first.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return kErrorServiceNoThread;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return kErrorServiceNoThread;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    // This is a double fork: the intermediate child exits at once, so the program is reparented
    // away from this process and leaves no zombie here.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // An empty path means Start could not make a socket, so the program runs without
    // NOTIFY_SOCKET.
    if (!notifyPath.empty()) ::setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
    // The signal mask survives fork and exec. This process may have blocked the control signals,
    // and the program would then never see SIGTERM, so the mask is cleared first.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    int error = errno;
    ssize_t ignored = ::write(pipeFds[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  int status = 0;
  // Only the intermediate child is reaped; it exits right after its fork, so the wait is short.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  // The read ends only when every write end is closed. It gets 0 bytes after a successful exec and
  // the errno after a failed one.
  do {
    got = ::read(pipeFds[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  // A full int means execv failed. For example, ENOENT for a missing program gives
  // kErrorFileNotFound (2), and EACCES gives kErrorAccessDenied.
  if (got == static_cast<ssize_t>(sizeof error)) {
    return error == ENOENT || error == ENOTDIR ? kErrorFileNotFound
           : error == EACCES                   ? kErrorAccessDenied
                                               : kErrorServiceNoThread;
  }
  return 0;
}

}  // namespace

// The socket file is removed only when Start made one.
ServiceControl::~ServiceControl() {
  delete bus_;
  if (notifyFd_ >= 0) {
    ::close(notifyFd_);
    ::unlink(notifyPath_.c_str());
  }
}

// Drains every queued datagram without blocking, and stops at EAGAIN, an error or an empty
// datagram. Each datagram is split into lines, so lines STATUS=up and ERRNO=5 set reportedError_
// to 5. ready_ stays true until the next Start.
void ServiceControl::ReadReports() {
  if (notifyFd_ < 0) return;
  char buffer[1024];
  for (;;) {
    // One byte is kept free so the text can be terminated for strtok_r.
    ssize_t n = ::recv(notifyFd_, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer[n] = '\0';
    char* rest = nullptr;
    for (char* line = strtok_r(buffer, "\n", &rest); line != nullptr;
         line = strtok_r(nullptr, "\n", &rest)) {
      if (std::strcmp(line, "READY=1") == 0) ready_ = true;
      if (std::strncmp(line, "ERRNO=", 6) == 0) {
        reportedError_ = static_cast<uint32_t>(std::strtoul(line + 6, nullptr, 10));
      }
    }
  }
}

// The backend is chosen here, once. With systemd, LoadUnit yields the unit's object path.
// Otherwise "relaysvc" reads the registry key kServicesKey plus "\relaysvc", whose ImagePath must
// be a nonempty string.
uint32_t ServiceControl::Open(const std::string& name) {
  name_ = name;
  displayName_ = name;
  if (UseSystemd()) {
    auto* b = new Bus;
    b->unit = name + ".service";
    if (sd_bus_open_system(&b->bus) < 0) {
      delete b;
      return kErrorServiceRequestTimeout;
    }
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    int r = sd_bus_call_method(b->bus, kDest, kManagerPath, kManager, "LoadUnit", nullptr, &reply,
                               "s", b->unit.c_str());
    if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
    if (r >= 0 && path != nullptr) b->path = path;
    sd_bus_message_unref(reply);
    // LoadUnit can return a path for a unit with no file, so LoadState must also be "loaded".
    if (r < 0 || b->path.empty() ||
        StringProperty(b->bus, b->path, kUnit, "LoadState") != "loaded") {
      delete b;
      return kErrorServiceDoesNotExist;
    }
    std::string description = StringProperty(b->bus, b->path, kUnit, "Description");
    if (!description.empty()) displayName_ = description;
    bus_ = b;
    return 0;
  }
  reg::Key key;
  std::string keyPath = std::string(kServicesKey) + "\\" + name;
  if (key.Open(reg::HKEY_LOCAL_MACHINE, keyPath.c_str(), reg::KEY_READ) != reg::ERROR_SUCCESS ||
      reg::QueryString(key.get(), "ImagePath", &program_) != reg::ERROR_SUCCESS ||
      program_.empty()) {
    return kErrorServiceDoesNotExist;
  }
  std::string display;
  if (reg::QueryString(key.get(), "DisplayName", &display) == reg::ERROR_SUCCESS &&
      !display.empty()) {
    displayName_ = display;
  }
  return 0;
}

// With systemd, "reloading" counts as running, and any state not listed, such as inactive or
// failed, counts as stopped.
uint32_t ServiceControl::Query(ServiceStatus* status) {
  *status = ServiceStatus{};
  if (bus_ != nullptr) {
    std::string active = StringProperty(bus_->bus, bus_->path, kUnit, "ActiveState");
    if (active.empty()) return kErrorServiceRequestTimeout;
    if (active == "active" || active == "reloading") {
      status->state = ServiceState::kRunning;
    } else if (active == "activating") {
      status->state = ServiceState::kStartPending;
    } else if (active == "deactivating") {
      status->state = ServiceState::kStopPending;
    } else {
      status->state = ServiceState::kStopped;
      // A status of 0 is reported as 1, so a failed unit never shows a zero exit code.
      if (active == "failed") {
        int32_t code = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_get_property_trivial(bus_->bus, kDest, bus_->path.c_str(), kService,
                                        "ExecMainStatus", &error, 'i', &code) >= 0) {
          status->win32ExitCode = kErrorServiceSpecificError;
          status->serviceExitCode = static_cast<uint32_t>(code != 0 ? code : 1);
        }
        sd_bus_error_free(&error);
      }
    }
    return 0;
  }
  // Without systemd, liveness comes from the pid-file lock, while readiness and errors come from
  // this object's socket.
  if (name_.empty()) return kErrorServiceDoesNotExist;
  ReadReports();
  bool running = RunningInstance(name_) != 0;
  // The last ERRNO= report is kept until the next Start and shows in every state.
  if (reportedError_ != 0) {
    status->win32ExitCode = kErrorServiceSpecificError;
    status->serviceExitCode = reportedError_;
  }
  if (running) {
    if (stopAsked_) {
      status->state = ServiceState::kStopPending;
    } else {
      // A program not started here (no socket) counts as running once it holds its lock; one
      // started here stays start-pending until it sends READY=1.
      status->state = notifyFd_ < 0 || ready_ ? ServiceState::kRunning
                                               : ServiceState::kStartPending;
    }
  } else {
    // Clearing the flag once the program is gone keeps a later start from reading as stopping.
    stopAsked_ = false;
    // Started here and not gone yet: it may not have taken its pid file.
    status->state = notifyFd_ >= 0 && !ready_ && reportedError_ == 0
                        ? ServiceState::kStartPending
                        : ServiceState::kStopped;
  }
  return 0;
}

uint32_t ServiceControl::Start() {
  if (bus_ != nullptr) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The call returns once the job is queued, not when the unit is up; "replace" replaces a
    // conflicting queued job.
    int r = sd_bus_call_method(bus_->bus, kDest, kManagerPath, kManager, "StartUnit", &error,
                               nullptr, "ss", bus_->unit.c_str(), "replace");
    sd_bus_error_free(&error);
    return r >= 0 ? 0 : FromErrno(-r);
  }
  if (name_.empty()) return kErrorServiceDoesNotExist;
  if (RunningInstance(name_) != 0) return kErrorServiceAlreadyRunning;
  // One socket serves each object, made on its first start. The name carries this process's pid,
  // as in relaysvc.1234.notify, so two controlling processes never share one.
  if (notifyFd_ < 0) {
    std::string dir = qv::paths::RunDir();
    qv::paths::MakeDirs(dir, 0755);
    notifyPath_ = dir + "/" + name_ + "." + std::to_string(::getpid()) + ".notify";
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The path plus its NUL must fit sun_path. A leftover file is removed first, since bind fails
    // on an existing path.
    if (fd >= 0 && notifyPath_.size() < sizeof address.sun_path) {
      std::memcpy(address.sun_path, notifyPath_.c_str(), notifyPath_.size() + 1);
      ::unlink(notifyPath_.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        notifyFd_ = fd;
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    // Without a socket the program still starts, and Query treats it as running once it holds its
    // lock.
    if (notifyFd_ < 0) notifyPath_.clear();
  }
  // Reports of an earlier run must not count for this one.
  ready_ = false;
  reportedError_ = 0;
  uint32_t error = SpawnDetached(program_, notifyPath_);
  // A program that never ran sends nothing, so its socket is dropped and the next Start makes a
  // fresh one.
  if (error != 0 && notifyFd_ >= 0) {
    ::close(notifyFd_);
    ::unlink(notifyPath_.c_str());
    notifyFd_ = -1;
    notifyPath_.clear();
  }
  return error;
}

uint32_t ServiceControl::Stop() {
  if (bus_ != nullptr) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_->bus, kDest, kManagerPath, kManager, "StopUnit", &error,
                               nullptr, "ss", bus_->unit.c_str(), "replace");
    sd_bus_error_free(&error);
    return r >= 0 ? 0 : FromErrno(-r);
  }
  if (name_.empty()) return kErrorServiceDoesNotExist;
  // With waitMs 0 the stop is not awaited. ETIMEDOUT only means the holder had not gone yet, and
  // Query shows stop-pending until its lock is released.
  int r = SignalInstance(name_, SIGTERM, 0);
  if (r == ESRCH) return kErrorServiceNotActive;
  if (r != 0 && r != ETIMEDOUT) return FromErrno(r);
  stopAsked_ = true;
  return 0;
}

bool NetworkActive() {
  // Only the first character decides; any other value falls through to the real checks.
  if (const char* forced = std::getenv("TAVRIK_NETWORK_UP")) {
    if (*forced == '0') return false;
    if (*forced == '1') return true;
  }
  struct ifaddrs* list = nullptr;
  bool up = false;
  if (::getifaddrs(&list) == 0) {
    // Stops at the first interface that is up, not loopback, and has an IPv4 or IPv6 address.
    for (struct ifaddrs* a = list; a != nullptr && !up; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) {
        continue;
      }
      int family = a->ifa_addr->sa_family;
      up = family == AF_INET || family == AF_INET6;
    }
    ::freeifaddrs(list);
  }
  // With no such interface, only a systemd machine is asked further: GetUnit fails for a target
  // that is not loaded, which reads as down.
  if (up || sd_booted() <= 0) return up;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_message* reply = nullptr;
  const char* path = nullptr;
  if (sd_bus_call_method(bus, kDest, kManagerPath, kManager, "GetUnit", nullptr, &reply, "s",
                         "network-online.target") >= 0 &&
      sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) {
    up = StringProperty(bus, path, kUnit, "ActiveState") == "active";
  }
  sd_bus_message_unref(reply);
  sd_bus_unref(bus);
  return up;
}

}  // namespace qv::service
