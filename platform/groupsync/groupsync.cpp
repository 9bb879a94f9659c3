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

// The side file's content. Zeros are a valid start. Only the holder of the
// flusher's lock changes the three numbers; `wake` changes after every flush.
struct State {
  std::atomic<uint64_t> started;  // number of the last flush begun
  std::atomic<uint64_t> done;     // of the last one that succeeded
  std::atomic<uint64_t> failed;   // of the last one that failed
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

Outcome Own(const std::function<bool()>& flush) { return flush() ? Outcome::kFlushed : Outcome::kFailed; }

// Run by the holder of the flusher's lock.
Outcome Lead(State* st, uint64_t ticket, const std::function<bool()>& flush) {
  uint64_t started = st->started.load();
  const uint64_t failed = st->failed.load(), done = st->done.load();
  if (done > started || failed > started) {
    // Numbers that cannot be right start again from zero; a waiter holding
    // a ticket from before then finds it from the future and flushes alone.
    st->failed.store(0);
    st->done.store(0);
    st->started.store(0);
    started = 0;
  } else if (ticket <= started) {
    if (failed > ticket) return Outcome::kFailed;
    if (done > ticket) return Outcome::kCovered;
  }
  const uint64_t n = started + 1;
  st->started.store(n);
  const bool ok = flush();
  (ok ? st->done : st->failed).store(n);
  WakeAll(&st->wake);
  return ok ? Outcome::kFlushed : Outcome::kFailed;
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
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || st.st_gid != gid ||
      (st.st_mode & 07) != 0) {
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
  if (!st) return Own(flush);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  for (;;) {
    // Read in the order the flusher writes backwards, so that a valid state
    // never looks invalid.
    const uint32_t seen = st->wake.load();
    const uint64_t failed = st->failed.load(), done = st->done.load(), started = st->started.load();
    const bool valid = done <= started && failed <= started && ticket <= started;
    if (valid && failed > ticket) return Outcome::kFailed;
    if (valid && done > ticket) return Outcome::kCovered;
    if (Lock(s.fd, F_WRLCK)) {
      const Outcome o = Lead(st, ticket, flush);
      (void)Lock(s.fd, F_UNLCK);
      return o;
    }
    if (!valid) return Own(flush);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Own(flush);  // the flusher is stuck or gone
    Wait(&st->wake, seen, std::min<Clock::duration>(left, kSlice));
  }
}

}  // namespace qv::groupsync
