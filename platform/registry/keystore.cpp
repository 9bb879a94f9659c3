/*
 * Stores registry keys as directories on disk. Load parses a key's value file; KeyLock serialises
 * writers with flock on a per-key lock file; Modify does a locked read-modify-write that replaces
 * the value file by rename. Private keys are narrowed to owner-only modes, and each narrowing is
 * reported to a process-wide handler set by SetPermissionRepairHandler. Names starting with '@'
 * are the key's own files: listing skips them and removal deletes them, and subkeys are the other
 * subdirectories.
 */
#include "platform/registry/keystore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/paths/paths.h"

namespace qv::reg::store {
namespace {

// Owns a descriptor and closes it when it leaves scope. release hands the descriptor over, so
// early returns cannot leak it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

bool IsDir(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// The handler is atomic so it can be installed or cleared while other threads store keys; nullptr
// turns reporting off.
std::atomic<PermissionRepairHandler> g_repair{nullptr};

void ReportRepair(const std::string& path, const std::string& file, mode_t old_mode) {
  // Only the permission bits of the old mode are passed on, e.g. a regular file's 0100644 becomes
  // 0644.
  if (PermissionRepairHandler h = g_repair.load()) h(path.c_str(), file.c_str(), old_mode & 07777);
}

// Narrows a private key's directory or file to `mode` when others have any
// access to it, and reports the repair. False when it cannot be narrowed.
bool Tighten(const std::string& path, const std::string& file, mode_t mode) {
  struct stat st;
  // A missing file needs no narrowing, so ENOENT counts as success; any other lstat failure
  // returns false with errno left for the caller's FromErrno.
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT;
  // A symlink is refused because chmod would change its target instead.
  if (S_ISLNK(st.st_mode)) return false;
  // Only bits outside `mode` trigger a repair. For 0700, a directory at 0755 has 0055 extra and is
  // narrowed, while one at 0500 is left as it is.
  if ((st.st_mode & 07777 & ~mode) == 0) return true;
  if (::chmod(file.c_str(), mode) != 0) return false;
  ReportRepair(path, file, st.st_mode);
  return true;
}

// The lock file's mode: writers only.
mode_t LockMode(const struct stat& dir) { return (dir.st_mode & S_IWGRP) ? 0660 : 0600; }

// Skips ".", ".." and every '@' name, so ListSubkeys reports only child keys.
bool IsOwnEntry(const char* name) {
  return name[0] == '@' || (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)));
}

}  // namespace

std::string RootDir() { return qv::paths::EtcDir() + "/registry"; }

// Unlisted errors all map to ERROR_WRITE_FAULT, on the read paths as well.
LSTATUS FromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_OUTOFMEMORY;
    case ENAMETOOLONG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// The values are cleared first, so every error return leaves the section without values.
LSTATUS Load(const std::string& dir, RegSection* section) {
  section->values.clear();
  section->remove = false;
  std::string file = dir + "/" + kValueFile;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    // Without a value file, an existing directory is a key with no values and a missing one is a
    // deleted key.
    if (err == ENOENT) return IsDir(dir) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    return FromErrno(err);
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The limit is checked after each read, so at most one buffer beyond kMaxRegTextSize is held
    // before giving up.
    if (text.size() > kMaxRegTextSize) return ERROR_BADDB;
  }
  std::vector<RegSection> sections;
  std::string error;
  // A value file must hold at most one section and no removal entries; anything else is reported
  // as a corrupt database.
  if (!ParseRegText(text, &sections, &error) || sections.size() > 1 ||
      (sections.size() == 1 && sections[0].remove)) {
    return ERROR_BADDB;
  }
  if (sections.empty()) return ERROR_SUCCESS;
  for (const RegValue& v : sections[0].values) {
    if (v.remove) return ERROR_BADDB;
  }
  *section = std::move(sections[0]);
  return ERROR_SUCCESS;
}

