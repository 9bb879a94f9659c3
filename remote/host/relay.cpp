/*
 * Runs a handed line's program on a new pty through a separate relay process. StartRelay
 * re-executes this binary with --relay, passing the line as descriptor 0 and the unsent output and
 * type-ahead as memory files on 3 and 4. RelayMain checks its arguments, starts the program on a
 * pty slave, and copies bytes both ways: it filters caller input and telnet-encodes program
 * output. Each direction buffers at most kRoom bytes before reading from its source stops. When
 * the program ends, its last output is drained and delivered; when the caller goes, the session is
 * hung up.
 */
#include "remote/host/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>

#include "remote/host/sources.h"
#include "remote/host/telnet.h"

// The program started by StartSession inherits the relay's environment, which StartRelay set to
// env.
extern char** environ;

namespace dialhost {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors the relay is started with.
constexpr int kLineFd = 0;
// RelayMain reads these two to the end and closes them before the session starts.
constexpr int kUnsentFd = 3;
constexpr int kTypeAheadFd = 4;

// Bytes held for one direction before the relay stops reading the other side.
constexpr size_t kRoom = 65536;
// After the program ends: time to collect its last output, and to deliver it.
constexpr int kDrainMs = 2000;
constexpr int kDeliverMs = 5000;
// After the caller hangs up: time the session has to end after SIGHUP.
constexpr int kHangUpMs = 5000;

// Copies data into a close-on-exec memory file rewound to offset 0 for its reader; -1 on any
// failure. Empty data gives an empty file.
int MemFile(const std::string& data) {
  int fd = ::memfd_create("dialhost-relay", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Stops at end of file or on any error other than EINTR, keeping what came so far.
std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Accepts only a whole decimal string that fits uint16_t: "80" parses, but "80x", "" and "70000"
// do not.
bool Number(const std::string& text, uint16_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes what `fd` takes now; false when it is gone.
bool WriteSome(int fd, bool socket, std::string* data) {
  // Erases what was written and retries the rest. EAGAIN stops with the rest kept and returns
  // true; a zero write or any other error returns false.
  while (!data->empty()) {
    ssize_t n = socket ? ::send(fd, data->data(), data->size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                       : ::write(fd, data->data(), data->size());
    if (n > 0) {
      data->erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

// A pty master and the program started on its slave.
struct Session {
  int master = -1;
  pid_t child = -1;
  // May stay -1 if pidfd_open fails; RelayMain then checks the child every 200 ms instead.
  int pidfd = -1;
};

// Forks the program onto the slave in a new session; false if the pty setup or the fork fails.
bool StartSession(const std::vector<std::string>& program, WindowSize size, Session* s) {
  s->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (s->master < 0 || ::grantpt(s->master) != 0 || ::unlockpt(s->master) != 0 ||
      ::ptsname_r(s->master, name, sizeof name) != 0) {
    return false;
  }
  // A zero in either dimension leaves the pty's size unset.
  if (size.rows != 0 && size.cols != 0) {
    winsize ws{size.rows, size.cols, 0, 0};
    ::ioctl(s->master, TIOCSWINSZ, &ws);
  }
  std::vector<char*> argv;
  for (const auto& w : program) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  s->child = ::fork();
  if (s->child < 0) return false;
  if (s->child == 0) {
    ResetSignals();
    ::setsid();
    // The child opens the slave after setsid, so TIOCSCTTY can make it the controlling terminal.
    // It exits with 126 if the slave cannot be set up and 127 if execve fails.
    int slave = ::open(name, O_RDWR);
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    // Everything from 3 upward is then closed, leaving the program only its terminal on 0 to 2.
    if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) ::_exit(126);
    ::close_range(3, ~0u, 0);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s->child, 0));
  return true;
}

// True only once the child has been collected, so a child that is still running or an error both
// give false.
bool Reaped(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, WNOHANG) == child;
}

// The program has ended: what it wrote last is collected and delivered.
void Deliver(Session& s, bool telnet, bool socket, std::string* toLine) {
  // First phase: reads whatever the master still yields for up to kDrainMs, waiting at most 100 ms
  // each time. A quiet 100 ms, end of file or an error ends it.
  char buf[4096];
  auto until = Clock::now() + std::chrono::milliseconds(kDrainMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{s.master, POLLIN, 0};
    // A short wait: the kernel may still be moving the last bytes across.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) <= 0) break;
    ssize_t n = ::read(s.master, buf, sizeof buf);
    if (n <= 0) break;
    *toLine += telnet ? EncodeProgramOutput(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n))
                      : std::string(buf, static_cast<size_t>(n));
  }
  // Second phase: up to kDeliverMs to write the collected output.
  until = Clock::now() + std::chrono::milliseconds(kDeliverMs);
  // Waits for writability only after a write that succeeded but left bytes; a line that is gone,
  // or the timeout, drops the rest.
  while (!toLine->empty() && WriteSome(kLineFd, socket, toLine) && !toLine->empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{kLineFd, POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
  }
}

// The caller has gone: the session is hung up and, if it lingers, killed.
void HangUp(Session& s) {
  ::close(s.master);
  // Closing the master hangs up the slave. The signals go to the child's process group, which
  // setsid created.
  s.master = -1;
  ::kill(-s.child, SIGHUP);
  ::kill(-s.child, SIGCONT);
  auto until = Clock::now() + std::chrono::milliseconds(kHangUpMs);
  // Checks every 50 ms for up to kHangUpMs, then kills the group and the child and reaps the child
  // with a blocking wait.
  while (!Reaped(s.child)) {
    if (Clock::now() >= until) {
      ::kill(-s.child, SIGKILL);
      ::kill(s.child, SIGKILL);
      ::waitpid(s.child, nullptr, 0);
      return;
    }
    ::usleep(50 * 1000);
  }
}

}  // namespace

// Returns -1 for an empty program, a line with no descriptor, or a failed memory file or fork.
pid_t StartRelay(const HandedLine& line, const std::vector<std::string>& program,
                 const std::vector<std::string>& env) {
  if (program.empty() || line.fd < 0) return -1;
  // The layout RelayMain checks is mode, CR flag, rows, cols, "--", then the program words; a
  // telnet line of 24 by 80 after a CR gives telnet 1 24 80 --.
  std::vector<std::string> args = {"dialhost", "--relay", line.telnet ? "telnet" : "raw",
                                   line.afterCr ? "1" : "0", std::to_string(line.window.rows),
                                   std::to_string(line.window.cols), "--"};
  args.insert(args.end(), program.begin(), program.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int unsent = MemFile(line.unsent);
  int ahead = MemFile(line.typeAhead);
  // No fork if either memory file failed; pid stays -1 and whichever file was opened is closed
  // below.
  pid_t pid = unsent < 0 || ahead < 0 ? -1 : ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here. Moved above the
    // numbers they go to, so no dup2 overwrites another.
    ResetSignals();
    // For example, if line.fd were 3, a dup2 of unsent onto 3 would destroy it before it reached
    // 0.
    int l = ::fcntl(line.fd, F_DUPFD, 10);
    int u = ::fcntl(unsent, F_DUPFD, 10);
    int a = ::fcntl(ahead, F_DUPFD, 10);
    if (l < 0 || u < 0 || a < 0 || ::dup2(l, kLineFd) < 0 || ::dup2(u, kUnsentFd) < 0 ||
        ::dup2(a, kTypeAheadFd) < 0) {
      ::_exit(126);
    }
    ::close_range(kTypeAheadFd + 1, ~0u, 0);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  // The child holds its own copies after fork, so the parent keeps neither memory file.
  if (unsent >= 0) ::close(unsent);
  if (ahead >= 0) ::close(ahead);
  return pid;
}

// Exit status 2 for bad arguments, 1 when the session cannot start (after trying to send the
// unsent output), otherwise 0.
int RelayMain(const std::vector<std::string>& args) {
  WindowSize size;
  // The program's first word must be an absolute path, since StartSession calls execve on it
  // without a path search.
  if (args.size() < 6 || (args[0] != "telnet" && args[0] != "raw") || (args[1] != "0" && args[1] != "1") ||
      !Number(args[2], &size.rows) || !Number(args[3], &size.cols) || args[4] != "--" || args[5].empty() ||
      args[5][0] != '/') {
    return 2;
  }
  bool telnet = args[0] == "telnet";
  std::vector<std::string> program(args.begin() + 5, args.end());
  ::signal(SIGPIPE, SIG_IGN);
  // Unsent dialog output goes to the caller, and type-ahead to the program, ahead of anything new.
  std::string toLine = ReadAll(kUnsentFd);
  std::string toPty = ReadAll(kTypeAheadFd);
  ::close(kUnsentFd);
  ::close(kTypeAheadFd);
  struct stat st {};
  bool socket = ::fstat(kLineFd, &st) == 0 && S_ISSOCK(st.st_mode);
  Session s;
  if (!StartSession(program, size, &s)) {
    WriteSome(kLineFd, socket, &toLine);
    return 1;
  }
  SetNonBlocking(kLineFd);
  SetNonBlocking(s.master);
  // The filter carries on from the dialog's state: telnet mode and whether the last key was a CR.
  InputFilter filter(telnet, args[1] == "1");
  // The master reads EIO while no slave is open (login hangs its terminal up
  // and opens it again): it is left alone for a moment then.
  Clock::time_point quietUntil{};
  bool ended = false;
  char buf[4096];
  for (;;) {
    bool masterOn = Clock::now() >= quietUntil;
    // A full buffer stops reads from its source: caller input pauses when toPty reaches kRoom, and
    // program output pauses when toLine does. A descriptor of -1 makes poll skip the master while
    // it rests.
    pollfd fds[3] = {
        {kLineFd, static_cast<short>((toPty.size() < kRoom ? POLLIN : 0) | (toLine.empty() ? 0 : POLLOUT)), 0},
        {masterOn ? s.master : -1,
         static_cast<short>((toLine.size() < kRoom ? POLLIN : 0) | (toPty.empty() ? 0 : POLLOUT)), 0},
        {s.pidfd, POLLIN, 0},
    };
    // Waits 50 ms while the master rests, 200 ms to check a child that has no pidfd, and otherwise
    // with no limit.
    int timeout = !masterOn ? 50 : s.pidfd < 0 ? 200 : -1;
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    // The pidfd becomes readable when the child exits; without one, the child is checked on every
    // pass.
    if (fds[2].revents || s.pidfd < 0) {
      if (Reaped(s.child)) {
        ended = true;
        break;
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::read(kLineFd, buf, sizeof buf);
      // End of file or a hard error on the caller's side ends the loop, which leads to HangUp.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) {
        filter.Feed(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n), &toPty);
        // A telnet window-size report is passed on to the pty so the program sees the new size.
        if (filter.TakeWindowChange()) {
          winsize ws{filter.window().rows, filter.window().cols, 0, 0};
          ::ioctl(s.master, TIOCSWINSZ, &ws);
        }
      }
    }
    // A line that is gone also ends the loop.
    if ((fds[0].revents & POLLOUT) && !WriteSome(kLineFd, socket, &toLine)) break;
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::read(s.master, buf, sizeof buf);
      if (n > 0) {
        toLine += telnet ? EncodeProgramOutput(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n))
                         : std::string(buf, static_cast<size_t>(n));
        // Written at once; what the line does not take waits for POLLOUT.
        WriteSome(kLineFd, socket, &toLine);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End of file or an error on the master rests it for 50 ms instead of ending the loop.
        // Only the child's exit ends the session from this side.
        quietUntil = Clock::now() + std::chrono::milliseconds(50);
      }
    }
    // A failed write to the master also rests it; toPty keeps its bytes.
    if ((fds[1].revents & POLLOUT) && !toPty.empty() && !WriteSome(s.master, false, &toPty)) {
      quietUntil = Clock::now() + std::chrono::milliseconds(50);
    }
  }
  // ended is set only when the child was reaped; any other way out of the loop means the caller's
  // side or poll failed.
  if (ended) {
    Deliver(s, telnet, socket, &toLine);
  } else {
    HangUp(s);
  }
  if (s.pidfd >= 0) ::close(s.pidfd);
  if (s.master >= 0) ::close(s.master);
  // shutdown ends the connection even if another copy of the descriptor is still open.
  if (socket) ::shutdown(kLineFd, SHUT_RDWR);
  ::close(kLineFd);
  return 0;
}

}  // namespace dialhost
