/*
 * Keeps shared state in Redis. Each public operation prefixes its key and hands a lambda to Run,
 * which takes a pooled or new connection and runs the command under one deadline of timeout_ms. A
 * failure on a pooled connection is retried once on a fresh one. Idle connections sit in idle_
 * under lock_, capped at 64, and any failure frees the connection and empties the pool. Failed and
 * Succeeded track whether the server is down, counting errors and limiting stderr messages to one
 * a minute, while a failed connect makes Take refuse new attempts for one second.
 */
#include "web/host/redis_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <hiredis/hiredis.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "web/counters.h"

namespace webgated {
namespace {

namespace counters = lantra::counters;

constexpr size_t kMaxIdle = 64;
constexpr int64_t kRetryPause = 1000000;   // after a failed connection
constexpr int64_t kReportPause = 60000000;  // between two messages

timeval Remaining(int64_t deadline_us) {
  int64_t left = deadline_us - counters::NowMicros();
  if (left < 1000) left = 1000;  // hiredis needs a positive time
  timeval tv;
  tv.tv_sec = static_cast<time_t>(left / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
  return tv;
}

// hiredis writes with write(2): a server gone away would raise SIGPIPE and
// end the process. While a command runs the signal is blocked in this
// thread, and one it raised is taken before the mask is restored.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE already pending before blocking is not this command's and is left for the restored
    // mask to deliver.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    // If blocking fails, the destructor does nothing and the command runs without the guard.
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~NoSigpipe() {
    if (!blocked_) return;
    sigset_t pending;
    sigemptyset(&pending);
    // Only a SIGPIPE that became pending during the command is consumed; the zero timeout means it
    // never waits, and EINTR retries.
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false, blocked_ = false;
};

// errstr is read only when err is set; a null or error-free context reads as "no connection".
std::string ContextError(const redisContext* c) { return c && c->err ? c->errstr : "no connection"; }

// One command under the remaining time; the reply or nullptr (error set).
redisReply* Command(redisContext* c, int64_t deadline_us, std::string* error, int argc, const char** argv,
                    const size_t* lengths) {
  // The deadline covers the whole operation, connecting and retry included, so each command gets
  // only the time left.
  if (counters::NowMicros() >= deadline_us) {
    *error = "timed out";
    return nullptr;
  }
  // redisSetTimeout bounds each socket read and write by the remaining time, at least 1 ms.
  if (redisSetTimeout(c, Remaining(deadline_us)) != REDIS_OK) {
    *error = ContextError(c);
    return nullptr;
  }
  NoSigpipe guard;
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, argc, argv, lengths));
  if (!reply) *error = ContextError(c);
  return reply;
}

// A command whose answer must be the status "OK".
bool Expect(redisContext* c, int64_t deadline_us, std::string* error, std::initializer_list<std::string> args) {
  // Explicit lengths let arguments hold any bytes; the strings live in the caller's
  // initializer_list for the call.
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  redisReply* reply = Command(c, deadline_us, error, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (!reply) return false;
  bool ok = reply->type == REDIS_REPLY_STATUS && std::strcmp(reply->str, "OK") == 0;
  // The message names only the command, the first argument, never the arguments after it.
  if (!ok) *error = std::string(*args.begin()) + ": " + (reply->type == REDIS_REPLY_ERROR ? reply->str : "unexpected answer");
  freeReplyObject(reply);
  return ok;
}

}  // namespace

RedisStateStore::RedisStateStore(RedisOptions options) : options_(std::move(options)) {}

RedisStateStore::~RedisStateStore() {
  // Only idle connections are freed here; connections taken by Take are freed or given back by
  // Run.
  for (redisContext* c : idle_) redisFree(c);
}

redisContext* RedisStateStore::Connect(int64_t deadline_us, std::string* error) {
  const RedisTarget& t = options_.target;
  timeval tv = Remaining(deadline_us);
  // A non-empty socket path selects a Unix socket connection; host and port are used otherwise.
  redisContext* c = t.socket.empty() ? redisConnectWithTimeout(t.host.c_str(), t.port, tv)
                                     : redisConnectUnixWithTimeout(t.socket.c_str(), tv);
  // hiredis may return a context with err set, which still has to be freed.
  if (!c || c->err) {
    *error = "connect: " + ContextError(c);
    if (c) redisFree(c);
    return nullptr;
  }
  // The password never reaches a message: AUTH's own error text is Redis's.
  bool ok = (options_.password.empty() || Expect(c, deadline_us, error, {"AUTH", options_.password})) &&
            (t.db == 0 || Expect(c, deadline_us, error, {"SELECT", std::to_string(t.db)}));
  if (!ok) {
    redisFree(c);
    return nullptr;
  }
  return c;
}

// The most recently returned idle connection is reused first; a new one is made only when none is
// idle, and outside the lock so other threads can keep using the pool meanwhile.
redisContext* RedisStateStore::Take(int64_t deadline_us, bool* reused, std::string* error) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      *reused = true;
      return c;
    }
    // Within a second of a failed connect, callers get an error at once instead of each waiting
    // out its own timeout.
    if (counters::NowMicros() < retry_after_us_) {
      *error = "unreachable (waiting before the next try)";
      return nullptr;
    }
  }
  *reused = false;
  redisContext* c = Connect(deadline_us, error);
  if (!c) {
    std::lock_guard<std::mutex> guard(lock_);
    // Any failed Connect, including a refused AUTH or SELECT, starts the one-second pause.
    retry_after_us_ = counters::NowMicros() + kRetryPause;
  }
  return c;
}

