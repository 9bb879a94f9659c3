/*
 * Implements key handles over the in-memory Tree: reads look values up in the tree that
 * store::Snapshot returns, and writes hand store::Modify a lambda that edits a Tree and returns an
 * HRESULT. OpenKey takes the store lock through store::Lock and keeps its descriptor in the Key
 * until Close, and every method first checks that descriptor. Sub-paths are joined onto the
 * handle's path and looked up by lower-cased key. Inherited reads climb parent paths, and the
 * nearest key holding the value wins.
 */
#include "platform/metabase/metabase.h"

#include <unistd.h>

#include <utility>

#include "platform/metabase/mbstore.h"
#include "platform/metabase/mbtext.h"

namespace qv::mb {
namespace {

// Tree keys are lower-cased normalized paths, so `path` must already be normalized (as JoinPath
// output is); only case is folded here.
const Node* FindNode(const Tree& tree, const std::string& path) {
  auto it = tree.nodes.find(LowerPath(path));
  return it == tree.nodes.end() ? nullptr : &it->second;
}

// Zero in `want` is a wildcard, e.g. data_type 0 matches a dword or a string alike.
bool Matches(const Record& have, const Record& want) {
  return (want.user_type == 0 || want.user_type == have.user_type) &&
         (want.data_type == 0 || want.data_type == have.data_type);
}

// Strict descendants only; the '/' check keeps "/a/bc" from counting as below "/a/b". Every other
// path is below the root, which has no separator to add.
bool IsBelow(const std::string& lower, const std::string& base_lower) {
  if (base_lower == "/") return lower != "/";
  return lower.size() > base_lower.size() && lower.compare(0, base_lower.size(), base_lower) == 0 &&
         lower[base_lower.size()] == '/';
}

// The common start of a read: the handle is open, the sub-path is valid and
// its key exists in the current tree.
HRESULT Resolve(int lock_fd, const std::string& base, const std::string& sub, std::string* full,
                std::shared_ptr<const Tree>* tree, const Node** node) {
  if (lock_fd < 0) return MB_E_INVALID_HANDLE;
  if (!JoinPath(base, sub, full)) return E_INVALIDARG;
  // The caller keeps `tree` alive, since `*node` points into it.
  HRESULT hr = store::Snapshot(tree);
  if (Failed(hr)) return hr;
  *node = FindNode(**tree, *full);
  return *node ? S_OK : MB_E_PATH_NOT_FOUND;
}

}  // namespace

HRESULT OpenKey(const std::string& path, uint32_t access, uint32_t timeout_ms, Key* key) {
  // Closing first means a failed open always leaves the handle closed.
  key->Close();
  std::string norm;
  if (!NormalizePath(path, &norm)) return E_INVALIDARG;
  if ((access & (METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE)) == 0) return E_INVALIDARG;
  bool write = (access & METADATA_PERMISSION_WRITE) != 0;
  HRESULT hr;
  // The lock descriptor is held for the life of the handle; on failure Lock fills `hr`.
  int fd = store::Lock(write, timeout_ms, &hr);
  if (fd < 0) return hr;
  std::shared_ptr<const Tree> tree;
  hr = store::Snapshot(&tree);
  // Each early return closes `fd` so the lock is not kept by a handle that never opened.
  if (Failed(hr)) {
    ::close(fd);
    return hr;
  }
  const Node* node = FindNode(*tree, norm);
  if (!node) {
    ::close(fd);
    return MB_E_PATH_NOT_FOUND;
  }
  // The handle keeps the case the key was first written with: opening "/lm/w3svc" for a key
  // written "/LM/W3SVC" gives path "/LM/W3SVC".
  key->path_ = node->path;
  key->access_ = access;
  key->lock_fd_ = fd;
  return S_OK;
}

HRESULT OpenKeyRetry(const std::string& path, uint32_t access, Key* key, uint32_t first_ms,
                     uint32_t second_ms) {
  HRESULT hr = OpenKey(path, access, first_ms, key);
  // Only a busy path is retried; any other failure returns at once.
  if (hr == MB_E_PATH_BUSY) hr = OpenKey(path, access, second_ms, key);
  return hr;
}

// The moved-from handle gets -1, so its destructor does not release the lock now owned here.
Key::Key(Key&& other) noexcept
    : path_(std::move(other.path_)), access_(other.access_), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    access_ = other.access_;
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

Key::~Key() { Close(); }

void Key::Close() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  path_.clear();
  access_ = 0;
}