// Closing the descriptor releases the flock.
KeyLock::~KeyLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes up to 20 attempts; an attempt restarts when the lock file is replaced or found unlinked.
// Once all attempts are used, an existing directory gives ERROR_ACCESS_DENIED.
LSTATUS KeyLock::Acquire(const std::string& dir) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const std::string file = dir + "/" + kLockFile;
  for (int attempt = 0; attempt < 20; ++attempt) {
    struct stat dst;
    if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return ERROR_KEY_DELETED;
    const mode_t mode = LockMode(dst);
    // Each open is its own file description, so the lock excludes threads of
    // this process too.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    // Because of O_NOFOLLOW, a symlink in the lock file's place fails with ELOOP; it is unlinked
    // and the next attempt creates a regular file.
    if (fd.get() < 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return ERROR_KEY_DELETED;
      if (err == ELOOP) {
        ::unlink(file.c_str());
        continue;
      }
      return FromErrno(err);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return FromErrno(errno);
    // The owner is foreign when it is neither root, this process's effective user nor the
    // directory's owner.
    const bool foreign = st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != dst.st_uid;
    // A file is refused if it is not regular, has a foreign owner, or has bits beyond LockMode.
    // For example, 0644 against 0600 leaves 0044, so others could open and hold it.
    if (!S_ISREG(st.st_mode) || foreign || (st.st_mode & 0777 & ~mode) != 0) {
      // Someone else may hold this one: a fresh file takes its place.
      struct stat now;
      // The name is unlinked only if it still refers to the file just inspected, so a replacement
      // made meanwhile by another writer survives.
      if (::lstat(file.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
        ::unlink(file.c_str());
      continue;
    }
    // Bits are a subset of `mode` here, so a difference means the file is narrower. For example,
    // 0600 is widened to 0660 in a group-writable directory, but only by the file's owner.
    if ((st.st_mode & 0777) != mode && st.st_uid == ::geteuid()) ::fchmod(fd.get(), mode);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return FromErrno(errno);
    }
    // Unlinked while we waited: the key was deleted, or the file replaced.
    if (::fstat(fd.get(), &st) != 0) return FromErrno(errno);
    // A lock on an unlinked file guards nothing, because later writers open a new file under the
    // name. The loop retries unless the key's directory is gone.
    if (st.st_nlink == 0) {
      if (!IsDir(dir)) return ERROR_KEY_DELETED;
      continue;
    }
    fd_ = fd.release();
    return ERROR_SUCCESS;
  }
  return IsDir(dir) ? ERROR_ACCESS_DENIED : ERROR_KEY_DELETED;
}

// lstat means a symlink named like the mark does not count.
bool IsPrivate(const std::string& dir) {
  struct stat st;
  return ::lstat((dir + "/" + kPrivateMark).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Holds the key's lock while creating the mark and narrowing the directory to 0700 and the value
// file to 0600. Marking an already private key again changes nothing.
LSTATUS MakePrivate(const std::string& dir, const std::string& path) {
  KeyLock lock;
  LSTATUS st = lock.Acquire(dir);
  if (st != ERROR_SUCCESS) return st;
  const std::string mark = dir + "/" + kPrivateMark;
  Fd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
               kPrivateFileMode));
  if (fd.get() < 0) return FromErrno(errno);
  // fchmod is needed because the creation mode is filtered by the umask and ignored when the mark
  // already existed.
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return FromErrno(errno);
  if (!Tighten(path, dir, kPrivateDirMode) ||
      !Tighten(path, dir + "/" + kValueFile, kPrivateFileMode))
    return FromErrno(errno);
  return ERROR_SUCCESS;
}

// The lock is held from before Load until after the rename, so concurrent Modify calls on one key
// run one after another and none loses another's change.
LSTATUS Modify(const std::string& dir, const std::string& path,
               const std::function<LSTATUS(RegSection&)>& change) {
  KeyLock lock;
  LSTATUS st = lock.Acquire(dir);
  if (st != ERROR_SUCCESS) return st;

  RegSection section;
  st = Load(dir, &section);
  if (st != ERROR_SUCCESS) return st;
  // A loaded section without a path, such as a new key's, takes the caller's path.
  if (section.path.empty()) section.path = path;
  st = change(section);
  if (st != ERROR_SUCCESS) return st;

  std::string file = dir + "/" + kValueFile;
  const bool priv = IsPrivate(dir);
  // The directory of a private key is narrowed on every write, so a mode widened by hand is undone
  // at the next store.
  if (priv && !Tighten(path, dir, kPrivateDirMode)) return FromErrno(errno);
  struct stat old;
  bool had_old = ::stat(file.c_str(), &old) == 0;

  // The temporary file is made in the same directory so that rename can replace the value file
  // atomically; mkostemp fills in the XXXXXX and creates the file as 0600.
  std::string tmp = file + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return FromErrno(errno);
  // After the temporary file exists, every failure removes it and leaves the old value file
  // untouched.
  auto fail = [&](LSTATUS why) {
    ::unlink(name.data());
    return why;
  };
  std::string text = FormatSection(section);
  if (!qv::paths::WriteAll(fd.get(), text)) return fail(ERROR_WRITE_FAULT);
  // Owner first: a change of owner may clear mode bits. A private key's file
  // belongs to its writer.
  if (had_old && !priv && ::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0)) {
    // Only root can give the new file back to the old owner. An original owned by root:root is
    // left to the owner the new file was created with.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) return fail(ERROR_WRITE_FAULT);
  }
  // A new file gets 0644 and a rewritten one keeps its bits, e.g. 0640 stays 0640, except in a
  // private key.
  const mode_t old_mode = had_old ? old.st_mode & 07777 : 0644;
  const mode_t mode = priv ? kPrivateFileMode : old_mode;
  if (::fchmod(fd.get(), mode) != 0) return fail(ERROR_WRITE_FAULT);
  // The data is synced before the rename, so the value file's name never points at contents not
  // yet on disk.
  if (::fsync(fd.get()) != 0) return fail(ERROR_WRITE_FAULT);
  if (::close(fd.release()) != 0) return fail(ERROR_WRITE_FAULT);
  if (::rename(name.data(), file.c_str()) != 0) return fail(FromErrno(errno));
  // The directory is synced to persist the rename; a failure to open or sync it is ignored because
  // the replacement has already happened.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  // The file's repair is reported after the directory's, with the old bits: 0644 is reported
  // because 0644 & ~0600 is 0044.
  if (priv && had_old && (old_mode & ~kPrivateFileMode)) ReportRepair(path, file, old_mode);
  return ERROR_SUCCESS;
}

