#include "platform/metabase/mbstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/paths/paths.h"

namespace qv::mb {

std::string StoreDir() { return qv::paths::EtcDir() + "/metabase"; }

namespace store {
namespace {

struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

struct Cache {
  std::mutex mu;
  std::string dir;
  FileId main, secret;
  bool secret_readable = true;
  std::shared_ptr<const Tree> tree;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // lives for the process
  return *cache;
}

std::atomic<PermissionRepairHandler> g_repair{nullptr};
std::atomic<uint64_t> g_writes{0};

// The mode and group a secret file may have.
void SecretMode(const std::string& dir, mode_t* mode, gid_t* group) {
  *mode = 0600;
  *group = static_cast<gid_t>(-1);
  struct stat dst;
  if (::geteuid() == 0 && ::stat(dir.c_str(), &dst) == 0 && dst.st_gid != 0) {
    *mode = 0640;
    *group = dst.st_gid;
  }
}

// A secret file root wrote for the store directory's group (0640 at most),
// seen by another user.
bool RootsSecret(const std::string& dir, const struct stat& st) {
  struct stat dst;
  return ::geteuid() != 0 && st.st_uid == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~0640) == 0 &&
         ::stat(dir.c_str(), &dst) == 0 && dst.st_gid != 0 && st.st_gid == dst.st_gid;
}

// Narrows an existing secret file that is open to others; reports it. The
// file is changed through a descriptor: the store directory is the web
// door's user's, and a link swapped in by name would take root's change.
HRESULT NarrowSecret(const std::string& dir, const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? S_OK : MB_E_WRITE_FAULT;
  struct stat st;
  mode_t mode;
  gid_t group;
  SecretMode(dir, &mode, &group);
  HRESULT hr = S_OK;
  if (::fstat(fd, &st) != 0) {
    hr = MB_E_WRITE_FAULT;
  } else if (RootsSecret(dir, st)) {
    // As root left it for the service group: the service reads it, and
    // cannot (and need not) change it.
  } else {
    bool wrong_group = (st.st_mode & 0070) && (mode == 0600 || st.st_gid != group);
    if ((st.st_mode & 07777 & ~mode) != 0 || wrong_group) {
      if (!S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0 ||
          (mode != 0600 && (::fchown(fd, 0, group) != 0 || ::fchmod(fd, mode) != 0))) {
        hr = MB_E_WRITE_FAULT;
      } else if (PermissionRepairHandler handler = g_repair.load()) {
        handler(file.c_str(), st.st_mode & 07777);
      }
    }
  }
  ::close(fd);
  return hr;
}

FileId Identify(const std::string& file) {
  FileId id;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

HRESULT FromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return MB_E_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return E_ACCESSDENIED;
    case ENOMEM:
      return E_OUTOFMEMORY;
    default:
      return MB_E_WRITE_FAULT;
  }
}

// Reads a whole file; ENOENT gives an empty text. The store directory is the
// web door's user's: a link or a FIFO there is refused, never followed or
// waited on.
HRESULT ReadFile(const std::string& file, std::string* text) {
  text->clear();
  int fd = qv::paths::OpenPlainFileForReading(file);
  if (fd < 0 && (errno == ELOOP || errno == EINVAL)) return MB_E_INVALID_DATA;
  if (fd < 0) return errno == ENOENT ? S_OK : FromErrno(errno);
  char buf[16384];
  HRESULT hr = S_OK;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      hr = FromErrno(errno);
      break;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxTextSize) {
      hr = MB_E_INVALID_DATA;
      break;
    }
  }
  ::close(fd);
  return hr;
}

void Wipe(std::string* s) {
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = '*';
  s->clear();
}

// Loads the tree if either file changed since the cached copy.
HRESULT Refresh(Cache& c) {
  std::string dir = StoreDir();
  std::string main_file = dir + "/" + kMainFile, secret_file = dir + "/" + kSecretFile;
  FileId main = Identify(main_file), secret = Identify(secret_file);
  if (c.tree && c.dir == dir && c.main == main && c.secret == secret) return S_OK;
  auto tree = std::make_shared<Tree>();
  std::string text, error;
  HRESULT hr = ReadFile(main_file, &text);
  if (Failed(hr)) return hr;
  if (!ParseText(text, tree.get(), &error)) return MB_E_INVALID_DATA;
  bool secret_readable = true;
  hr = ReadFile(secret_file, &text);
  if (hr == E_ACCESSDENIED) {
    secret_readable = false;
  } else if (Failed(hr)) {
    return hr;
  } else {
    Tree secrets;
    bool ok = ParseText(text, &secrets, &error);
    Wipe(&text);
    if (!ok) return MB_E_INVALID_DATA;
    // Secure values join keys that exist; those of deleted keys are dropped.
    for (auto& [lower, node] : secrets.nodes) {
      auto it = tree->nodes.find(lower);
      if (it == tree->nodes.end()) continue;
      for (auto& [id, rec] : node.values) {
        rec.attributes |= METADATA_SECURE;
        it->second.values[id] = std::move(rec);
      }
    }
  }
  c.dir = dir;
  c.main = main;
  c.secret = secret;
  c.secret_readable = secret_readable;
  c.tree = std::move(tree);
  return S_OK;
}

bool HasSecure(const Tree& tree) {
  for (const auto& [lower, node] : tree.nodes) {
    for (const auto& [id, rec] : node.values) {
      if (rec.attributes & METADATA_SECURE) return true;
    }
  }
  return false;
}

