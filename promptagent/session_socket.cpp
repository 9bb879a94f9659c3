/*
 * Unix socket plumbing shared by the agent and the service. AgentSocketPath chooses the path.
 * ListenAt builds the agent's listener after making sure no live agent holds that path. ConnectTo
 * opens the service's connection, and keeps it only when the peer's uid, read through PeerUid with
 * SO_PEERCRED, equals the one expected.
 */
#include "promptagent/session_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::promptagent {
namespace {

bool Address(const std::string& path, struct sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path needs room for a terminating zero, so the path must be strictly shorter than the
  // array; the memset supplies that zero.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

int Connect(const std::string& path) {
  struct sockaddr_un address;
  if (!Address(path, address)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string AgentSocketPath(uint32_t uid, const std::string& session) {
  const char* forced = std::getenv("TAVRIK_PROMPT_AGENT_SOCKET");
  if (forced != nullptr && *forced != '\0') return forced;
  // For example, uid 1000 and session 3 give /run/user/1000/tavrik/promptagent-3.sock.
  return "/run/user/" + std::to_string(uid) + "/tavrik/promptagent-" +
         (session.empty() ? std::string("none") : session) + ".sock";
}

int ListenAt(const std::string& path, std::string& why) {
  struct sockaddr_un address;
  if (!Address(path, address)) {
    why = "socket path too long";
    return -1;
  }
  std::string dir = path.substr(0, path.rfind('/'));
  // An existing directory is accepted as it is; only a newly made one is created with mode 0700.
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make " + dir + ": " + std::strerror(errno);
    return -1;
  }
  // A connection that succeeds means a live agent owns the path. Only when connect fails is the
  // old file treated as stale and unlinked.
  int running = Connect(path);
  if (running >= 0) {
    ::close(running);
    why = "another agent listens on " + path;
    return -1;
  }
  ::unlink(path.c_str());  // a stale socket of an agent that died
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  // Made unreachable for others from the start.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    why = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

long PeerUid(int fd) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return -1;
  return static_cast<long>(cred.uid);
}

int ConnectTo(const std::string& path, uint32_t uid, std::string& why) {
  int fd = Connect(path);
  if (fd < 0) {
    why = "no agent at " + path;
    return -1;
  }
  // Exactly the session's user: the socket's path lies in that user's hands,
  // and a root-owned socket it might lead to is no agent.
  long peer = PeerUid(fd);
  // A peer whose uid cannot be read is refused like a wrong uid.
  if (peer < 0 || static_cast<uint32_t>(peer) != uid) {
    ::close(fd);
    why = "the agent at " + path + " runs as another user";
    return -1;
  }
  return fd;
}

}  // namespace qv::promptagent
