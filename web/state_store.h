// Shared state of the web door that several hosts behind a balancer must
// agree on: the hand-off tokens already taken and, in a shared store, the
// sign-ins waiting for their next step. The in-process store is the
// default (sign-ins then stay in the client library's handles); webgated
// can put a shared one (Redis) in its place.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace lantra {

enum class StoreAnswer {
  kFirst,        // the key was new and is now held
  kSeen,         // the key was already held
  kUnavailable,  // the store did not answer in time: nothing was decided
};

enum class ValueAnswer {
  kDone,         // stored, or taken (the value written)
  kMissing,      // nothing under the key
  kUnavailable,  // the store did not answer in time: nothing was decided
};

class StateStore {
 public:
  virtual ~StateStore() = default;
  // Holds `key` for `ttl_seconds` (> 0) unless it is held already, in one
  // atomic step. Never blocks longer than the store's own time-out.
  virtual StoreAnswer InsertOnce(std::string_view key, int64_t ttl_seconds) = 0;

  // Values kept for other hosts; only a shared store keeps them (the others
  // answer kUnavailable), and each call never blocks longer than the
  // store's time-out.
  virtual bool Shared() const { return false; }
  // Writes `value` under `key` for `ttl_seconds` (> 0): kDone or kUnavailable.
  virtual ValueAnswer Put(std::string_view key, std::string_view value, int64_t ttl_seconds);
  // Reads and removes the value in one atomic step, so that one caller only
  // gets it.
  virtual ValueAnswer Take(std::string_view key, std::string* value);
};

// Keys in this process's memory, forgotten after their time; always answers.
class LocalStateStore : public StateStore {
 public:
  StoreAnswer InsertOnce(std::string_view key, int64_t ttl_seconds) override;
  // The clock (seconds) the keys' times are read on; tests may replace it.
  void set_clock(int64_t (*now)()) { now_ = now; }

 private:
  std::mutex lock_;
  std::map<std::string, int64_t, std::less<>> held_;  // key -> when it may be forgotten
  // The same keys by that time, so that forgetting costs what is forgotten,
  // not a walk over every key held.
  std::multimap<int64_t, std::string> by_time_;
  int64_t (*now_)() = nullptr;
};

}  // namespace lantra