HRESULT Key::AddKey(const std::string& sub) {
  if (lock_fd_ < 0) return MB_E_INVALID_HANDLE;
  if (!(access_ & METADATA_PERMISSION_WRITE)) return E_ACCESSDENIED;
  std::string full;
  // Rejects an empty sub-path, which names the handle's own key.
  if (!JoinPath(path_, sub, &full) || full == path_) return E_INVALIDARG;
  return store::Modify([&](Tree& tree) -> HRESULT {
    // The handle's key can be gone, e.g. after DeleteKey("") on this same handle.
    if (!FindNode(tree, path_)) return MB_E_PATH_NOT_FOUND;
    if (FindNode(tree, full)) return MB_E_ALREADY_EXISTS;
    std::string p = full, parent;
    // operator[] inserts an empty Node, and its empty path marks it as new. Adding "/LM/a/b" when
    // only "/LM" exists creates "/LM/a/b" and "/LM/a", then stops at "/LM".
    while (true) {
      Node& n = tree.nodes[LowerPath(p)];
      if (!n.path.empty()) break;
      n.path = p;
      if (!ParentPath(p, &parent)) break;
      p = parent;
    }
    return S_OK;
  });
}

HRESULT Key::DeleteKey(const std::string& sub) {
  if (lock_fd_ < 0) return MB_E_INVALID_HANDLE;
  if (!(access_ & METADATA_PERMISSION_WRITE)) return E_ACCESSDENIED;
  std::string full;
  if (!JoinPath(path_, sub, &full)) return E_INVALIDARG;
  // The root stays, since the tree must always hold "/".
  if (full == "/") return E_INVALIDARG;
  return store::Modify([&](Tree& tree) -> HRESULT {
    std::string lower = LowerPath(full);
    auto it = tree.nodes.find(lower);
    if (it == tree.nodes.end()) return MB_E_PATH_NOT_FOUND;
    // One pass removes the key and every descendant; erase returns the next iterator.
    for (auto i = tree.nodes.begin(); i != tree.nodes.end();) {
      if (i->first == lower || IsBelow(i->first, lower)) {
        i = tree.nodes.erase(i);
      } else {
        ++i;
      }
    }
    return S_OK;
  });
}

HRESULT Key::EnumKeys(const std::string& sub, uint32_t index, std::string* name) {
  std::string full;
  std::shared_ptr<const Tree> tree;
  const Node* node = nullptr;
  HRESULT hr = Resolve(lock_fd_, path_, sub, &full, &tree, &node);
  if (Failed(hr)) return hr;
  std::string lower = LowerPath(full);
  uint32_t n = 0;
  // Offset of a child's name in its path: 1 under the root, otherwise the parent's length plus the
  // '/'.
  size_t start = lower == "/" ? 1 : lower.size() + 1;
  for (const auto& [l, node] : tree->nodes) {
    // A '/' past `start` means a deeper key: under "/lm", "/lm/w3svc" counts but "/lm/w3svc/1"
    // does not.
    if (!IsBelow(l, lower) || l.find('/', start) != std::string::npos) continue;
    // Each call rescans the tree, and `index` counts children in lower-cased key order.
    if (n++ == index) {
      *name = node.path.substr(start);
      return S_OK;
    }
  }
  return MB_E_NO_MORE_ITEMS;
}

