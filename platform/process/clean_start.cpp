#include "platform/process/clean_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>

namespace qv::process {
namespace {

struct Limit {
  int resource;
  rlim_t soft;
  rlim_t hard;
};

constexpr rlim_t kInf = RLIM_INFINITY;

// What a process started by init has on Debian, without core files.
constexpr Limit kLimits[] = {
    {RLIMIT_AS, kInf, kInf},
    {RLIMIT_CORE, 0, 0},
    {RLIMIT_CPU, kInf, kInf},
    {RLIMIT_DATA, kInf, kInf},
    {RLIMIT_FSIZE, kInf, kInf},
    {RLIMIT_LOCKS, kInf, kInf},
    {RLIMIT_MEMLOCK, 8u << 20, 8u << 20},
    {RLIMIT_MSGQUEUE, 819200, 819200},
    {RLIMIT_NICE, 0, 0},
    {RLIMIT_NOFILE, 1024, 524288},
    {RLIMIT_NPROC, kInf, kInf},
    {RLIMIT_RSS, kInf, kInf},
    {RLIMIT_RTPRIO, 0, 0},
    {RLIMIT_RTTIME, kInf, kInf},
    {RLIMIT_SIGPENDING, 16384, 16384},
    {RLIMIT_STACK, 8u << 20, kInf},
};

bool ResetLimits() {
  bool ok = true;
  for (const Limit& l : kLimits) {
    struct rlimit wanted = {l.soft, l.hard};
    if (::setrlimit(l.resource, &wanted) == 0) continue;
    // Without the privilege to raise a hard limit, go as far as it allows.
    struct rlimit now;
    if (::getrlimit(l.resource, &now) != 0) {
      ok = false;
      continue;
    }
    wanted.rlim_max = now.rlim_max;
    wanted.rlim_cur = l.soft <= now.rlim_max ? l.soft : now.rlim_max;
    if (::setrlimit(l.resource, &wanted) != 0) ok = false;
  }
  return ok;
}

bool ResetSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (::sigaction(sig, &action, nullptr) == 0) continue;
    // The C library refuses the numbers it keeps for itself; an ignored one
    // inherited from the caller is put back to its default all the same.
    struct {
      void* handler;
      unsigned long flags;
      void* restorer;
      uint64_t mask;
    } raw = {nullptr, 0, nullptr, 0};  // SIG_DFL
    (void)::syscall(SYS_rt_sigaction, sig, &raw, nullptr, sizeof raw.mask);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return false;
  struct itimerval off = {};
  return ::setitimer(ITIMER_REAL, &off, nullptr) == 0 &&
         ::setitimer(ITIMER_VIRTUAL, &off, nullptr) == 0 &&
         ::setitimer(ITIMER_PROF, &off, nullptr) == 0;
}

bool CloseAbove2() {
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return true;
  // Kernels before 5.9: walk the open descriptors.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) ::close(fd);
  }
  ::closedir(dir);
  return true;
}

bool StandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself: those below it are open.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace

bool CleanStart() {
  bool ok = ResetLimits();
  ok = ResetSignals() && ok;
  ok = StandardDescriptors() && ok;
  ok = CloseAbove2() && ok;
  ::umask(022);
  ok = ::chdir("/") == 0 && ok;
  return ok;
}

}  // namespace qv::process