// Both checks use the effective IDs (AT_EACCESS); a missing value file does not count against the
// key.
bool CanRead(const std::string& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return false;
  std::string file = dir + "/" + kValueFile;
  if (::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0 && errno != ENOENT) return false;
  return true;
}

bool CanWrite(const std::string& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  std::string file = dir + "/" + kValueFile;
  if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return false;
  return true;
}

// readdir entries of unknown type are checked with stat, which follows symlinks. Sorting keeps
// EnumKey's indexes stable between calls while the key does not change.
LSTATUS ListSubkeys(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  // A missing directory is reported as a deleted key.
  if (!d) return errno == ENOENT ? ERROR_KEY_DELETED : FromErrno(errno);
  while (struct dirent* e = ::readdir(d)) {
    if (IsOwnEntry(e->d_name)) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) is_dir = IsDir(dir + "/" + e->d_name);
    if (is_dir) names->emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return ERROR_SUCCESS;
}

bool HasSubkeys(const std::string& dir) {
  std::vector<std::string> names;
  return ListSubkeys(dir, &names) == ERROR_SUCCESS && !names.empty();
}

// Only '@' files are removed; any other file left in the directory makes rmdir fail.
LSTATUS RemoveKeyDir(const std::string& dir) {
  // A writer may recreate the lock file between the unlinks and the rmdir;
  // it then finds its lock file unlinked and gives up, and we retry.
  for (int attempt = 0; attempt < 20; ++attempt) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return FromErrno(errno);
    std::vector<std::string> own;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '@') own.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& n : own) {
      std::string p = dir + "/" + n;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
    }
    if (::rmdir(dir.c_str()) == 0) return ERROR_SUCCESS;
    if (errno != ENOTEMPTY && errno != EEXIST) return FromErrno(errno);
    // If subkeys keep the directory non-empty, the call gives up at once. Otherwise a new '@' file
    // appeared, and the next attempt clears it again.
    if (HasSubkeys(dir)) return ERROR_ACCESS_DENIED;
  }
  return ERROR_ACCESS_DENIED;
}

}  // namespace qv::reg::store

namespace qv::reg {

// Any thread may install or clear the handler, and it applies to every later repair in the
// process.
void SetPermissionRepairHandler(PermissionRepairHandler handler) { store::g_repair.store(handler); }

}  // namespace qv::reg
