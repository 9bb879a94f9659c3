// The state store against a real redis-server: insert-once semantics, TTLs
// kept by Redis, passwords and databases, one winner among racing threads,
// and an unreachable server that answers "unavailable" and is used again
// once back. Also the Redis location parser and the password file checks.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "authclient/testsupport.h"
#include "web/host/config.h"
#include "web/host/redis_store.h"
#include "web/host/redis_url.h"
#include "web/host/tests/redis_fixture.h"
#include "web/state_store.h"

namespace {

namespace fs = std::filesystem;
using lantra::StoreAnswer;
using webgated::RedisOptions;
using webgated::RedisStateStore;
using webgated::test::RedisServer;

TEST(RedisUrlTest, AcceptedAndRefusedLocations) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* socket;
    int db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, "", 2},
      {"redis://cache.example.com", true, "cache.example.com", 6379, "", 0},
      {"redis://[::1]:7000/15", true, "::1", 7000, "", 15},
      {"redis://[::1]", true, "::1", 6379, "", 0},
      {"unix:/run/redis/redis.sock", true, "", 0, "/run/redis/redis.sock", 0},
      {"unix:///run/redis/redis.sock?db=3", true, "", 0, "/run/redis/redis.sock", 3},
      {"redis://user:secret@host:6379", false, "", 0, "", 0},  // passwords go in their own file
      {"redis://host:0", false, "", 0, "", 0},
      {"redis://host:65536", false, "", 0, "", 0},
      {"redis://host:", false, "", 0, "", 0},
      {"redis://host/x", false, "", 0, "", 0},
      {"redis://host/65536", false, "", 0, "", 0},
      {"redis://", false, "", 0, "", 0},
      {"redis://[::1", false, "", 0, "", 0},
      {"redis://[::1]x", false, "", 0, "", 0},
      {"rediss://host", false, "", 0, "", 0},
      {"unix:relative.sock", false, "", 0, "", 0},
      {"unix:/a.sock?database=1", false, "", 0, "", 0},
      {"unix:/a\x01.sock", false, "", 0, "", 0},
      {"", false, "", 0, "", 0},
  };
  for (const Case& c : cases) {
    webgated::RedisTarget t;
    std::string error;
    ASSERT_EQ(webgated::ParseRedisUrl(c.text, &t, &error), c.ok) << c.text << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(t.host, c.host) << c.text;
    EXPECT_EQ(t.port, c.port) << c.text;
    EXPECT_EQ(t.socket, c.socket) << c.text;
    EXPECT_EQ(t.db, c.db) << c.text;
    webgated::RedisTarget again;
    ASSERT_TRUE(webgated::ParseRedisUrl(webgated::RedisUrlText(t), &again, &error)) << webgated::RedisUrlText(t);
    EXPECT_EQ(again.host, t.host);
    EXPECT_EQ(again.socket, t.socket);
  }
}

TEST(RedisConfigTest, SettingsOfTheSharedStoreAndTheMetrics) {
  const std::string site = "site 1\n listen 127.0.0.1:0\n document_root /srv\n";
  struct Case {
    const char* lines;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"state_store local\n", true},
      {"state_store redis://127.0.0.1:6379/1\nstate_store_timeout 250\n", true},
      {"state_store unix:/run/redis.sock\nstate_store_password_file /etc/pw\n", true},
      {"state_store_password_file /etc/pw\n", false},  // a password for no server
      {"state_store redis://h\nstate_key_file /etc/k\n", true},
      {"state_key_file /etc/k\n", false},  // sealing for no server
      {"state_store http://x\n", false},
      {"state_store redis://h\nstate_store_timeout 5\n", false},
      {"state_store redis://h\nstate_store_timeout 10001\n", false},
      {"metrics_listen 127.0.0.1:9150\n", true},
      {"metrics_listen [::1]:9150\n", true},
      {"metrics_listen 0.0.0.0:9150\n", false},  // loopback only
      {"metrics_listen 10.0.0.1:9150\n", false},
      {"metrics_listen 127.0.0.1:0\n", true},  // any free port
      {"metrics_listen localhost:9150\n", false},
  };
  for (const Case& c : cases) {
    webgated::Config config;
    std::string error;
    EXPECT_EQ(webgated::ParseConfig(std::string(c.lines) + site, &config, &error), c.ok) << c.lines << error;
  }
  webgated::Config config;
  std::string error;
  ASSERT_TRUE(webgated::ParseConfig("state_store redis://10.1.2.3:7000/4\n" + site, &config, &error));
  EXPECT_TRUE(config.shared_store);
  EXPECT_EQ(config.state_store.host, "10.1.2.3");
  EXPECT_EQ(config.state_store_timeout_ms, 500);
  ASSERT_TRUE(webgated::ParseConfig(site, &(config = {}), &error));
  EXPECT_FALSE(config.shared_store);
  EXPECT_FALSE(config.metrics);
}

