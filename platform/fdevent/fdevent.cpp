/*
 * Backs an event with an eventfd counter. Create opens it non-blocking and close-on-exec. Set and
 * SignalFd add one to the count, and Wait empties the count with a read, falling back to poll only
 * while there is nothing to read.
 */
#include "platform/fdevent/fdevent.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qv::fdevent {

FdEvent::~FdEvent() { Close(); }

bool FdEvent::Create() {
  Close();
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_ >= 0;
}

void FdEvent::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FdEvent::Set() { return SignalFd(fd_); }

WaitResult FdEvent::Wait(int timeout_ms) {
  if (fd_ < 0) return WaitResult::Failed;
  for (;;) {
    uint64_t count = 0;
    // One full eight-byte read returns the whole count and resets it to zero, so three Sets before
    // a Wait still give a single Signaled.
    if (::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) return WaitResult::Signaled;
    if (errno != EAGAIN && errno != EINTR) return WaitResult::Failed;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n == 0) return WaitResult::Timeout;
    if (n < 0 && errno != EINTR) return WaitResult::Failed;
  }
}

bool SignalFd(int fd) {
  if (fd < 0) return false;
  uint64_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    // EAGAIN here means the count cannot grow any further, and the event then counts as already
    // set.
    if (errno != EINTR) return errno == EAGAIN;  // count at its maximum: already set
  }
}

}  // namespace qv::fdevent
