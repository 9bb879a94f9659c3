// Unix-domain socket transport: framing, server loop, client call.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/paths/paths.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_internal.h"

namespace qv::rpc {
namespace {

// Connections beyond the busy call slots wait in this kernel queue.
constexpr int kBacklog = 16;

// Uses the monotonic clock, so deadlines are unaffected by changes to the wall clock.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Stores go through a volatile pointer so the compiler keeps them even though the vector is
// cleared right after. clear keeps the capacity, so the overwritten bytes are what remains in the
// buffer.
void WipeVector(std::vector<uint8_t>* v) {
  volatile uint8_t* p = v->data();
  for (size_t i = 0; i < v->size(); ++i) p[i] = '*';
  v->clear();
}

// Waits until `fd` is ready for `events` or the deadline passes.
uint32_t WaitReady(int fd, short events, int64_t deadline) {
  for (;;) {
    // The time left is recomputed on every pass, so EINTR retries never run past the deadline.
    int64_t left = deadline - NowMs();
    if (left <= 0) return kRpcCallTimeout;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return kRpcOk;
    if (r == 0) return kRpcCallTimeout;
    if (errno != EINTR) return kRpcCallFailed;
  }
}

uint32_t WriteAll(int fd, const uint8_t* p, size_t n, int64_t deadline) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. MSG_DONTWAIT keeps each
    // send from blocking past the deadline; a full buffer waits in WaitReady.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      uint32_t s = WaitReady(fd, POLLOUT, deadline);
      if (s != kRpcOk) return s;
      continue;
    }
    return kRpcCallFailed;
  }
  return kRpcOk;
}

// Reads exactly n bytes; kRpcCallFailed on a closed connection.
uint32_t ReadAll(int fd, uint8_t* p, size_t n, int64_t deadline) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    // A zero-byte recv is an orderly close, for example a server that ends the call without
    // answering.
    if (r == 0) return kRpcCallFailed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      uint32_t s = WaitReady(fd, POLLIN, deadline);
      if (s != kRpcOk) return s;
      continue;
    }
    return kRpcCallFailed;
  }
  return kRpcOk;
}

uint32_t WriteFrame(int fd, const std::vector<uint8_t>& body, int64_t deadline) {
  if (body.size() > kMaxFrame) return kRpcProtocolError;
  uint8_t head[4];
  // The length is sent little-endian: a 300-byte body gives the header bytes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(body.size() >> (8 * i));
  uint32_t s = WriteAll(fd, head, sizeof head, deadline);
  return s == kRpcOk ? WriteAll(fd, body.data(), body.size(), deadline) : s;
}

