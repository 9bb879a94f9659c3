/*
 * Gives StateStore's value calls a default that always answers kUnavailable, so only stores that
 * override them keep values. Its InsertOnce, for LocalStateStore, holds keys in memory until their
 * time passes, dropping expired keys under the lock on every call.
 */
#include "web/state_store.h"

#include "web/timebase.h"

namespace lantra {

ValueAnswer StateStore::Put(std::string_view, std::string_view, int64_t) { return ValueAnswer::kUnavailable; }

ValueAnswer StateStore::Take(std::string_view, std::string*) { return ValueAnswer::kUnavailable; }

StoreAnswer LocalStateStore::InsertOnce(std::string_view key, int64_t ttl_seconds) {
  int64_t now = now_ ? now_() : AgentTime();
  std::lock_guard<std::mutex> guard(lock_);
  // Expired keys are dropped before the check. A key inserted with a TTL of 60 at t=100 answers
  // kSeen up to t=159 and kFirst again at t=160.
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    auto held = held_.find(by_time_.begin()->second);
    if (held != held_.end() && held->second <= now) held_.erase(held);
    by_time_.erase(by_time_.begin());
  }
  // A repeat leaves the existing entry and its time as they were, so asking again does not extend
  // the hold.
  auto [it, fresh] = held_.emplace(std::string(key), now + ttl_seconds);
  if (!fresh) return StoreAnswer::kSeen;
  by_time_.emplace(it->second, it->first);
  return StoreAnswer::kFirst;
}

}  // namespace lantra
