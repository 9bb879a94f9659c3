/*
 * Puts a registry-style API on top of the key store. Handles are heap KeyObjects holding a
 * directory, a path and granted access bits; HKEY_LOCAL_MACHINE is a static object. Each call
 * resolves a root handle plus a backslash-separated subkey into a Target, checks the handle's
 * access bits, then reads through store::Load or writes through store::Modify under the key's
 * lock. Disk work runs inside Guarded or a try block, so exceptions come back as status codes.
 */
#include "platform/registry/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/registry/keypath.h"
#include "platform/registry/keystore.h"

namespace qv::reg {
namespace {

// The root stores no directory; DirOf looks up store::RootDir() on each use, so a change to the
// configured directory applies from the next call.
KeyObject g_local_machine{std::string(), kRootName, KEY_ALL_ACCESS, true};

// If the requested access includes any of these rights, opening the key also requires write
// permission on its directory.
constexpr uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000 /* delete */ |
                                  0x00040000 /* write DAC */ | 0x00080000 /* write owner */;

// parent_dir stays empty when no components are given; base_dir and base_path are the root
// handle's own directory and path.
struct Target {
  std::string dir;
  std::string parent_dir;
  std::string path;
  std::vector<std::string> parts;  // components below the base
  std::string base_dir;
  std::string base_path;
};

std::string DirOf(const KeyObject* key) { return key->predefined ? store::RootDir() : key->dir; }

// The root key always exists, even before its directory does.
LSTATUS LoadValues(const KeyObject* key, RegSection* section) {
  LSTATUS st = store::Load(DirOf(key), section);
  return st == ERROR_KEY_DELETED && key->predefined ? ERROR_SUCCESS : st;
}

// Nothing is checked on disk here. For example, HKEY_LOCAL_MACHINE with "SOFTWARE\\A" gives parts
// {SOFTWARE, A}; dir becomes RootDir() plus the two encoded components; parent_dir is SOFTWARE's
// directory; and path appends "\\SOFTWARE\\A" to the root's path, unencoded.
LSTATUS Resolve(HKEY root, const char* subkey, Target* t) {
  if (!root) return ERROR_INVALID_HANDLE;
  if (!SplitKeyPath(subkey ? subkey : "", &t->parts)) return ERROR_INVALID_PARAMETER;
  t->base_dir = DirOf(root);
  t->base_path = root->path;
  t->dir = t->base_dir;
  t->parent_dir.clear();
  t->path = t->base_path;
  for (const std::string& part : t->parts) {
    std::string enc = EncodeComponent(part);
    // A component whose encoding is empty cannot name a directory and is refused.
    if (enc.empty()) return ERROR_INVALID_PARAMETER;
    t->parent_dir = t->dir;
    t->dir += "/" + enc;
    t->path += "\\" + part;
  }
  return ERROR_SUCCESS;
}

// Refuses names longer than kMaxValueNameLength and any control byte below 0x20; the empty name is
// allowed.
bool ValidValueName(const char* name) {
  size_t n = std::strlen(name);
  if (n > kMaxValueNameLength) return false;
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(name[i]) < 0x20) return false;
  }
  return true;
}

// A path that exists but is not a directory counts as not found.
LSTATUS CheckDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return store::FromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

// Permissions are checked once, at open, with the effective identity. Later calls test only the
// access bits stored in the handle, which the caller owns until CloseKey.
LSTATUS OpenResolved(const Target& t, uint32_t access, HKEY* key) {
  LSTATUS st = CheckDir(t.dir);
  if (st != ERROR_SUCCESS) return st;
  if (!store::CanRead(t.dir)) return ERROR_ACCESS_DENIED;
  if ((access & kWriteRights) && !store::CanWrite(t.dir)) return ERROR_ACCESS_DENIED;
  *key = new KeyObject{t.dir, t.path, access, false};
  return ERROR_SUCCESS;
}

