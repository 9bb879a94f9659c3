// The state store on a Redis server, shared by every webgated behind a
// balancer. Keys expire by Redis's own TTL; "insert once" is one SET NX EX,
// a value is written by one SET EX and taken by one GETDEL (Redis 6.2 on).
// Connections are pooled (one taken per operation, returned healthy); an
// operation, connecting included, takes at most the time-out. Unreachable,
// the store answers kUnavailable, says so on standard error at most once a
// minute, and tries again (at most once a second) until the server is back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "web/host/redis_url.h"
#include "web/state_store.h"

struct redisContext;

namespace webgated {

struct RedisOptions {
  RedisTarget target;
  std::string password;  // empty: no AUTH
  int timeout_ms = 500;
  std::string prefix = "webgated:";  // before every key
};

class RedisStateStore : public lantra::StateStore {
 public:
  explicit RedisStateStore(RedisOptions options);
  ~RedisStateStore() override;
  RedisStateStore(const RedisStateStore&) = delete;
  RedisStateStore& operator=(const RedisStateStore&) = delete;

  lantra::StoreAnswer InsertOnce(std::string_view key, int64_t ttl_seconds) override;
  bool Shared() const override { return true; }
  lantra::ValueAnswer Put(std::string_view key, std::string_view value, int64_t ttl_seconds) override;
  lantra::ValueAnswer Take(std::string_view key, std::string* value) override;

 private:
  enum class Outcome { kFirst, kSeen, kFailed };
  using Operation = std::function<Outcome(redisContext*, int64_t deadline_us, std::string* error)>;
  // Runs `op` on a pooled connection within the time-out (once more on a
  // new connection when a pooled one turns out dead); kFailed is counted
  // and reported.
  Outcome Run(const Operation& op);
  // A pooled connection, or a new one (nullptr when it cannot be had before
  // `deadline_us`); `reused` tells which.
  redisContext* Take(int64_t deadline_us, bool* reused, std::string* error);
  void Give(redisContext* c);
  void DropIdle();
  redisContext* Connect(int64_t deadline_us, std::string* error);
  Outcome SetOnce(redisContext* c, const std::string& key, int64_t ttl, int64_t deadline_us, std::string* error);
  void Failed(const std::string& error);
  void Succeeded();

  const RedisOptions options_;
  std::mutex lock_;
  std::vector<redisContext*> idle_;
  int64_t retry_after_us_ = 0;  // no new connection before (steady clock)
  int64_t reported_us_ = 0;     // last message on standard error
  bool down_ = false;
};

// Reads a password file: owned by this process's user (or root), readable
// by nobody else, one line (its trailing newline dropped). False with
// `error` otherwise.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

}  // namespace webgated
