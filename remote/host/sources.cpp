/*
 * Opens the byte sources that dialhost's lines come from and hands a line to a program. Those
 * sources are TCP listeners and the connections they accept, pseudo-terminals published through a
 * symbolic link, and serial devices. MakeRaw gives every tty the same raw mode, and SpeedCode maps
 * a configured bit rate for serial lines. HandOff forks, resets signals through ResetSignals, and
 * makes the line the child's controlling terminal and standard descriptors. It writes the dialog's
 * unsent output first, then execs with the environment that ProgramEnvironment builds.
 * RaiseDescriptorLimit lifts the soft limit so more lines and sockets can be held open.
 */
#include "remote/host/sources.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "remote/host/config.h"

namespace dialhost {

namespace {

// Any rate not listed falls to B9600, so 300 and 9600 both give B9600.
speed_t SpeedCode(uint32_t speed) {
  switch (speed) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
  }
}

// `line` marks a serial device. Only then are the receiver, modem-control and hang-up-on-close
// flags and the speed set, so a pty keeps its speed whatever is passed.
bool MakeRaw(int fd, speed_t speed, bool line) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  // Raw: CR stays CR and Ctrl-D reaches the dialog.
  ::cfmakeraw(&t);
  // A read returns as soon as one byte has arrived, with no inter-byte timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (line) {
    // CLOCAL lets the line work without modem status signals, and HUPCL drops them on the last
    // close so a modem hangs up.
    t.c_cflag |= CREAD | CLOCAL | HUPCL;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
  }
  // The mode takes effect at once; on failure errno is left for the caller's message.
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

// The address is resolved with getaddrinfo, and the first address that both binds and listens is
// returned.
int ListenTcp(const std::string& where, std::string* error) {
  std::string address;
  uint16_t port = 0;
  if (!SplitListen(where, &address, &port)) {
    *error = "bad listen address " + where;
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV: the port is passed as digits, so no service lookup happens.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    *error = where + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // The loop ends at the first socket that binds and listens. A failing one is closed and the next
  // address tried, so -1 comes back only when every address failed or none was returned.
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    // Non-blocking, so an accept with nothing waiting returns -1 instead of stalling.
    // Close-on-exec keeps the listener out of handed-on programs.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      *error = where + ": " + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

// The accepted socket gets close-on-exec but not non-blocking mode.
int AcceptTcp(int listener, std::string* peer, bool* exhausted) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  // errno is tested before any other call can change it. EAGAIN, meaning nothing is waiting, is
  // not counted as exhaustion.
  if (exhausted) {
    *exhausted = fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
  }
  if (fd < 0) return -1;
  char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
  ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
  *peer = std::string("tcp:") + host + ":" + serv;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return fd;
}

unsigned long RaiseDescriptorLimit() {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    struct rlimit raised = {r.rlim_max, r.rlim_max};
    // If raising fails, the old soft limit is kept and returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  // 0 means either no limit or getrlimit failed; callers cannot tell the two apart.
  return r.rlim_cur == RLIM_INFINITY ? 0 : static_cast<unsigned long>(r.rlim_cur);
}

int OpenPty(const std::string& link, int* slave, std::string* device, std::string* error) {
  // O_NOCTTY keeps the master from becoming dialhost's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    *error = std::string("pty: ") + std::strerror(errno);
    if (master >= 0) ::close(master);
    return -1;
  }
  char name[128] = {};
  if (::ptsname_r(master, name, sizeof name) != 0) {
    *error = "pty: no slave name";
    ::close(master);
    return -1;
  }
  *slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The speed given here is unused, since `line` is false for a pty.
  if (*slave < 0 || !MakeRaw(*slave, B9600, false)) {
    *error = std::string("pty: ") + std::strerror(errno);
    if (*slave >= 0) ::close(*slave);
    ::close(master);
    return -1;
  }
  // The link is made under a ".new" name and renamed over `link`, so the link always names either
  // the old slave or the new one. Any stale ".new" is removed first because symlink fails on an
  // existing name.
  std::string tmp = link + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
    *error = link + ": " + std::strerror(errno);
    ::close(*slave);
    ::close(master);
    return -1;
  }
  *device = name;
  return master;
}

int OpenSerial(const std::string& device, uint32_t speed, std::string* error) {
  // O_NONBLOCK keeps the open from waiting for carrier, and the descriptor stays non-blocking
  // afterwards.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || !MakeRaw(fd, SpeedCode(speed), true)) {
    *error = device + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> ProgramEnvironment(const std::string& term, const std::string& lang,
                                            const Outcome& outcome, const std::string& line) {
  // PATH is fixed, and the outcome's user and domain go in exactly as the dialog reported them.
  return {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "TERM=" + term,
      "LANG=" + lang,
      "DIALHOST_USER=" + outcome.user,
      "DIALHOST_DOMAIN=" + outcome.domain,
      "DIALHOST_LINE=" + line,
  };
}

void ResetSignals() {
  // Through the kernel's call: the C library refuses the signals it keeps
  // for itself, whose ignored state would survive exec as well.
  struct {
    // This mirrors the kernel's own sigaction layout: handler, flags, restorer, then a 64-bit mask
    // whose size is passed as the call's last argument.
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  // SIGKILL and SIGSTOP cannot be changed. Failures on other numbers are ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  // An empty mask unblocks every signal the child inherited blocked from the parent.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t HandOff(int fd, const std::string& unsent, const std::vector<std::string>& program,
              const std::vector<std::string>& env) {
  if (program.empty()) return -1;
  // Built before the fork: the child may not allocate.
  std::vector<char*> argv;
  // These pointers point into the caller's strings. The child's copy of memory keeps them valid
  // until execve.
  for (const auto& w : program) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  // The parent returns the child's pid, or -1 when fork failed.
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here.
  ResetSignals();
  ::setsid();
  ::ioctl(fd, TIOCSCTTY, 0);
  // Partial writes continue and EINTR retries. Any other error, or a zero write, abandons the
  // rest, and the program starts anyway.
  for (size_t off = 0; off < unsent.size();) {
    ssize_t n = ::write(fd, unsent.data() + off, unsent.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // The exit status is 126 when the standard descriptors cannot be set and 127 when execve fails.
  if (::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
  // When `fd` is 0, 1 or 2 it is now a standard descriptor itself, so it stays open.
  if (fd > 2) ::close(fd);
  ::close_range(3, ~0u, 0);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace dialhost
