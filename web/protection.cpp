#include "web/protection.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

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

bool ReadFromStore(std::string node, bool* protect) {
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
