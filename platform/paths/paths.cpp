/*
 * Finds the system root, from a process override or else TAVRIK_ROOT, and builds the fixed
 * directories and a name prefix from it. The rest are file helpers for directories others may
 * write. One replaces a file through a temporary file and a rename. Others open only regular
 * files, never through a link and never blocking on a FIFO.
 */
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qv::paths {
namespace {

std::mutex g_mutex;
std::string g_override;

// Drops trailing slashes, so "/a//" gives "/a". "/" becomes "", matching the production root, so
// `EtcDir` gives "/etc/tavrik", not "//etc/tavrik".
std::string Trimmed(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") s.clear();
  return s;
}

}  // namespace

std::string Root() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An empty override means none was set, so the environment decides.
    if (!g_override.empty()) return g_override;
  }
  const char* env = std::getenv("TAVRIK_ROOT");
  return Trimmed(env ? env : "");
}

void SetRootForProcess(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = Trimmed(root);
}

std::string EtcDir() { return Root() + "/etc/tavrik"; }
std::string StateDir() { return Root() + "/var/lib/tavrik"; }
std::string RunDir() { return Root() + "/run/tavrik"; }
std::string LogDir() { return Root() + "/var/log/tavrik"; }

std::string NamePrefix() {
  // FNV-1a of the root: stable across processes, distinct between roots.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : Root()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  // Keeps the low 48 bits as 12 hex digits; "/tvk", 12 digits, "_" and the terminator fit easily
  // in 32 bytes.
  std::snprintf(buf, sizeof buf, "/tvk%012llx_", static_cast<unsigned long long>(h & 0xffffffffffffull));
  return buf;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos+1 skips a leading slash. For "/a/b" the parts are "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST is also returned for an existing non-directory, hence the final check.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qv::paths

namespace qv::paths {

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int WriteFileReplacing(const std::string& path, const std::string& data, unsigned mode) {
  // The temporary file sits beside the target, so the rename stays on one file system and replaces
  // the target in one step.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno;
  // `mkstemp` creates the file 0600; `fchmod` sets the requested mode without the umask.
  int error = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  if (error == 0 && !WriteAll(fd, data)) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed, leaving the target as it was.
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

namespace {

// `fd` when it is a regular file; closed with EINVAL otherwise.
int RegularOnly(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

int OpenPlainFile(const std::string& path, int flags, unsigned mode) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for its other end.
  flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  // ELOOP under O_NOFOLLOW means a link sits at the name. It is removed and the file created with
  // O_EXCL, so a link put back in between makes the open fail instead of being followed.
  if (fd < 0 && errno == ELOOP) {
    if (::unlink(path.c_str()) != 0) {
      errno = ELOOP;
      return -1;
    }
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  }
  return RegularOnly(fd);
}

int OpenPlainFileForReading(const std::string& path) {
  return RegularOnly(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace qv::paths

namespace qv::paths {

bool IsCreateError(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == EROFS ||
         error == ENAMETOOLONG || error == EISDIR;
}

}  // namespace qv::paths
