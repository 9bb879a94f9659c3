#include "authclient/radius_transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "authclient/pinhash.h"
#include "authclient/textcodec.h"

namespace kel::radius {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A UDP socket connected to the server, so that only its datagrams arrive
// and a closed port shows at once as ECONNREFUSED.
int Connect(const Exchange& to) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

// Connected sockets kept between exchanges, per server: an exchange takes
// one (each carries one request at a time), so a check opens no socket and
// resolves no name once the pool is warm. A late reply left on a socket is
// dropped by the next exchange's verification. A forked child drops the
// parent's sockets, which would otherwise share their replies.
constexpr size_t kMaxIdlePerServer = 64;

struct Pool {
  std::mutex mutex;
  std::map<std::string, std::vector<int>> idle;  // "host\nport" -> sockets
};

Pool& Sockets() {
  static Pool* p = [] {
    auto* pool = new Pool;  // lives until the process ends
    ::pthread_atfork(nullptr, nullptr, [] {
      Pool& child = Sockets();
      new (&child.mutex) std::mutex;
      for (auto& [name, fds] : child.idle)
        for (int fd : fds) ::close(fd);
      child.idle.clear();
    });
    return pool;
  }();
  return *p;
}

std::string PoolKey(const Exchange& to) { return to.host + "\n" + to.port; }

int Take(const Exchange& to) {
  Pool& pool = Sockets();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto it = pool.idle.find(PoolKey(to));
    if (it != pool.idle.end() && !it->second.empty()) {
      int fd = it->second.back();
      it->second.pop_back();
      return fd;
    }
  }
  return Connect(to);
}

void Give(const Exchange& to, int fd) {
  Pool& pool = Sockets();
  std::lock_guard<std::mutex> lock(pool.mutex);
  std::vector<int>& fds = pool.idle[PoolKey(to)];
  if (fds.size() < kMaxIdlePerServer) {
    fds.push_back(fd);
    return;
  }
  ::close(fd);
}

}  // namespace

Exchanged Send(const Exchange& to, const std::vector<Attribute>& attributes, const std::string& password,
               Reply* reply, ReplyCheck* last_refusal) {
  uint8_t id = 0;
  Authenticator authenticator{};
  if (!RandomBytes(&id, 1) || !RandomBytes(authenticator.data(), authenticator.size())) return Exchanged::kError;
  std::string packet;
  if (!BuildAccessRequest(id, authenticator, attributes, password, to.secret, &packet)) return Exchanged::kError;
  int fd = Take(to);
  if (fd < 0) {
    Wipe(packet);
    return Exchanged::kNoAnswer;
  }
  Exchanged result = Exchanged::kNoAnswer;
  bool refused_any = false;
  char buf[kMaxPacket + 1];
  for (unsigned attempt = 0; attempt <= to.retries && result == Exchanged::kNoAnswer; ++attempt) {
    ssize_t sent;
    do sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno == ECONNREFUSED) {  // port closed: this server is down
      refused_any = true;
      break;
    }
    const int64_t deadline = NowMs() + int64_t(to.timeout_s) * 1000;
    bool refused = false;
    for (int64_t left; (left = deadline - NowMs()) > 0;) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        refused = errno == ECONNREFUSED;
        break;
      }
      ReplyCheck check = VerifyReply(std::string_view(buf, static_cast<size_t>(n)), id, authenticator, to.secret, reply);
      if (check == ReplyCheck::kOk) {
        result = Exchanged::kReply;
        break;
      }
      if (last_refusal) *last_refusal = check;
    }
    if (refused) {
      refused_any = true;
      break;
    }
  }
  // A socket that saw a refusal may hold another queued error: not kept.
  if (refused_any) ::close(fd);
  else Give(to, fd);
  Wipe(packet);
  return result;
}

}  // namespace kel::radius