HRESULT Key::SetData(const std::string& sub, const Record& record) {
  if (lock_fd_ < 0) return MB_E_INVALID_HANDLE;
  if (!(access_ & METADATA_PERMISSION_WRITE)) return E_ACCESSDENIED;
  if (!ValidRecord(record)) return E_INVALIDARG;
  std::string full;
  if (!JoinPath(path_, sub, &full)) return E_INVALIDARG;
  Record stored = record;
  // Only METADATA_INHERIT and METADATA_SECURE survive, so read-only flags never reach the store.
  stored.attributes &= METADATA_INHERIT | METADATA_SECURE;
  stored.from.clear();
  return store::Modify([&](Tree& tree) -> HRESULT {
    auto it = tree.nodes.find(LowerPath(full));
    if (it == tree.nodes.end()) return MB_E_PATH_NOT_FOUND;
    // Replaces any value with the same id, whatever its type.
    it->second.values[stored.id] = stored;
    return S_OK;
  });
}

HRESULT Key::GetData(const std::string& sub, Record* record) {
  if (lock_fd_ < 0) return MB_E_INVALID_HANDLE;
  std::string full;
  if (!JoinPath(path_, sub, &full)) return E_INVALIDARG;
  std::shared_ptr<const Tree> tree;
  HRESULT hr = store::Snapshot(&tree);
  if (Failed(hr)) return hr;
  bool inherit = (record->attributes & METADATA_INHERIT) != 0;
  bool partial = inherit && (record->attributes & METADATA_PARTIAL_PATH) != 0;
  std::string p = full;
  const Node* node = FindNode(*tree, p);
  bool exact = true;
  // With partial path, reading "/LM/W3SVC/1/Root/missing" starts at "/LM/W3SVC/1/Root", and from
  // there on only inheritable values count.
  while (!node) {
    if (!partial) return MB_E_PATH_NOT_FOUND;
    if (!ParentPath(p, &p)) return MB_E_PATH_NOT_FOUND;
    node = FindNode(*tree, p);
    exact = false;
  }
  while (true) {
    auto it = node->values.find(record->id);
    // A value with this id that fails Matches does not end the search; with inheritance it goes on
    // to the parent.
    if (it != node->values.end() && Matches(it->second, *record) &&
        (exact || (it->second.attributes & METADATA_INHERIT))) {
      uint32_t flags = exact ? 0 : METADATA_ISINHERITED;
      *record = it->second;
      record->attributes |= flags;
      record->from = node->path;
      return S_OK;
    }
    if (!inherit || !ParentPath(p, &p)) return MB_E_DATA_NOT_FOUND;
    node = FindNode(*tree, p);
    // A gap in the chain of ancestors ends the search.
    if (!node) return MB_E_DATA_NOT_FOUND;
    exact = false;
  }
}

HRESULT Key::DeleteData(const std::string& sub, uint32_t id, uint32_t data_type) {
  if (lock_fd_ < 0) return MB_E_INVALID_HANDLE;
  if (!(access_ & METADATA_PERMISSION_WRITE)) return E_ACCESSDENIED;
  std::string full;
  if (!JoinPath(path_, sub, &full)) return E_INVALIDARG;
  return store::Modify([&](Tree& tree) -> HRESULT {
    auto it = tree.nodes.find(LowerPath(full));
    if (it == tree.nodes.end()) return MB_E_PATH_NOT_FOUND;
    auto v = it->second.values.find(id);
    // data_type 0 deletes the value whatever its type.
    if (v == it->second.values.end() || (data_type && v->second.data_type != data_type)) {
      return MB_E_DATA_NOT_FOUND;
    }
    it->second.values.erase(v);
    return S_OK;
  });
}

HRESULT Key::GetAllData(const std::string& sub, uint32_t attributes, std::vector<Record>* records) {
  records->clear();
  std::string full;
  std::shared_ptr<const Tree> tree;
  const Node* node = nullptr;
  HRESULT hr = Resolve(lock_fd_, path_, sub, &full, &tree, &node);
  if (Failed(hr)) return hr;
  // Keyed by id, so results come out sorted by id. The key's own values go in first, and ancestors
  // then skip ids already present, so nearer keys win.
  std::map<uint32_t, Record> seen;
  for (const auto& [id, rec] : node->values) {
    Record r = rec;
    r.from = node->path;
    seen[id] = std::move(r);
  }
  std::string p = node->path;
  // The key's own values are all kept, but from ancestors only inheritable ones are added, up to
  // the root or the first missing key.
  while ((attributes & METADATA_INHERIT) && ParentPath(p, &p)) {
    const Node* up = FindNode(*tree, p);
    if (!up) break;
    for (const auto& [id, rec] : up->values) {
      if (!(rec.attributes & METADATA_INHERIT) || seen.count(id)) continue;
      Record r = rec;
      r.attributes |= METADATA_ISINHERITED;
      r.from = up->path;
      seen[id] = std::move(r);
    }
  }
  for (auto& [id, rec] : seen) records->push_back(std::move(rec));
  return S_OK;
}

