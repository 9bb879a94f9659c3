/*
 * Creates the listening Unix socket that nginx connects to. ListenNginxSocket checks the path
 * against sun_path's size, resolves the group name, clears a leftover socket through MakeRoom,
 * binds, and sets mode and group with SetAccess before calling listen. Because access is
 * restricted before listen, connection attempts are refused while the socket is still open to
 * others. A failure after bind unlinks the path and closes the descriptor.
 */
#include "web/host/nginx_socket.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace webgated {
namespace {

bool GroupId(const std::string& name, gid_t* gid) {
  // A group entry larger than this 16 KiB buffer makes getgrnam_r fail with ERANGE, which is
  // reported as group not found.
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  // getgrnam_r returns 0 with found left null when no such group exists, hence both checks.
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

// Always returns false so callers can return its result directly; a code of 0 adds no strerror
// text.
bool Fail(std::string* error, const std::string& text, int code) {
  *error = text + (code ? std::string(": ") + std::strerror(code) : std::string());
  return false;
}

// True when nothing answers on `address`'s socket any more.
bool Stale(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only ECONNREFUSED counts as stale; any other connect failure, such as permission denied,
  // leaves the file in place and start-up fails as in use.
  bool stale = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
               errno == ECONNREFUSED;
  ::close(fd);
  return stale;
}

bool MakeRoom(const std::string& path, const sockaddr_un& address, std::string* error) {
  struct stat st {};
  // A missing path needs no room made; lstat does not follow a symlink, so one at the path fails
  // the socket check.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || Fail(error, "cannot look at " + path, errno);
  if (!S_ISSOCK(st.st_mode)) return Fail(error, path + " exists and is not a socket", 0);
  if (!Stale(address)) return Fail(error, path + " is in use by another process", 0);
  // ENOENT is accepted in case the file disappeared between the check and the unlink.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(error, "cannot remove the old " + path, errno);
  return true;
}

bool SetAccess(const std::string& path, gid_t gid, const std::string& group, std::string* error) {
  // Connecting to a Unix socket needs write permission, so 0660 admits owner and group only.
  if (::chmod(path.c_str(), 0660) != 0) return Fail(error, "cannot set the mode of " + path, errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(error, "cannot look at " + path, errno);
  // In a set-group-ID directory of that group (/run/webgated) the socket
  // has it already; elsewhere it takes root or a member of the group.
  if (st.st_gid != gid && ::lchown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return Fail(error, "cannot give " + path + " to group " + group, errno);
  }
  return true;
}

}  // namespace

int ListenNginxSocket(const std::string& path, const std::string& group, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep a terminating NUL, and the zeroed address supplies it, so the path must be
  // strictly shorter than the array.
  if (path.empty() || path[0] != '/' || path.size() >= sizeof address.sun_path) {
    Fail(error, "unix:" + path + ": an absolute path of at most " + std::to_string(sizeof address.sun_path - 1) +
                    " bytes expected", 0);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  gid_t gid = 0;
  if (!GroupId(group, &gid)) {
    Fail(error, "unix:" + path + ": group " + group + " not found (unix_socket_group)", 0);
    return -1;
  }
  if (!MakeRoom(path, address, error)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail(error, "cannot make a socket", errno);
    return -1;
  }
  // bind creates the socket file with the process umask applied; SetAccess then sets 0660
  // regardless.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail(error, "cannot listen on unix:" + path, errno);
    ::close(fd);
    return -1;
  }
  bool ok = SetAccess(path, gid, group, error);
  if (ok && ::listen(fd, SOMAXCONN) != 0) ok = Fail(error, "cannot listen on unix:" + path, errno);
  // Removing the file bind created keeps a dead socket from being left at the path.
  if (!ok) {
    ::unlink(path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace webgated
