// StoreChanges(): an inotify watch on the store directory tells whether the
// stored files were replaced, so a caller checking for changes costs one
// read that finds nothing, not a stat of each file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/metabase/mbstore.h"
#include "platform/metabase/metabase.h"

namespace qv::mb {
namespace {

constexpr uint32_t kEvents = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

struct Watch {
  std::mutex mu;
  int fd = -1;
  std::string dir;
  std::string stamp;  // without a watch: the files' stamp last seen
  uint64_t changes = 0;
};

// Set in a child: the descriptor it inherited shares the parent's queue,
// whose events are not the child's to take.
std::atomic<bool> g_forked{false};

Watch& TheWatch() {
  static Watch* watch = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_forked.store(true); });
    return new Watch;  // lives for the process
  }();
  return *watch;
}

void Drop(Watch& w) {
  if (w.fd >= 0) ::close(w.fd);
  w.fd = -1;
}

bool StoreFile(const char* name, size_t length) {
  size_t n = strnlen(name, length);
  return (n == sizeof store::kMainFile - 1 && std::memcmp(name, store::kMainFile, n) == 0) ||
         (n == sizeof store::kSecretFile - 1 && std::memcmp(name, store::kSecretFile, n) == 0);
}

// Reads the queued events; true when one concerns the stored files or the
// watch itself (which is then dropped).
bool Drain(Watch& w) {
  alignas(struct inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    ssize_t n = ::read(w.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) {
        Drop(w);
        return true;
      }
      return changed;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        Drop(w);
        return true;
      }
      changed = changed || (e->len > 0 && StoreFile(e->name, e->len));
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
}

}  // namespace

uint64_t StoreChanges() {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> guard(w.mu);
  std::string dir = StoreDir();
  if (g_forked.exchange(false) || (w.fd >= 0 && w.dir != dir)) Drop(w);
  if (w.fd >= 0) {
    if (Drain(w)) ++w.changes;
    if (w.fd >= 0) return w.changes + WriteGeneration();
  }
  // A new watch: whatever happened before it is taken for a change.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0 && ::inotify_add_watch(fd, dir.c_str(), kEvents | IN_ONLYDIR) >= 0) {
    w.fd = fd;
    w.dir = dir;
    w.stamp.clear();
    ++w.changes;
    return w.changes + WriteGeneration();
  }
  if (fd >= 0) ::close(fd);
  // No watch (no directory yet, no inotify): the files' stamp decides.
  std::string stamp = StoreStamp();
  if (stamp != w.stamp) {
    w.stamp = std::move(stamp);
    ++w.changes;
  }
  return w.changes + WriteGeneration();
}

}  // namespace qv::mb