// bad_alloc becomes ERROR_OUTOFMEMORY, and any other exception becomes ERROR_WRITE_FAULT.
template <typename F>
LSTATUS Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_WRITE_FAULT;
  }
}

// An existing child directory succeeds without taking the parent's lock, and `created` stays
// false.
LSTATUS CreateChild(const std::string& parent, const std::string& dir, const std::string& path,
                    bool* created) {
  *created = false;
  LSTATUS st = CheckDir(dir);
  if (st == ERROR_SUCCESS) return st;
  if (st != ERROR_FILE_NOT_FOUND) return st;
  if (!store::CanWrite(parent)) return ERROR_ACCESS_DENIED;
  // The parent's lock keeps a concurrent DeleteKey of the parent out.
  store::KeyLock lock;
  st = lock.Acquire(parent);
  if (st != ERROR_SUCCESS) return st;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // EEXIST means another creator made the name first, which is a success when it is a directory.
    if (errno == EEXIST) return CheckDir(dir);
    return store::FromErrno(errno);
  }
  *created = true;
  // The value file records the key's name as first written.
  return store::Modify(dir, path, [](RegSection&) { return ERROR_SUCCESS; });
}

}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &g_local_machine;

LSTATUS OpenKey(HKEY root, const char* subkey, uint32_t access, HKEY* key) {
  if (!key) return ERROR_INVALID_PARAMETER;
  *key = nullptr;
  return Guarded([&] {
    Target t;
    LSTATUS st = Resolve(root, subkey, &t);
    if (st != ERROR_SUCCESS) return st;
    return OpenResolved(t, access, key);
  });
}

// The root's own directory is created with MakeDirs; each component below it is made under its
// parent's lock. `created` reflects only the last component, because CreateChild resets `made` at
// each step.
LSTATUS CreateKey(HKEY root, const char* subkey, uint32_t access, HKEY* key, bool* created) {
  if (!key) return ERROR_INVALID_PARAMETER;
  *key = nullptr;
  if (created) *created = false;
  return Guarded([&] {
    Target t;
    LSTATUS st = Resolve(root, subkey, &t);
    if (st != ERROR_SUCCESS) return st;
    if (root->predefined && !qv::paths::MakeDirs(t.base_dir, 0755)) {
      // If MakeDirs failed but the directory exists, the failure was one of permission.
      return CheckDir(t.base_dir) == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : store::FromErrno(errno);
    }
    std::string dir = t.base_dir;
    std::string path = t.base_path;
    bool made = false;
    for (const std::string& part : t.parts) {
      std::string child = dir + "/" + EncodeComponent(part);
      path += "\\" + part;
      st = CreateChild(dir, child, path, &made);
      if (st != ERROR_SUCCESS) return st;
      dir = child;
    }
    st = OpenResolved(t, access, key);
    if (st == ERROR_SUCCESS && created) *created = made;
    return st;
  });
}

// The static root is never freed, so closing it only returns success.
LSTATUS CloseKey(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!key->predefined) delete key;
  return ERROR_SUCCESS;
}

// With null `data`, only the size is returned. A short buffer gets ERROR_MORE_DATA with *size set
// to the needed count, e.g. a 6-byte value in a 4-byte buffer sets *size to 6.
LSTATUS QueryValue(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  return Guarded([&] {
    RegSection section;
    LSTATUS st = LoadValues(key, &section);
    if (st != ERROR_SUCCESS) return st;
    // A null name looks up the value with the empty name.
    long at = FindValue(section.values, name ? name : "");
    if (at < 0) return ERROR_FILE_NOT_FOUND;
    const RegValue& v = section.values[static_cast<size_t>(at)];
    uint32_t needed = static_cast<uint32_t>(v.data.size());
    if (type) *type = v.type;
    if (!data) {
      if (size) *size = needed;
      return ERROR_SUCCESS;
    }
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, v.data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
  });
}

