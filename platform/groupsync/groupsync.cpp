#include "platform/groupsync/groupsync.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "platform/paths/paths.h"

namespace qv::groupsync {
namespace {

// The side file's content. Zeros are a valid start. A flush takes the next
// number from `started` before it begins and, when it ends, raises `done`
// or `failed` to its number; several flushes may run at once. `wake`
// changes after every flush.
struct State {
  std::atomic<uint64_t> started;  // number of the last flush begun
  std::atomic<uint64_t> done;     // highest number of a flush that succeeded
  std::atomic<uint64_t> failed;   // highest number of a flush that failed
  std::atomic<uint32_t> wake;     // futex word of the waiters
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
constexpr off_t kSize = 64;
static_assert(sizeof(State) <= kSize);

constexpr auto kSlice = std::chrono::milliseconds(5);  // a waiter looks again at least this often

State* Of(const SharedFlush& s) { return static_cast<State*>(s.state); }

bool Lock(int fd, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

void Wait(std::atomic<uint32_t>* word, uint32_t seen, std::chrono::nanoseconds timeout) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
  // Shared (not private): the waiters are other processes.
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void WakeAll(std::atomic<uint32_t>* word) {
  word->fetch_add(1);
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void Raise(std::atomic<uint64_t>* word, uint64_t to) {
  uint64_t now = word->load();
  while (now < to && !word->compare_exchange_weak(now, to)) {
  }
}

// Runs flush number `n`, begun (taken from `started`) by the caller.
Outcome Run(State* st, uint64_t n, const std::function<bool()>& flush) {
  const bool ok = flush();
  Raise(ok ? &st->done : &st->failed, n);
  WakeAll(&st->wake);
  return ok ? Outcome::kFlushed : Outcome::kFailed;
}

// Numbers that cannot be right start again from zero, by one process at a
// time; a waiter holding a ticket from before then finds it from the
// future and flushes alone.
void StartAgain(const SharedFlush& s) {
  if (!Lock(s.fd, F_WRLCK)) return;
  State* st = Of(s);
  st->failed.store(0);
  st->done.store(0);
  st->started.store(0);
  WakeAll(&st->wake);
  (void)Lock(s.fd, F_UNLCK);
}

}  // namespace

bool Open(const std::string& path, unsigned mode, uid_t uid, gid_t gid, SharedFlush* out, int* error_number) {
  auto fail = [&](int e) {
    if (error_number) *error_number = e;
    return false;
  };
  int fd = qv::paths::OpenPlainFile(path, O_RDWR | O_CREAT, mode);
  if (fd < 0) return fail(errno);
  struct stat st {};
  // A new (empty) file of ours gets `mode` whatever the umask; one in use
  // keeps its own.
  if (::fstat(fd, &st) == 0 && st.st_size == 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, mode);
  const bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_gid == gid && (st.st_mode & 07) == 0 &&
                    (st.st_uid == 0 || st.st_uid == ::geteuid() || st.st_uid == uid);
  if (!fits) {
    ::close(fd);
    return fail(0);
  }
  // Zeros are the state of a new file; several processes may extend it at once.
  if (st.st_size < kSize && ::ftruncate(fd, kSize) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  void* map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  Close(out);
  out->fd = fd;
  out->state = map;
  return true;
}

void Close(SharedFlush* s) {
  if (s->state) ::munmap(s->state, kSize);
  if (s->fd >= 0) ::close(s->fd);
  s->state = nullptr;
  s->fd = -1;
}

uint64_t Ticket(const SharedFlush& s) { return s.state ? Of(s)->started.load() : 0; }

Outcome Flush(SharedFlush& s, uint64_t ticket, const std::function<bool()>& flush, int wait_ms) {
  State* st = Of(s);
  if (!st) return flush() ? Outcome::kFlushed : Outcome::kFailed;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  for (;;) {
    // Read in the reverse order of a flush's writes, so that a valid state
    // never looks invalid.
    const uint32_t seen = st->wake.load();
    const uint64_t failed = st->failed.load(), done = st->done.load(), started = st->started.load();
    if (done > started || failed > started || ticket > started) {
      if (done > started || failed > started) StartAgain(s);
      return flush() ? Outcome::kFlushed : Outcome::kFailed;
    }
    if (failed > ticket) return Outcome::kFailed;  // a flush that was to cover the ticket failed
    if (done > ticket) return Outcome::kCovered;
    // No flush under way began after the ticket: one is begun now, beside
    // any older one still running (which could not cover it).
    if (started == ticket) {
      uint64_t expected = ticket;
      if (st->started.compare_exchange_strong(expected, ticket + 1)) return Run(st, ticket + 1, flush);
      continue;  // another caller began one just now
    }
    // One is under way that covers the ticket: it is waited for, up to the
    // bound (its flusher may be gone), then one is begun.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Run(st, st->started.fetch_add(1) + 1, flush);
    Wait(&st->wake, seen, std::min<Clock::duration>(left, kSlice));
  }
}

}  // namespace qv::groupsync
