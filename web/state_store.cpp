#include "web/state_store.h"

#include "web/timebase.h"

namespace lantra {

StoreAnswer LocalStateStore::InsertOnce(std::string_view key, int64_t ttl_seconds) {
  int64_t now = now_ ? now_() : AgentTime();
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = held_.begin(); it != held_.end();) {
    it = it->second <= now ? held_.erase(it) : std::next(it);
  }
  return held_.emplace(std::string(key), now + ttl_seconds).second ? StoreAnswer::kFirst : StoreAnswer::kSeen;
}

}  // namespace lantra