// Zero-size data may have a null pointer. An existing value is replaced in place, keeping its
// position; a new value is appended.
LSTATUS SetValue(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (!name) name = "";
  if (!ValidValueName(name) || size > kMaxValueSize || (size && !data)) {
    return ERROR_INVALID_PARAMETER;
  }
  return Guarded([&] {
    RegValue v;
    v.name = name;
    v.type = type;
    if (size) v.data.assign(static_cast<const char*>(data), size);
    return store::Modify(DirOf(key), key->path, [&](RegSection& s) {
      long at = FindValue(s.values, v.name);
      if (at >= 0) {
        RegValue& old = s.values[static_cast<size_t>(at)];
        old.type = v.type;
        old.data = std::move(v.data);
      } else {
        s.values.push_back(std::move(v));
      }
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS DeleteValue(HKEY key, const char* name) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string n = name ? name : "";
  return Guarded([&] {
    return store::Modify(DirOf(key), key->path, [&](RegSection& s) {
      long at = FindValue(s.values, n);
      // Returning an error from the change makes Modify skip writing the file.
      if (at < 0) return ERROR_FILE_NOT_FOUND;
      s.values.erase(s.values.begin() + at);
      return ERROR_SUCCESS;
    });
  });
}

// Requires write permission on both the parent and the key. Subkeys are checked and the directory
// removed while the key's lock is held, and a key deleted in the meantime reads as not found.
LSTATUS DeleteKey(HKEY root, const char* subkey) {
  return Guarded([&] {
    Target t;
    LSTATUS st = Resolve(root, subkey, &t);
    if (st != ERROR_SUCCESS) return st;
    if (t.parts.empty()) return ERROR_ACCESS_DENIED;  // a key cannot delete itself
    st = CheckDir(t.dir);
    if (st != ERROR_SUCCESS) return st;
    if (!store::CanWrite(t.parent_dir) || !store::CanWrite(t.dir)) return ERROR_ACCESS_DENIED;
    store::KeyLock lock;
    st = lock.Acquire(t.dir);
    if (st == ERROR_KEY_DELETED) return ERROR_FILE_NOT_FOUND;
    if (st != ERROR_SUCCESS) return st;
    if (store::HasSubkeys(t.dir)) return ERROR_ACCESS_DENIED;
    return store::RemoveKeyDir(t.dir);
  });
}

LSTATUS MarkKeyPrivate(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return Guarded([&] {
    std::string dir = DirOf(key);
    // The root can be marked only once its directory exists.
    if (key->predefined && CheckDir(dir) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
    return store::MakePrivate(dir, key->path);
  });
}

LSTATUS QueryKeyPrivate(HKEY key, bool* is_private) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!is_private) return ERROR_INVALID_PARAMETER;
  *is_private = false;
  return Guarded([&] {
    std::string dir = DirOf(key);
    LSTATUS st = CheckDir(dir);
    // A missing root directory means the root is not private; a missing directory for any other
    // key means that key was deleted.
    if (st != ERROR_SUCCESS) return key->predefined ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    *is_private = store::IsPrivate(dir);
    return ERROR_SUCCESS;
  });
}

// Reports the value file's device, inode, size and modification time, and leaves the stamp at its
// defaults if anything fails. A Modify renames a new file into place, which has a different inode
// from the file it replaces.
KeyStamp QueryKeyStamp(HKEY root, const char* subkey) {
  KeyStamp stamp;
  try {
    Target t;
    if (Resolve(root, subkey, &t) != ERROR_SUCCESS) return stamp;
    struct stat st;
    if (::stat((t.dir + "/" + store::kValueFile).c_str(), &st) != 0) return stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = static_cast<uint64_t>(st.st_size);
    // For example, 2 s and 5 ns give 2000000005.
    stamp.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  } catch (...) {
  }
  return stamp;
}

// Both sizes are written even when ERROR_MORE_DATA is returned. The name size excludes the
// terminator but the buffer must hold it: a 5-character name needs *name_size of at least 6 and
// gets back 5.
LSTATUS EnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_size, uint32_t* type,
                  void* data, uint32_t* data_size) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if ((name && !name_size) || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  return Guarded([&] {
    RegSection section;
    LSTATUS st = LoadValues(key, &section);
    if (st != ERROR_SUCCESS) return st;
    if (index >= section.values.size()) return ERROR_NO_MORE_ITEMS;
    const RegValue& v = section.values[index];
    uint32_t name_len = static_cast<uint32_t>(v.name.size());
    uint32_t needed = static_cast<uint32_t>(v.data.size());
    bool short_name = name && *name_size < name_len + 1;
    bool short_data = data && *data_size < needed;
    if (type) *type = v.type;
    if (name_size) *name_size = name_len;
    if (data_size) *data_size = needed;
    if (short_name || short_data) return ERROR_MORE_DATA;
    if (name) {
      std::memcpy(name, v.name.data(), name_len);
      name[name_len] = '\0';
    }
    if (data && needed) std::memcpy(data, v.data.data(), needed);
    return ERROR_SUCCESS;
  });
}

// Indexes into the sorted directory listing. The decoded directory name is replaced by the last
// component of the path recorded in the child's value file when NamesEqual matches them, so the
// name comes back in its first-written case.
LSTATUS EnumKey(HKEY key, uint32_t index, char* name, uint32_t* name_size) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  return Guarded([&] {
    std::string dir = DirOf(key);
    std::vector<std::string> dirs;
    LSTATUS st = store::ListSubkeys(dir, &dirs);
    if (st != ERROR_SUCCESS) return st;
    if (index >= dirs.size()) return ERROR_NO_MORE_ITEMS;
    std::string child = DecodeComponent(dirs[index]);
    // The child's own file keeps the name's case.
    RegSection section;
    if (store::Load(dir + "/" + dirs[index], &section) == ERROR_SUCCESS) {
      size_t cut = section.path.rfind('\\');
      std::string last = cut == std::string::npos ? section.path : section.path.substr(cut + 1);
      if (NamesEqual(last, child)) child = last;
    }
    uint32_t len = static_cast<uint32_t>(child.size());
    bool short_name = *name_size < len + 1;
    *name_size = len;
    if (short_name) return ERROR_MORE_DATA;
    std::memcpy(name, child.data(), len);
    name[len] = '\0';
    return ERROR_SUCCESS;
  });
}

LSTATUS QueryDword(HKEY key, const char* name, uint32_t* value) {
  if (!value) return ERROR_INVALID_PARAMETER;
  uint32_t type = 0;
  unsigned char buf[4];
  uint32_t size = sizeof buf;
  LSTATUS st = QueryValue(key, name, &type, buf, &size);
  // A value longer than 4 bytes cannot be a DWORD here and is reported as a bad parameter.
  if (st == ERROR_MORE_DATA) return ERROR_INVALID_PARAMETER;
  if (st != ERROR_SUCCESS) return st;
  if (type != REG_DWORD || size != 4) return ERROR_INVALID_PARAMETER;
  *value = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
           static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
  return ERROR_SUCCESS;
}

// Reads the size first, then the data. The text is cut at its first NUL, so a terminated "abc" of
// size 4 yields "abc".
LSTATUS QueryString(HKEY key, const char* name, std::string* value) {
  if (!value) return ERROR_INVALID_PARAMETER;
  return Guarded([&] {
    uint32_t type = 0;
    uint32_t size = 0;
    LSTATUS st = QueryValue(key, name, &type, nullptr, &size);
    if (st != ERROR_SUCCESS) return st;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
    std::string text(size, '\0');
    st = QueryValue(key, name, &type, text.data(), &size);
    if (st != ERROR_SUCCESS) return st;  // changed in between: report as is
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
    text.resize(size);
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    *value = std::move(text);
    return ERROR_SUCCESS;
  });
}

}  // namespace qv::reg
