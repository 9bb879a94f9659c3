/*
 * Keeps one webgated per run directory with an exclusive, non-blocking flock on a lock file that
 * holds its holder's process id and a newline.
 */
#include "web/host/instance_note.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/paths/paths.h"

namespace webgated {

bool TakeInstanceLock(std::string* other) {
  const std::string path = qv::paths::RunDir() + "/webgated.lock";
  // Kept open (and locked) until the process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char buffer[32] = {};
    ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    other->clear();
    // Only the leading digits count, so the newline ends the id; an empty file or a failed read
    // gives "".
    for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i) other->push_back(buffer[i]);
    ::close(fd);
    return false;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) qv::paths::WriteAll(fd, pid);
  return true;
}

}  // namespace webgated