TEST(PasswordFileTest, OnlyAPrivateFileOfOneLine) {
  kel::test::TempRoot root;
  struct Case {
    const char* name;
    const char* text;
    mode_t mode;
    bool ok;
    const char* password;
  };
  const Case cases[] = {
      {"plain", "s3cret\n", 0600, true, "s3cret"},
      {"crlf", "s3cret\r\n", 0400, true, "s3cret"},
      {"no newline", "s3cret", 0600, true, "s3cret"},
      {"group readable", "s3cret\n", 0640, false, ""},
      {"world readable", "s3cret\n", 0604, false, ""},
      {"empty", "\n", 0600, false, ""},
      {"two lines", "a\nb\n", 0600, false, ""},
  };
  for (const Case& c : cases) {
    std::string path = root.path() + "/pw";
    fs::remove(path);
    std::ofstream(path) << c.text;
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::string password, error;
    EXPECT_EQ(webgated::ReadPasswordFile(path, &password, &error), c.ok) << c.name << ": " << error;
    EXPECT_EQ(password, c.password) << c.name;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << c.name;
  }
  std::string password, error;
  EXPECT_FALSE(webgated::ReadPasswordFile(root.path() + "/missing", &password, &error));
  fs::create_symlink(root.path() + "/pw", root.path() + "/link");
  EXPECT_FALSE(webgated::ReadPasswordFile(root.path() + "/link", &password, &error));
}

class RedisStoreTest : public ::testing::Test {
 protected:
  RedisOptions Options() {
    RedisOptions o;
    o.target.socket = redis_.socket();
    o.timeout_ms = 1000;
    return o;
  }
  // A key's remaining TTL in seconds as Redis reports it (-2: no key).
  long long Ttl(const std::string& key, int db = 0) {
    redisContext* c = redisConnectUnix(redis_.socket().c_str());
    if (!c || c->err) return -100;
    if (db) freeReplyObject(redisCommand(c, "SELECT %d", db));
    auto* r = static_cast<redisReply*>(redisCommand(c, "TTL %s", key.c_str()));
    long long ttl = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -100;
    freeReplyObject(r);
    redisFree(c);
    return ttl;
  }
  kel::test::TempRoot root_;
  RedisServer redis_{root_.path()};
};

TEST_F(RedisStoreTest, AKeyIsTakenOnceAndExpiresByRedisTtl) {
  ASSERT_TRUE(redis_.Start());
  RedisStateStore store(Options());
  EXPECT_EQ(store.InsertOnce("handoff:aa", 481), StoreAnswer::kFirst);
  EXPECT_EQ(store.InsertOnce("handoff:aa", 481), StoreAnswer::kSeen);
  EXPECT_EQ(store.InsertOnce("handoff:bb", 481), StoreAnswer::kFirst);
  long long ttl = Ttl("webgated:handoff:aa");
  EXPECT_GT(ttl, 470);
  EXPECT_LE(ttl, 481);
  // A second webgated sees what the first took.
  RedisStateStore other(Options());
  EXPECT_EQ(other.InsertOnce("handoff:aa", 481), StoreAnswer::kSeen);
  // Keys with bytes Redis's text protocol would split on stay whole.
  std::string odd("a b\r\n\0c", 8);
  EXPECT_EQ(store.InsertOnce(odd, 60), StoreAnswer::kFirst);
  EXPECT_EQ(store.InsertOnce(std::string("a b\r\n\0d", 8), 60), StoreAnswer::kFirst);
  EXPECT_EQ(other.InsertOnce(odd, 60), StoreAnswer::kSeen);
}

TEST_F(RedisStoreTest, AmongRacingThreadsAndStoresExactlyOneWins) {
  ASSERT_TRUE(redis_.Start());
  RedisStateStore a(Options()), b(Options());
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> first{0}, seen{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        StoreAnswer s = (t % 2 ? a : b).InsertOnce("race:" + std::to_string(round), 60);
        (s == StoreAnswer::kFirst ? first : s == StoreAnswer::kSeen ? seen : other)++;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(first.load(), 1) << "round " << round;
    EXPECT_EQ(seen.load(), 7) << "round " << round;
    EXPECT_EQ(other.load(), 0) << "round " << round;
  }
}