// Writes `text` to `file` through a temporary file and a rename. `secret`
// files are 0600, or 0640 with the directory's group when root writes and
// that group is not root's; other files root writes belong to the
// directory's owner.
HRESULT Replace(const std::string& dir, const std::string& file, const std::string& text,
                bool secret) {
  std::string tmpl = file + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600 whatever the umask
  if (fd < 0) return FromErrno(errno);
  auto fail = [&](HRESULT hr) {
    ::close(fd);
    ::unlink(name.data());
    return hr;
  };
  mode_t mode = 0644;
  if (secret) {
    gid_t group;
    SecretMode(dir, &mode, &group);
    if (mode != 0600 && ::fchown(fd, 0, group) != 0) return fail(MB_E_WRITE_FAULT);
  } else if (::geteuid() == 0) {
    // Root's edit leaves the settings file to the store directory's owner
    // (the web door's service user), who must still write it afterwards.
    struct stat dst;
    if (::stat(dir.c_str(), &dst) == 0 && dst.st_uid != 0 && ::fchown(fd, dst.st_uid, dst.st_gid) != 0) {
      return fail(MB_E_WRITE_FAULT);
    }
  }
  if (::fchmod(fd, mode) != 0) return fail(MB_E_WRITE_FAULT);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(MB_E_WRITE_FAULT);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(MB_E_WRITE_FAULT);
  if (::close(fd) != 0) {
    ::unlink(name.data());
    return MB_E_WRITE_FAULT;
  }
  if (::rename(name.data(), file.c_str()) != 0) {
    HRESULT hr = FromErrno(errno);
    ::unlink(name.data());
    return hr;
  }
  return S_OK;
}

}  // namespace

int Lock(bool write, uint32_t timeout_ms, HRESULT* hr) {
  std::string dir = StoreDir();
  if (write && !qv::paths::MakeDirs(dir, 0755)) {
    *hr = E_ACCESSDENIED;
    return -1;
  }
  std::string lock_file = dir + "/" + kLockFile;
  // The store directory is the web door's user's: a link in the lock's place
  // is not followed (root would create the file it names).
  // Nor is a FIFO there waited on.
  int fd = qv::paths::OpenPlainFileForReading(lock_file);
  if (fd < 0 && errno != EINVAL) fd = qv::paths::OpenPlainFile(lock_file, O_RDONLY | O_CREAT, 0644);
  if (fd < 0 && !write) {
    // A reader that cannot make the lock file sees a store nobody has
    // written yet; nothing it reads can change under it.
    fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      *hr = S_OK;
      return fd;
    }
  }
  if (fd < 0) {
    *hr = FromErrno(errno);
    return -1;
  }
  if (write) {
    std::string main_file = dir + "/" + kMainFile;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0 ||
        (::faccessat(AT_FDCWD, main_file.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)) {
      ::close(fd);
      *hr = E_ACCESSDENIED;
      return -1;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int op = (write ? LOCK_EX : LOCK_SH) | LOCK_NB;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, op) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *hr = FromErrno(errno);
      ::close(fd);
      return -1;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      *hr = MB_E_PATH_BUSY;
      return -1;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  *hr = S_OK;
  return fd;
}

HRESULT Snapshot(std::shared_ptr<const Tree>* tree) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  HRESULT hr = Refresh(c);
  if (Failed(hr)) return hr;
  *tree = c.tree;
  return S_OK;
}

HRESULT Modify(const std::function<HRESULT(Tree&)>& change) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  std::string store_dir = StoreDir();
  HRESULT hr = NarrowSecret(store_dir, store_dir + "/" + kSecretFile);
  if (Failed(hr)) return hr;
  hr = Refresh(c);
  if (Failed(hr)) return hr;
  Tree copy = *c.tree;
  hr = change(copy);
  if (hr != S_OK) return hr;
  std::string dir = StoreDir();
  bool secure_before = HasSecure(*c.tree), secure_after = HasSecure(copy);
  if ((secure_before || secure_after) && !c.secret_readable) return E_ACCESSDENIED;
  std::string secret_text = FormatTree(copy, true), old_secret = FormatTree(*c.tree, true);
  bool secret_changed = secret_text != old_secret;
  Wipe(&old_secret);
  if (secret_changed) {
    hr = Replace(dir, dir + "/" + kSecretFile, secret_text, true);
    Wipe(&secret_text);
    if (Failed(hr)) return hr;
  } else {
    Wipe(&secret_text);
  }
  hr = Replace(dir, dir + "/" + kMainFile, FormatTree(copy, false), false);
  if (Failed(hr)) return hr;
  c.dir = dir;
  c.main = Identify(dir + "/" + kMainFile);
  c.secret = Identify(dir + "/" + kSecretFile);
  c.tree = std::make_shared<const Tree>(std::move(copy));
  g_writes.fetch_add(1);
  return S_OK;
}

}  // namespace store

std::string StoreStamp() {
  std::string dir = StoreDir(), stamp = dir;
  for (const char* file : {store::kMainFile, store::kSecretFile}) {
    store::FileId id = store::Identify(dir + "/" + file);
    stamp += id.exists ? ":" + std::to_string(id.dev) + "," + std::to_string(id.ino) + "," +
                             std::to_string(id.size) + "," + std::to_string(id.mtime_ns)
                       : ":-";
  }
  return stamp;
}

uint64_t WriteGeneration() { return store::g_writes.load(); }

void SetPermissionRepairHandler(PermissionRepairHandler handler) { store::g_repair.store(handler); }

bool WritesSharedSecrets() { return ::geteuid() == 0; }

}  // namespace qv::mb
