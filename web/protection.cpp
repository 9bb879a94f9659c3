#include "web/protection.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/metabase/metabase.h"
#include "web/properties.h"
#include "web/timebase.h"

namespace lantra {
namespace {

// Bounds the table against requests for ever new paths.
constexpr size_t kMaxEntries = 4096;

struct Table {
  std::mutex mu;
  bool valid = false;
  int64_t checked_at = 0;
  uint64_t writes = 0;
  uint64_t epoch = 0;  // counts the times the table was dropped
  std::string stamp;
  std::unordered_map<std::string, bool> marks;
};

Table& TheTable() {
  static Table* table = new Table;  // lives for the process
  return *table;
}

// Paths longer than this name no key of the store.
constexpr size_t kLongestKey = 4096;

// The deepest node of `node` that the store could hold: "." elements are
// the directory itself and ".." its parent; from an element the store
// cannot name (brackets, control characters) on, nothing below exists
// either. False when ".." climbs out of the site's tree.
bool StoreNode(const std::string& node, std::string* out) {
  std::vector<std::string> elements;
  size_t at = 0;
  size_t fixed = 0;  // "/LM/W3SVC/<n>/Root" stays
  while (at < node.size()) {
    size_t end = node.find('/', at);
    if (end == std::string::npos) end = node.size();
    std::string element = node.substr(at, end - at);
    at = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() <= fixed) return false;
      elements.pop_back();
      continue;
    }
    elements.push_back(element);
    if (elements.size() == 4 && fixed == 0) fixed = 4;
  }
  out->clear();
  for (const std::string& e : elements) {
    bool nameable = out->size() + 1 + e.size() <= kLongestKey;
    for (unsigned char c : e) nameable = nameable && c >= 0x20 && c != 0x7f && c != '[' && c != ']';
    if (!nameable) break;
    *out += "/" + e;
  }
  if (out->empty()) out->assign(1, '/');
  return true;
}

bool ReadFromStore(const std::string& path, bool* protect) {
  std::string node;
  if (!StoreNode(path, &node)) return false;
  qv::mb::Key key;
  qv::mb::HRESULT hr = qv::mb::OpenKeyRetry(node, qv::mb::METADATA_PERMISSION_READ, &key);
  while (hr == qv::mb::MB_E_PATH_NOT_FOUND) {
    size_t slash = node.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    node.resize(slash);
    hr = qv::mb::OpenKeyRetry(node, qv::mb::METADATA_PERMISSION_READ, &key);
  }
  if (qv::mb::Failed(hr)) return false;
  uint32_t value = 0;
  hr = key.GetDword("", MD_LANTRA_SECURED, &value, qv::mb::METADATA_INHERIT | qv::mb::METADATA_PARTIAL_PATH);
  if (hr == qv::mb::MB_E_DATA_NOT_FOUND) {
    *protect = false;
    return true;
  }
  if (qv::mb::Failed(hr)) return false;
  *protect = (value & 1) != 0;
  return true;
}

// Drops the table when the store may have changed since it was filled. The
// generation and stamp are taken before any read they cover, so a write
// racing with a read is seen at the next check.
void Revalidate(Table& t) {
  uint64_t writes = qv::mb::WriteGeneration();
  int64_t now = LocalTime();
  if (t.valid && writes == t.writes && now == t.checked_at) return;
  std::string stamp = qv::mb::StoreStamp();
  if (!t.valid || writes != t.writes || stamp != t.stamp) {
    t.marks.clear();
    ++t.epoch;
  }
  t.valid = true;
  t.writes = writes;
  t.checked_at = now;
  t.stamp = std::move(stamp);
}

}  // namespace

bool ReadProtection(const std::string& path, bool* protect) {
  std::string node = path;
  for (char& c : node) {
    if (c == '\\') c = '/';
  }
  while (node.size() > 1 && node.back() == '/') node.pop_back();
  Table& t = TheTable();
  uint64_t epoch, writes;
  {
    std::lock_guard<std::mutex> guard(t.mu);
    Revalidate(t);
    auto it = t.marks.find(node);
    if (it != t.marks.end()) {
      *protect = it->second;
      return true;
    }
    epoch = t.epoch;
    writes = t.writes;
  }
  bool value = false;
  if (!ReadFromStore(node, &value)) return false;
  std::lock_guard<std::mutex> guard(t.mu);
  // Kept only when the table was not dropped and this process did not write
  // meanwhile: the value read may be older than the table's stamp.
  if (epoch == t.epoch && qv::mb::WriteGeneration() == writes) {
    if (t.marks.size() >= kMaxEntries) t.marks.clear();
    t.marks.emplace(node, value);
  }
  *protect = value;
  return true;
}

}  // namespace lantra