TEST_F(RedisStoreTest, PasswordDatabaseAndTcp) {
  uint16_t port = webgated::test::FreePort();
  RedisServer locked(root_.path(), port, "pa ss\"word");
  ASSERT_TRUE(locked.Start());
  struct Case {
    const char* name;
    bool tcp;
    std::string password;
    int db;
    StoreAnswer answer;
  };
  const Case cases[] = {
      {"socket, right password", false, "pa ss\"word", 0, StoreAnswer::kFirst},
      {"tcp, right password, db 3", true, "pa ss\"word", 3, StoreAnswer::kFirst},
      {"no password", false, "", 0, StoreAnswer::kUnavailable},
      {"wrong password", true, "wrong", 0, StoreAnswer::kUnavailable},
      {"no such database", false, "pa ss\"word", 99999, StoreAnswer::kUnavailable},
  };
  for (const Case& c : cases) {
    RedisOptions o;
    if (c.tcp) {
      o.target.host = "127.0.0.1";
      o.target.port = port;
    } else {
      o.target.socket = locked.socket();
    }
    o.target.db = c.db;
    o.password = c.password;
    RedisStateStore store(o);
    EXPECT_EQ(store.InsertOnce(std::string("k:") + c.name, 60), c.answer) << c.name;
  }
  // The database chosen is the one written: db 3 holds its key, db 0 does not.
  RedisOptions o;
  o.target.socket = locked.socket();
  o.password = "pa ss\"word";
  RedisStateStore db0(o);
  EXPECT_EQ(db0.InsertOnce("k:tcp, right password, db 3", 60), StoreAnswer::kFirst);
}

TEST_F(RedisStoreTest, UnreachableItAnswersUnavailableThenRecovers) {
  ASSERT_TRUE(redis_.Start());
  RedisStateStore store(Options());
  EXPECT_EQ(store.InsertOnce("before", 60), StoreAnswer::kFirst);  // a pooled connection now
  redis_.Stop();
  EXPECT_EQ(store.InsertOnce("while-down", 60), StoreAnswer::kUnavailable);
  EXPECT_EQ(store.InsertOnce("while-down", 60), StoreAnswer::kUnavailable);
  ASSERT_TRUE(redis_.Start());  // empty again: nothing was saved
  // Within the pause after a failed connection it may still answer
  // unavailable; it must come back by itself.
  StoreAnswer answer = StoreAnswer::kUnavailable;
  for (int i = 0; i < 100 && answer == StoreAnswer::kUnavailable; ++i) {
    answer = store.InsertOnce("after", 60);
    if (answer == StoreAnswer::kUnavailable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answer, StoreAnswer::kFirst);
  EXPECT_EQ(store.InsertOnce("after", 60), StoreAnswer::kSeen);
  // Pooled connections to a restarted server are stale: the next operation
  // still succeeds on a new one.
  RedisStateStore pooled(Options());
  {
    // Several connections in the pool at once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&pooled, t] { pooled.InsertOnce("p1:" + std::to_string(t), 60); });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(pooled.InsertOnce("p1", 60), StoreAnswer::kFirst);
  redis_.Stop();
  ASSERT_TRUE(redis_.Start());
  EXPECT_EQ(pooled.InsertOnce("p2", 60), StoreAnswer::kFirst);
}

TEST(LocalStateStoreTest, AKeyIsHeldForItsTimeOnly) {
  static int64_t now = 1000;
  lantra::LocalStateStore store;
  store.set_clock([] { return now; });
  EXPECT_EQ(store.InsertOnce("a", 10), StoreAnswer::kFirst);
  EXPECT_EQ(store.InsertOnce("a", 10), StoreAnswer::kSeen);
  now = 1009;
  EXPECT_EQ(store.InsertOnce("a", 10), StoreAnswer::kSeen);
  now = 1010;
  EXPECT_EQ(store.InsertOnce("a", 10), StoreAnswer::kFirst);
  // Keys of different times are forgotten each at its own.
  EXPECT_EQ(store.InsertOnce("long", 100), StoreAnswer::kFirst);
  now = 1015;
  EXPECT_EQ(store.InsertOnce("b", 10), StoreAnswer::kFirst);
  now = 1020;
  EXPECT_EQ(store.InsertOnce("a", 10), StoreAnswer::kFirst);
  EXPECT_EQ(store.InsertOnce("b", 10), StoreAnswer::kSeen);
  EXPECT_EQ(store.InsertOnce("long", 100), StoreAnswer::kSeen);
  now = 1025;
  EXPECT_EQ(store.InsertOnce("b", 10), StoreAnswer::kFirst);
  EXPECT_EQ(store.InsertOnce("long", 100), StoreAnswer::kSeen);
  now = 1110;
  EXPECT_EQ(store.InsertOnce("long", 100), StoreAnswer::kFirst);
}

}  // namespace