void RedisStateStore::Give(redisContext* c) {
  std::lock_guard<std::mutex> guard(lock_);
  // Beyond 64 idle connections the extra one is closed.
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(c);
  } else {
    redisFree(c);
  }
}

RedisStateStore::Outcome RedisStateStore::SetOnce(redisContext* c, const std::string& key, int64_t ttl,
                                                  int64_t deadline_us, std::string* error) {
  std::string ttl_text = std::to_string(ttl);
  // SET NX EX answers "OK" when the key was new and is now stored with the TTL, and nil when it
  // already existed.
  const char* argv[] = {"SET", key.data(), "1", "NX", "EX", ttl_text.data()};
  const size_t lengths[] = {3, key.size(), 1, 2, 2, ttl_text.size()};
  redisReply* reply = Command(c, deadline_us, error, 6, argv, lengths);
  if (!reply) return Outcome::kFailed;
  Outcome o = Outcome::kFailed;
  if (reply->type == REDIS_REPLY_STATUS && std::strcmp(reply->str, "OK") == 0) {
    o = Outcome::kFirst;
  } else if (reply->type == REDIS_REPLY_NIL) {
    o = Outcome::kSeen;
  } else {
    *error = std::string("SET: ") + (reply->type == REDIS_REPLY_ERROR ? reply->str : "unexpected answer");
  }
  freeReplyObject(reply);
  return o;
}

void RedisStateStore::DropIdle() {
  std::lock_guard<std::mutex> guard(lock_);
  for (redisContext* c : idle_) redisFree(c);
  idle_.clear();
}

void RedisStateStore::Failed(const std::string& error) {
  counters::Add(counters::kStoreError);
  DropIdle();  // the server went away or restarted: every pooled connection is as stale
  int64_t now = counters::NowMicros();
  std::lock_guard<std::mutex> guard(lock_);
  // The first failure after a healthy period is always printed; while down, at most once per 60 s.
  if (!down_ || now - reported_us_ >= kReportPause) {
    std::fprintf(stderr, "webgated: state store %s: %s; sign-ins and hand-offs answer 503 (said at most once a minute)\n",
                 RedisUrlText(options_.target).c_str(), error.c_str());
    reported_us_ = now;
  }
  down_ = true;
}

void RedisStateStore::Succeeded() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!down_) return;
  down_ = false;
  // Printed only on the change from down to up.
  std::fprintf(stderr, "webgated: state store %s answers again\n", RedisUrlText(options_.target).c_str());
}

RedisStateStore::Outcome RedisStateStore::Run(const Operation& op) {
  const int64_t start = counters::NowMicros();
  // With timeout_ms 250, both attempts share a deadline 250000 µs after start.
  const int64_t deadline = start + static_cast<int64_t>(options_.timeout_ms) * 1000;
  std::string error;
  Outcome o = Outcome::kFailed;
  // A pooled connection may have died with a restarted server: one more try
  // on a new connection, within the same time.
  for (int attempt = 0; attempt < 2 && o == Outcome::kFailed; ++attempt) {
    bool reused = false;
    redisContext* c = Take(deadline, &reused, &error);
    // No connection at all, whether connect failed or the pause applies: no retry.
    if (!c) break;
    o = op(c, deadline, &error);
    // A connection that failed may hold half an answer: never reused.
    if (o == Outcome::kFailed || c->err) {
      redisFree(c);
      // A fresh connection that failed is not retried; only a reused one earns a second attempt.
      if (!reused) break;
      DropIdle();  // as stale as this one: the retry connects anew
    } else {
      Give(c);
    }
  }
  // Latency is recorded for failed operations too.
  counters::Observe(counters::kStoreLatency, counters::NowMicros() - start);
  if (o == Outcome::kFailed) {
    Failed(error);
  } else {
    Succeeded();
  }
  return o;
}

