// Service layer: how a daemon of the system meets its service manager.
//
// - Status: reports to systemd through sd_notify (start-pending with a wait
//   hint, ready, stopping, a free status line); without a manager socket
//   (NOTIFY_SOCKET unset: tests, containers, a plain spawn) the reports are
//   no-ops.
// - Stop: SIGTERM and SIGINT are stop requests, SIGUSR1 is "the user's
//   session ends" (sent by a session's logout hook); the signals are taken
//   synchronously by one waiter, so no code runs in signal context.
// - One instance: a lock file under RunDir() holds an exclusive lock for the
//   life of the process and carries its pid, so a second start can tell
//   that one runs and which.
// - Session end: on a systemd machine logind is watched; a seat session (or
//   the process's own) that closes or disappears counts as one session end.
//
// Every function returns 0 or an errno value unless stated otherwise; no
// exception leaves the layer. CMake target: qvservice.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qv::service {

// ---- Status reports to the service manager ----

// True when a service manager listens for reports (NOTIFY_SOCKET is set).
bool ManagerPresent();

// "start-pending": STATUS=<text> and a start time-out extended by waitHintMs.
void ReportStartPending(uint32_t waitHintMs, const char* status);
// "running": READY=1 with the main pid.
void ReportRunning(const char* status);
// "stop-pending": STOPPING=1 and a stop time-out extended by waitHintMs.
void ReportStopPending(uint32_t waitHintMs, const char* status);
// "stopped": STATUS=<text> and ERRNO=<code> when code is non-zero.
void ReportStopped(uint32_t exitCode);

// ---- Control requests by signal ----

enum class Control { kNone, kStop, kSessionEnd, kInterrogate };

// Blocks SIGTERM, SIGINT, SIGUSR1 and SIGHUP in the calling thread; call it
// before any other thread starts, so every thread inherits the mask and the
// signals wait for WaitControl.
int BlockControlSignals();

// Waits up to timeoutMs (negative: without limit) for a control signal.
// kNone on time-out. SIGHUP is interrogate.
Control WaitControl(int timeoutMs);

// ---- One instance per machine (per root) ----

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock <RunDir()>/<name>.pid and writes this process's pid into
  // it. EEXIST when another live process holds it; another errno when the
  // file cannot be made.
  int Acquire(const std::string& name);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The pid of the process that holds the lock `name`, or 0 when none does.
pid_t RunningInstance(const std::string& name);

// Sends `sig` to the holder of `name` and, for a stop, waits up to waitMs
// for the lock to be released. 0 when a holder was signalled (and, for a
// stop, has gone); ESRCH when none runs; ETIMEDOUT when it did not go.
int SignalInstance(const std::string& name, int sig, int waitMs);

// ---- Session end ----

// Watches logind for sessions that end. Without logind (no systemd, or the
// watch cannot be set up) Open returns ENOTSUP and the caller relies on
// SIGUSR1 from the logout hook.
class SessionWatch {
 public:
  SessionWatch() = default;
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // `ownSessionOnly`: watch only the session this process runs in (a
  // program started inside the user's session); otherwise every session on
  // a seat (the workstation's local and graphical logons).
  int Open(bool ownSessionOnly);
  // A descriptor that becomes readable when logind's state changes, -1
  // when not open.
  int fd() const;
  // After the descriptor was readable: how many watched sessions ended
  // since the last call.
  int TakeEnded();

  struct Impl;

 private:
  Impl* impl_ = nullptr;
};

}  // namespace qv::service

namespace qv::service {

// True while logind prepares a power-off or reboot (a stop request is then
// part of the system's shutdown); false when it cannot be asked.
bool SystemShuttingDown();

// Asks the machine to reboot (logind). On a private root (TAVRIK_ROOT set) or
// without systemd the request is only recorded, one line "reboot" appended
// to <RunDir()>/reboot-requested. 0 or an errno value.
int RequestReboot();

}  // namespace qv::service

namespace qv::service {

// ---- Control of another service ----
//
// A service is a systemd unit "<name>.service" when the system runs on the
// production root under systemd (start, stop and state through systemd's
// D-Bus interface); otherwise (a private root, no systemd: tests, containers)
// it is the program named by the REG_SZ value "ImagePath" under
// HKEY_LOCAL_MACHINE "SYSTEM\\CurrentControlSet\\Services\\<name>", started
// detached and found again through its pid file (InstanceLock <name>); a
// program this object started reports its readiness to it the systemd way
// (NOTIFY_SOCKET), so it counts as running once it said READY=1.
// Results are the service manager's error numbers below (0 on success).
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorServiceNoThread = 1054;

inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t win32ExitCode = 0;    // kErrorServiceSpecificError: see serviceExitCode
  uint32_t serviceExitCode = 0;  // the program's own exit status
};

class ServiceControl {
 public:
  ServiceControl() = default;
  ~ServiceControl();
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  // kErrorServiceDoesNotExist when no such service is known.
  uint32_t Open(const std::string& name);
  // The service's description (systemd) or "DisplayName" value; the name
  // when it has none.
  const std::string& DisplayName() const { return displayName_; }
  uint32_t Query(ServiceStatus* status);
  // Asks for a start without waiting; kErrorServiceAlreadyRunning when it
  // runs.
  uint32_t Start();
  // Asks for a stop without waiting; kErrorServiceNotActive when it does not
  // run.
  uint32_t Stop();

  struct Bus;

 private:
  std::string name_;
  std::string displayName_;
  std::string program_;  // without systemd
  Bus* bus_ = nullptr;   // with systemd
  bool stopAsked_ = false;
  int notifyFd_ = -1;      // readiness reports of a program started here
  std::string notifyPath_;
  bool ready_ = false;
  uint32_t reportedError_ = 0;  // ERRNO= of its last report
  void ReadReports();
};

// True when the machine's network is up: an interface other than loopback
// has an address, or systemd reached network-online.target.
// TAVRIK_NETWORK_UP=0 or 1 overrides the answer (tests).
bool NetworkActive();

}  // namespace qv::service
