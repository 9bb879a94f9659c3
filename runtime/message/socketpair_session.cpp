/*
 * Provides a QVNetSession that sends and receives over a plain stream socket, and builds connected
 * pairs of them with socketpair. Read and Write poll for readiness before each transfer and stop
 * with -1 once the session deadline passes; a default Deadline means they wait without limit.
 * WriteAll sends on a raw descriptor with no deadline at all. Each SocketSession closes its
 * descriptor on Close or on destruction.
 */
#include "runtime/message/socketpair_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qv::netmsg {

SocketSession::~SocketSession() { Close(); }

void SocketSession::Close() {
  // Set to -1 so a later Close or the destructor does not close the descriptor again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Waits for `events` on `fd` until the deadline (none: without limit).
bool WaitFor(int fd, short events, QVNetSession::Deadline deadline) {
  for (;;) {
    int ms = -1;
    // A default Deadline means no limit, and poll then waits with -1.
    if (deadline != QVNetSession::Deadline{}) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ms = static_cast<int>(left.count());
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    // EINTR and poll timeouts loop back and recompute the time left, so the deadline check ends
    // the wait.
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

long SocketSession::Read(void* buffer, size_t size) {
  if (!WaitFor(fd_, POLLIN, deadline_)) return -1;
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  // 0 when the peer has closed, -1 on error or when the deadline passes first.
  return static_cast<long>(n);
}

long SocketSession::Write(const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  size_t left = size;
  while (left > 0) {
    if (!WaitFor(fd_, POLLOUT, deadline_)) return -1;
    // MSG_DONTWAIT keeps send from blocking past the deadline; EAGAIN goes back to the poll.
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return -1;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<long>(size);
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A blocking send with no deadline.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool MakeSocketSessionPair(SocketSessionPair& pair) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pair.a = std::make_unique<SocketSession>(fds[0]);
  pair.b = std::make_unique<SocketSession>(fds[1]);
  return true;
}

}  // namespace qv::netmsg