lantra::StoreAnswer RedisStateStore::InsertOnce(std::string_view key, int64_t ttl_seconds) {
  std::string full = options_.prefix + std::string(key);
  Outcome o = Run([&](redisContext* c, int64_t deadline, std::string* error) {
    // A TTL of 0 or below becomes 1 second, since Redis requires a positive expiry.
    return SetOnce(c, full, ttl_seconds > 0 ? ttl_seconds : 1, deadline, error);
  });
  if (o == Outcome::kFailed) return lantra::StoreAnswer::kUnavailable;
  return o == Outcome::kFirst ? lantra::StoreAnswer::kFirst : lantra::StoreAnswer::kSeen;
}

lantra::ValueAnswer RedisStateStore::Put(std::string_view key, std::string_view value, int64_t ttl_seconds) {
  std::string full = options_.prefix + std::string(key);
  std::string ttl = std::to_string(ttl_seconds > 0 ? ttl_seconds : 1);
  Outcome o = Run([&](redisContext* c, int64_t deadline, std::string* error) {
    const char* argv[] = {"SET", full.data(), value.data(), "EX", ttl.data()};
    const size_t lengths[] = {3, full.size(), value.size(), 2, ttl.size()};
    redisReply* reply = Command(c, deadline, error, 5, argv, lengths);
    if (!reply) return Outcome::kFailed;
    bool ok = reply->type == REDIS_REPLY_STATUS && std::strcmp(reply->str, "OK") == 0;
    if (!ok) *error = std::string("SET: ") + (reply->type == REDIS_REPLY_ERROR ? reply->str : "unexpected answer");
    freeReplyObject(reply);
    // For Put, kFirst only means the SET succeeded.
    return ok ? Outcome::kFirst : Outcome::kFailed;
  });
  return o == Outcome::kFailed ? lantra::ValueAnswer::kUnavailable : lantra::ValueAnswer::kDone;
}

lantra::ValueAnswer RedisStateStore::Take(std::string_view key, std::string* value) {
  std::string full = options_.prefix + std::string(key);
  value->clear();
  Outcome o = Run([&](redisContext* c, int64_t deadline, std::string* error) {
    // GETDEL reads and deletes in one command, so a stored value is handed out at most once.
    const char* argv[] = {"GETDEL", full.data()};
    const size_t lengths[] = {6, full.size()};
    redisReply* reply = Command(c, deadline, error, 2, argv, lengths);
    if (!reply) return Outcome::kFailed;
    Outcome got = Outcome::kFailed;
    if (reply->type == REDIS_REPLY_STRING) {
      value->assign(reply->str, reply->len);
      // The copy in the reply buffer is wiped before the reply is freed.
      OPENSSL_cleanse(reply->str, reply->len);
      got = Outcome::kFirst;
    } else if (reply->type == REDIS_REPLY_NIL) {
      // Nil means the key is absent or was already taken, reported as kMissing.
      got = Outcome::kSeen;
    } else {
      *error = std::string("GETDEL: ") + (reply->type == REDIS_REPLY_ERROR ? reply->str : "unexpected answer");
    }
    freeReplyObject(reply);
    return got;
  });
  if (o == Outcome::kFailed) return lantra::ValueAnswer::kUnavailable;
  return o == Outcome::kFirst ? lantra::ValueAnswer::kDone : lantra::ValueAnswer::kMissing;
}

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  // O_NOFOLLOW makes open fail when the last path component is a symlink.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The owner must be root or the effective user, and group and others may hold no permission bits
  // at all.
  if (ok && ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 077) != 0)) {
    *error = path + ": must belong to root (or webgated's user) and be readable by nobody else (chmod 600)";
    close(fd);
    return false;
  }
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while (ok && (n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
  close(fd);
  // n below zero is a read error; a non-regular file leaves ok false.
  if (!ok || n < 0 || text.size() >= 4096) {
    *error = path + ": not a readable regular file of at most 4 KiB";
    return false;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.find('\n') != std::string::npos) {
    *error = path + ": the password is one non-empty line";
    return false;
  }
  *password = std::move(text);
  return true;
}

}  // namespace webgated
