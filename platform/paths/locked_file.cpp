/*
 * Opens a plain file and forces its mode, takes an exclusive `flock`, and reads the whole bounded
 * content. It lets the caller's function edit that content, then rewrites the file in place and
 * syncs it. Closing the descriptor releases the lock.
 */
#include "platform/paths/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths/paths.h"

namespace qv::paths {
namespace {

// The buffer is one byte larger, so a longer file shows up as 4097 bytes read and gets EFBIG.
constexpr size_t kMaxRecord = 4096;

int ReadAll(int fd, std::string* out) {
  char buffer[kMaxRecord + 1];
  size_t have = 0;
  while (have < sizeof buffer) {
    // Positional reads start at offset 0 whatever the descriptor's offset.
    ssize_t n = ::pread(fd, buffer + have, sizeof buffer - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > kMaxRecord) return EFBIG;
  out->assign(buffer, have);
  return 0;
}

// Truncates and rewrites the same inode, so every process locking this path keeps locking the same
// file.
int Rewrite(int fd, const std::string& content) {
  if (::ftruncate(fd, 0) != 0) return errno;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write becomes EIO instead of looping forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

int UpdateLockedFile(const std::string& path, unsigned mode,
                     const std::function<bool(std::string* content)>& change) {
  int fd = OpenPlainFile(path, O_RDWR | O_CREAT, mode);
  if (fd < 0) return errno;
  int error = 0;
  // Sets the mode even on an existing file and whatever the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
  while (error == 0 && ::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) error = errno;
  }
  std::string content;
  if (error == 0) error = ReadAll(fd, &content);
  // When `change` answers false the file is left as it was and 0 is returned.
  if (error == 0 && change(&content)) error = Rewrite(fd, content);
  ::close(fd);  // releases the lock
  return error;
}

}  // namespace qv::paths
