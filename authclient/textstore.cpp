/*
 * Reads and rewrites the token store's text file under the directory's lock file. ReadTextStore
 * and UpdateTextStore stat the directory, hold a LockFile (shared or exclusive) for the whole
 * call, read the file with ReadFile and parse it; an update then runs the caller's change and, if
 * it asks, serialises the Store and hands it to WriteAtomically, which replaces the file by rename
 * while the exclusive lock is still held. The lock goes when LockFile leaves scope at return.
 */
#include "authclient/textstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths/paths.h"

namespace kel {
namespace {

class LockFile {
 public:
  LockFile(const std::string& dir, bool exclusive) {
    // The directory is the services' group's: a link put in the lock's place
    // is replaced, never followed (root would lock and chmod what it names).
    fd_ = qv::paths::OpenPlainFile(dir + "/store.lock", O_RDWR | O_CREAT, kStoreFileMode);
    if (fd_ < 0) return;
    // Group members open it read-write.
    struct stat st {};
    // Only the owner may chmod; a lock file made by another user keeps its mode, and an fchmod
    // error is ignored.
    if (::fstat(fd_, &st) == 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd_, kStoreFileMode);
    struct flock fl {};
    // l_start and l_len stay zero, so the lock covers the whole file.
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
      // OFD locks belong to the open description, not the process, so two threads that each open
      // the lock file exclude each other; SETLKW blocks until granted.
      rc = ::fcntl(fd_, F_OFD_SETLKW, &fl);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);  // closing the description releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A missing file is kMissing rather than an error, so callers can treat it as an empty store.
StoreResult ReadFile(const std::string& path, std::string* text, std::string* error) {
  // Only a plain file is read: never a link's target, never a FIFO's writer.
  int fd = qv::paths::OpenPlainFileForReading(path);
  if (fd < 0) {
    if (errno == ENOENT) return StoreResult::kMissing;
    if (error) *error = path + ": " + (errno == EINVAL ? "not a plain file" : std::strerror(errno));
    return StoreResult::kIoError;
  }
  std::string out;
  char buf[8192];
  StoreResult result = StoreResult::kOk;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = path + ": " + std::strerror(errno);
      result = StoreResult::kIoError;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Caps the text at 64 MiB (67,108,864 bytes); past that the read stops as kCorrupt and text is
    // left unchanged.
    if (out.size() > (64u << 20)) {
      if (error) *error = path + ": too large";
      result = StoreResult::kCorrupt;
      break;
    }
  }
  ::close(fd);
  if (result == StoreResult::kOk) *text = std::move(out);
  return result;
}

StoreResult WriteAtomically(const std::string& dir, const std::string& text, std::string* error) {
  std::string path = dir + "/store";
  std::string tmp = dir + "/.store.XXXXXX";
  // The temporary file sits in the store's own directory, so the rename below stays on one
  // filesystem and replaces the store in one step.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = dir + ": " + std::strerror(errno);
    return StoreResult::kIoError;
  }
  bool ok = ::fchmod(fd, kStoreFileMode) == 0;
  struct stat dst {};
  // Gives the file the directory's group, leaving the owner (-1) as is; a failure here is ignored.
  if (ok && ::stat(dir.c_str(), &dst) == 0) (void)!::fchown(fd, static_cast<uid_t>(-1), dst.st_gid);
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, which keeps the loop from spinning forever.
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // Data reaches the disk before the rename, so the renamed file is not left without its contents.
  if (ok && ::fdatasync(fd) != 0) ok = false;
  // errno is saved before close can overwrite it, so the message names the write or sync error.
  int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    if (error) *error = path + ": " + std::strerror(saved);
    return StoreResult::kIoError;
  }
  return StoreResult::kOk;
}

}  // namespace

std::string TextStorePath(const std::string& dir) { return dir + "/store"; }

StoreResult ReadTextStore(const std::string& dir, Store* out, std::string* error) {
  struct stat st {};
  // Reading never creates anything: a missing directory is kMissing.
  if (::stat(dir.c_str(), &st) != 0) return StoreResult::kMissing;
  LockFile lock(dir, false);
  if (!lock.held()) {
    if (error) *error = dir + "/store.lock: " + std::strerror(errno);
    return StoreResult::kIoError;
  }
  std::string text;
  StoreResult r = ReadFile(dir + "/store", &text, error);
  if (r != StoreResult::kOk) return r;
  if (!ParseStore(text, out, error)) return StoreResult::kCorrupt;
  return StoreResult::kOk;
}

StoreResult UpdateTextStore(const std::string& dir, const std::function<bool(Store&)>& change, bool create,
                        std::string* error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (!create) return StoreResult::kMissing;
    if (!MakeStoreDir(dir)) {
      if (error) *error = dir + ": " + std::strerror(errno);
      return StoreResult::kIoError;
    }
  }
  LockFile lock(dir, true);
  if (!lock.held()) {
    if (error) *error = dir + "/store.lock: " + std::strerror(errno);
    return StoreResult::kIoError;
  }
  std::string text;
  Store store;
  StoreResult r = ReadFile(dir + "/store", &text, error);
  // The directory exists here, but the store file may not; with create a missing file starts as an
  // empty Store.
  if (r == StoreResult::kMissing && !create) return r;
  if (r != StoreResult::kOk && r != StoreResult::kMissing) return r;
  if (r == StoreResult::kOk && !ParseStore(text, &store, error)) return StoreResult::kCorrupt;
  // When change answers false nothing is written, not even a missing store, and the result is
  // still kOk.
  if (!change(store)) return StoreResult::kOk;
  return WriteAtomically(dir, SerializeStore(store), error);
}

}  // namespace kel