uint32_t ReadFrame(int fd, std::vector<uint8_t>* body, int64_t deadline) {
  uint8_t head[4];
  uint32_t s = ReadAll(fd, head, sizeof head, deadline);
  if (s != kRpcOk) return s;
  const uint32_t n = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                     static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
  // Checked before allocating, so a bogus header cannot make the reader allocate more than
  // kMaxFrame (1 MiB).
  if (n > kMaxFrame) return kRpcProtocolError;
  body->assign(n, 0);
  s = ReadAll(fd, body->data(), n, deadline);
  // A partly read body is wiped so no fragment of it stays in the caller's vector.
  if (s != kRpcOk) WipeVector(body);
  return s;
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Room is kept for the terminating NUL, so a path as long as sun_path itself (108 on Linux) is
  // rejected.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool IsEndpointChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

// Holds state shared by the caller's thread, the accept thread and each call thread. mutex guards
// inFlight and pairs with cv, which ServeOne signals when a slot frees and StopListening signals
// on stop. wake is a pipe whose read end AcceptLoop polls along with fd, so StopListening can
// interrupt that poll.
struct Server {
  std::string path;
  unsigned maxCalls = kDefaultMaxCalls;
  int requestTimeoutMs = kDefaultRequestTimeoutMs;
  int fd = -1;
  int wake[2] = {-1, -1};
  bool bound = false;
  dev_t dev = 0;  // identity of the socket file we bound
  ino_t ino = 0;
  Handler handler = nullptr;
  void* arg = nullptr;
  std::thread acceptor;
  // The accept loop reads this outside the mutex, so it is atomic.
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable cv;
  unsigned inFlight = 0;
};

std::string EndpointPath(const std::string& endpoint) {
  // Replaced characters mean "KELAgent DT" becomes "KELAgent_DT", so two names that differ only in
  // replaced characters share one socket file.
  if (endpoint.empty() || endpoint.size() > 64) return {};
  std::string name;
  for (char c : endpoint) name.push_back(IsEndpointChar(c) ? c : '_');
  std::string path = qv::paths::RunDir() + "/" + name + ".sock";
  sockaddr_un addr;
  // The address is filled in only to check that the full path fits sun_path.
  return FillAddress(path, &addr) ? path : std::string();
}

namespace {

// Runs on its own detached thread for each accepted connection. It owns fd and must give back the
// slot AcceptLoop counted.
void ServeOne(Server* server, int fd) {
  CallContext call{fd};
  std::vector<uint8_t> request, reply;
  // The deadline covers the whole request, so a client that sends a header and then stalls is
  // dropped after requestTimeoutMs.
  const int64_t deadline = NowMs() + server->requestTimeoutMs;
  if (ReadFrame(fd, &request, deadline) == kRpcOk &&
      server->handler(&call, request, &reply, server->arg)) {
    // The answer goes out within its own bound.
    WriteFrame(fd, reply, NowMs() + server->requestTimeoutMs);
  }
  // Both buffers are wiped on every path, including a request that failed to read or that the
  // handler rejected.
  WipeVector(&request);
  WipeVector(&reply);
  ::close(fd);
  // The decrement and notify happen under the lock, after the connection is closed, so
  // StopListening's wait for inFlight == 0 only ends once this call has released its slot.
  std::lock_guard<std::mutex> lock(server->mutex);
  --server->inFlight;
  server->cv.notify_all();
}

void AcceptLoop(Server* server) {
  for (;;) {
    {
      // A free call slot first; connections meanwhile wait in the queue.
      std::unique_lock<std::mutex> lock(server->mutex);
      // While maxCalls calls are running, nothing is accepted, so extra clients stay in the kernel
      // queue instead of taking a thread.
      server->cv.wait(lock, [&] { return server->stopping.load() || server->inFlight < server->maxCalls; });
    }
    if (server->stopping.load()) return;
    pollfd p[2] = {{server->fd, POLLIN, 0}, {server->wake[0], POLLIN, 0}};
    // Waits on both the listening socket and the wake pipe, so a byte from StopListening ends the
    // loop even when no client arrives.
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || server->stopping.load() || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // When out of descriptors or memory, sleeps 10 ms so the loop does not spin while the
      // pending connection stays queued.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::usleep(10000);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(server->mutex);
      // The slot is counted before the thread starts, so the next cv.wait already sees it as
      // taken.
      ++server->inFlight;
    }
    // If no thread can be created, the connection is closed unanswered and the slot is given back.
    try {
      std::thread(ServeOne, server, fd).detach();
    } catch (...) {
      ::close(fd);
      std::lock_guard<std::mutex> lock(server->mutex);
      --server->inFlight;
      server->cv.notify_all();
    }
  }
}

}  // namespace

