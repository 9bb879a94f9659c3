// The cost of taking a hand-off token on the shared Redis store against the
// in-process one, and of a counter bump on the request path.
//
// Starts its own redis-server (Debian's) on a unix socket and a loopback
// port in a temporary directory. Rounds interleave the three stores; each
// round times `--ops` insert-once calls per store; the report gives the
// median cost per call and the median of the per-round ratios to the
// in-process store.
//   bench_state_store [--rounds 15] [--ops 2000]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "web/counters.h"
#include "web/extension.h"
#include "web/host/redis_store.h"
#include "web/host/tests/redis_fixture.h"
#include "web/state_store.h"

namespace {

namespace counters = lantra::counters;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Microseconds per call for `ops` hand-off tokens not seen before.
double Round(lantra::StateStore& store, int ops, int round, const char* tag, int* failures) {
  int64_t start = counters::NowMicros();
  for (int i = 0; i < ops; ++i) {
    std::string token = std::string(tag) + ":" + std::to_string(round) + ":" + std::to_string(i);
    if (store.InsertOnce(lantra::HandOffKey(token), lantra::HandOffHoldSeconds()) != lantra::StoreAnswer::kFirst) {
      ++*failures;
    }
  }
  return static_cast<double>(counters::NowMicros() - start) / ops;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15, ops = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--ops") == 0) ops = std::max(1, std::atoi(argv[i + 1]));
  }
  char dir[] = "/tmp/bench-state-store-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  uint16_t port = webgated::test::FreePort();
  int rc = 0;
  {
    webgated::test::RedisServer redis(dir, port);
    if (!redis.Start()) {
      std::fprintf(stderr, "bench_state_store: redis-server did not start (apt install redis-server)\n");
      rc = 1;
    } else {
      lantra::LocalStateStore local;
      webgated::RedisOptions unix_options;
      unix_options.target.socket = redis.socket();
      webgated::RedisOptions tcp_options;
      tcp_options.target.host = "127.0.0.1";
      tcp_options.target.port = port;
      webgated::RedisStateStore on_socket(unix_options), on_tcp(tcp_options);
      std::vector<double> l, u, t, ru, rt;
      int failures = 0;
      for (int r = 0; r < rounds; ++r) {
        l.push_back(Round(local, ops, r, "l", &failures));
        u.push_back(Round(on_socket, ops, r, "u", &failures));
        t.push_back(Round(on_tcp, ops, r, "t", &failures));
        ru.push_back(u.back() / l.back());
        rt.push_back(t.back() / l.back());
      }
      // One bump of a request counter, as the filter does per request.
      const int64_t bumps = 50000000;
      int64_t start = counters::NowMicros();
      for (int64_t i = 0; i < bumps; ++i) counters::Add(counters::kRequestValidCookie);
      double bump_ns = static_cast<double>(counters::NowMicros() - start) * 1000.0 / bumps;
      std::printf("hand-off insert-once, %d rounds x %d calls, median per call:\n", rounds, ops);
      std::printf("  in-process           %8.2f us\n", Median(l));
      std::printf("  Redis, unix socket   %8.2f us  (median ratio %.1fx)\n", Median(u), Median(ru));
      std::printf("  Redis, loopback TCP  %8.2f us  (median ratio %.1fx)\n", Median(t), Median(rt));
      std::printf("counter bump on the request path: %.2f ns\n", bump_ns);
      if (failures) {
        std::fprintf(stderr, "bench_state_store: %d calls did not take a new key\n", failures);
        rc = 1;
      }
    }
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  if (std::system(cleanup.c_str()) != 0) rc = rc ? rc : 1;
  return rc;
}
