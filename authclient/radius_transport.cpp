#include "authclient/radius_transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

}  // namespace

Exchanged Send(const Exchange& to, const std::vector<Attribute>& attributes, const std::string& password,
               Reply* reply, ReplyCheck* last_refusal) {
  uint8_t id = 0;
  Authenticator authenticator{};
  if (!RandomBytes(&id, 1) || !RandomBytes(authenticator.data(), authenticator.size())) return Exchanged::kError;
  std::string packet;
  if (!BuildAccessRequest(id, authenticator, attributes, password, to.secret, &packet)) return Exchanged::kError;
  int fd = Connect(to);
  if (fd < 0) {
    Wipe(packet);
    return Exchanged::kNoAnswer;
  }
  Exchanged result = Exchanged::kNoAnswer;
  char buf[kMaxPacket + 1];
  for (unsigned attempt = 0; attempt <= to.retries && result == Exchanged::kNoAnswer; ++attempt) {
    ssize_t sent;
    do sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno == ECONNREFUSED) break;  // port closed: this server is down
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
    if (refused) break;
  }
  ::close(fd);
  Wipe(packet);
  return result;
}

}  // namespace kel::radius