uint32_t CreateServer(const std::string& endpoint, unsigned maxCalls, Server** out) {
  *out = nullptr;
  const std::string path = EndpointPath(endpoint);
  // maxCalls of 0 would leave AcceptLoop waiting forever for a free slot, so it is refused here.
  if (path.empty() || maxCalls == 0) return kRpcInvalidEndpoint;
  if (!qv::paths::MakeDirs(qv::paths::RunDir(), 0755)) return kRpcInvalidEndpoint;
  auto* server = new (std::nothrow) Server;
  if (!server) return kRpcOutOfResources;
  server->path = path;
  server->maxCalls = maxCalls;
  server->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The wake pipe is non-blocking so StartListening can drain it without stalling. Partial setup
  // is released through DestroyServer.
  if (server->fd < 0 || ::pipe2(server->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    DestroyServer(server);
    return kRpcOutOfResources;
  }
  *out = server;
  return kRpcOk;
}

uint32_t RegisterEndpoint(Server* server) {
  if (!server) return kRpcInvalidEndpoint;
  // A second call after a successful bind does nothing.
  if (server->bound) return kRpcOk;
  sockaddr_un addr;
  if (!FillAddress(server->path, &addr)) return kRpcInvalidEndpoint;
  // Others may connect: the socket file is made 0666 through the umask at
  // bind. Never chmod by name afterwards: the directory may be a group's to
  // write, and a link swapped in would take the mode instead.
  const mode_t old = ::umask(0111);
  int r = ::bind(server->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old);
  // The probe tells a stale file from a live one: ECONNREFUSED means nobody listens, so the file
  // is removed and bind is tried once more. Any other outcome counts as a live server.
  if (r != 0 && err == EADDRINUSE) {
    // A server that is gone leaves its file behind; a live one answers.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return kRpcOutOfResources;
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int probeErr = errno;
    ::close(probe);
    if (live || probeErr != ECONNREFUSED) return kRpcDuplicateEndpoint;
    ::unlink(server->path.c_str());
    const mode_t again = ::umask(0111);
    r = ::bind(server->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    err = errno;
    ::umask(again);
  }
  // A second EADDRINUSE means another process bound the path between the unlink and this bind.
  if (r != 0) return err == EADDRINUSE ? kRpcDuplicateEndpoint : kRpcInvalidEndpoint;
  struct stat st{};
  // lstat confirms the path is now a socket and not a link; otherwise the file is removed and
  // registration fails.
  if (::lstat(server->path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    ::unlink(server->path.c_str());
    return kRpcSecurityFailed;
  }
  server->dev = st.st_dev;
  server->ino = st.st_ino;
  server->bound = true;
  // bound is already true here, so StopListening still removes the file even if listen fails.
  if (::listen(server->fd, kBacklog) != 0) return kRpcOutOfResources;
  return kRpcOk;
}

uint32_t StartListening(Server* server, Handler handler, void* arg) {
  if (!server || !handler) return kRpcInvalidEndpoint;
  if (!server->bound) return kRpcNotListening;
  // A joinable thread means an earlier StartListening was not followed by StopListening.
  if (server->acceptor.joinable()) return kRpcAlreadyListening;
  server->handler = handler;
  server->arg = arg;
  server->stopping = false;
  // Drains any byte an earlier StopListening left in the pipe; otherwise the new accept loop would
  // end at once.
  char drain[16];
  while (::read(server->wake[0], drain, sizeof drain) > 0) {
  }
  try {
    server->acceptor = std::thread(AcceptLoop, server);
  } catch (...) {
    return kRpcOutOfResources;
  }
  return kRpcOk;
}

uint32_t StopListening(Server* server) {
  if (!server) return kRpcNotListening;
  uint32_t status = kRpcNotListening;
  if (server->acceptor.joinable()) {
    // stopping is set before the wake byte is written and cv is notified, so the loop sees it
    // whether it sits in cv.wait or in poll.
    server->stopping = true;
    const char byte = 1;
    (void)!::write(server->wake[1], &byte, 1);
    server->cv.notify_all();
    server->acceptor.join();
    // Calls in progress end within their request and answer bounds.
    std::unique_lock<std::mutex> lock(server->mutex);
    server->cv.wait(lock, [&] { return server->inFlight == 0; });
    status = kRpcOk;
  }
  if (server->bound) {
    // Only our own file: a newer server may have replaced it.
    struct stat st{};
    // Device and inode are compared so a file that a newer server bound at the same path is left
    // in place.
    if (::stat(server->path.c_str(), &st) == 0 && st.st_dev == server->dev && st.st_ino == server->ino)
      ::unlink(server->path.c_str());
    server->bound = false;
  }
  if (server->fd >= 0) {
    ::close(server->fd);
    // A bound socket cannot be bound again, so a fresh unbound socket replaces it and
    // RegisterEndpoint can run again on this server.
    server->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  return status;
}

void DestroyServer(Server* server) {
  if (!server) return;
  // Stopping first means the accept thread and all call threads are finished before the memory is
  // freed.
  StopListening(server);
  if (server->fd >= 0) ::close(server->fd);
  for (int fd : server->wake)
    if (fd >= 0) ::close(fd);
  delete server;
}

void SetRequestTimeoutForTest(Server* server, int milliseconds) {
  if (server) server->requestTimeoutMs = milliseconds;
}

uint32_t Call(const std::string& endpoint, const std::vector<uint8_t>& request,
              std::vector<uint8_t>* reply, int timeoutMs, PeerIdentity* server) {
  // Cleared first, so the caller sees an empty reply after any failure that reads no reply.
  reply->clear();
  sockaddr_un addr;
  const std::string path = EndpointPath(endpoint);
  if (path.empty() || !FillAddress(path, &addr)) return kRpcInvalidEndpoint;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kRpcOutOfResources;
  uint32_t status = kRpcOk;
  // Connecting to a server whose queue is full waits at most the timeout.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // EAGAIN or EINPROGRESS counts as a timeout; any other error, such as ENOENT or ECONNREFUSED,
    // means nobody is listening.
    status = (errno == EAGAIN || errno == EINPROGRESS) ? kRpcCallTimeout : kRpcServerUnavailable;
  }
  if (status == kRpcOk) {
    // Whoever bound the socket file first is who we talk to: it must be one
    // we would trust with what we send and believe what it answers.
    CallContext call{fd};
    PeerIdentity peer;
    // A missing credential, or a uid that is neither root nor this process's effective user, stops
    // the call before any request byte is sent.
    if (!PeerCredentials(&call, &peer)) {
      status = kRpcServerNotTrusted;
    } else {
      if (server) *server = peer;
      if (peer.uid != 0 && peer.uid != ::geteuid()) status = kRpcServerNotTrusted;
    }
  }
  // One deadline covers both sending and receiving, so a slow send leaves less time for the
  // answer.
  const int64_t deadline = NowMs() + timeoutMs;
  if (status == kRpcOk) status = WriteFrame(fd, request, deadline);
  if (status == kRpcOk) status = ReadFrame(fd, reply, deadline);
  ::close(fd);
  return status;
}

}  // namespace qv::rpc