HRESULT Key::GetDataPaths(const std::string& sub, uint32_t id, uint32_t data_type,
                          std::vector<std::string>* paths) {
  paths->clear();
  std::string full;
  std::shared_ptr<const Tree> tree;
  const Node* node = nullptr;
  HRESULT hr = Resolve(lock_fd_, path_, sub, &full, &tree, &node);
  if (Failed(hr)) return hr;
  std::string lower = LowerPath(full);
  for (const auto& [l, node] : tree->nodes) {
    // The key itself and all its descendants, in lower-cased key order.
    if (l != lower && !IsBelow(l, lower)) continue;
    auto v = node.values.find(id);
    if (v == node.values.end() || (data_type && v->second.data_type != data_type)) continue;
    // The root stays "/" rather than "//".
    paths->push_back(node.path == "/" ? "/" : node.path + "/");
  }
  return S_OK;
}

HRESULT Key::GetDword(const std::string& sub, uint32_t id, uint32_t* value, uint32_t attributes) {
  Record r;
  r.id = id;
  r.attributes = attributes;
  r.data_type = DWORD_METADATA;
  HRESULT hr = GetData(sub, &r);
  if (Failed(hr)) return hr;
  uint32_t v = 0;
  // Little-endian: bytes 0f 00 00 00 give 15. This relies on dword records being 4 bytes, as
  // SetData requires through ValidRecord.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(r.data[i])) << (8 * i);
  *value = v;
  return S_OK;
}

HRESULT Key::GetString(const std::string& sub, uint32_t id, std::string* value, uint32_t attributes) {
  Record r;
  r.id = id;
  r.attributes = attributes;
  HRESULT hr = GetData(sub, &r);
  if (Failed(hr)) return hr;
  // data_type was left 0 so that string and expandsz both match; any other type is then reported
  // as not found. Any user type matches.
  if (r.data_type != STRING_METADATA && r.data_type != EXPANDSZ_METADATA) return MB_E_DATA_NOT_FOUND;
  *value = std::move(r.data);
  return S_OK;
}

HRESULT Key::GetMultiSz(const std::string& sub, uint32_t id, std::vector<std::string>* value) {
  Record r;
  r.id = id;
  r.data_type = MULTISZ_METADATA;
  HRESULT hr = GetData(sub, &r);
  if (Failed(hr)) return hr;
  // A stored list that fails to decode gives MB_E_INVALID_DATA.
  return DecodeMultiSz(r.data, value) ? S_OK : MB_E_INVALID_DATA;
}

HRESULT Key::SetDword(const std::string& sub, uint32_t id, uint32_t value, uint32_t user_type,
                      uint32_t attributes) {
  Record r{id, attributes, user_type, DWORD_METADATA, std::string(4, '\0'), {}};
  // Little-endian: 0x000003ea is stored as ea 03 00 00.
  for (int i = 0; i < 4; ++i) r.data[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return SetData(sub, r);
}

HRESULT Key::SetString(const std::string& sub, uint32_t id, const std::string& value, uint32_t user_type,
                       uint32_t attributes) {
  return SetData(sub, Record{id, attributes, user_type, STRING_METADATA, value, {}});
}

HRESULT Key::SetMultiSz(const std::string& sub, uint32_t id, const std::vector<std::string>& value,
                        uint32_t user_type, uint32_t attributes) {
  return SetData(sub, Record{id, attributes, user_type, MULTISZ_METADATA, EncodeMultiSz(value), {}});
}

}  // namespace qv::mb
