// The cost of taking a hand-off token on the shared Redis store against the
// in-process one, of a counter bump on the request path, and what a shared
// store adds to a sign-in step: parking a waiting handle (save, seal, SET EX)
// and taking it back (GETDEL, open, restore), against the step's own cost,
// the PIN hash check every passcode pays.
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

#include "authclient/binding.h"
#include "authclient/pinhash.h"
#include "web/client.h"
#include "web/counters.h"
#include "web/extension.h"
#include "web/handles.h"
#include "web/shared_handles.h"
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

// Microseconds per PIN hash check, the heart of every passcode step.
double PinCheck(int ops) {
  std::string stored = kel::HashPin("1234");
  int64_t start = counters::NowMicros();
  int good = 0;
  for (int i = 0; i < ops; ++i) good += kel::VerifyPin(stored, "1234");
  double us = static_cast<double>(counters::NowMicros() - start) / ops;
  return good == ops ? us : -1;
}

// Microseconds per park and unpark of one waiting handle through `store`.
double ParkRound(lantra::StateStore& store, const lantra::SealKey& key, int ops, int* failures) {
  lantra::SetHandleSharing(&store, &key);
  KEL_HANDLE h = 0;
  lantra::LANTRA_AUTH* e = lantra::GetLantraAuth(&h, "127.0.0.1");
  if (!e) {
    ++*failures;
    lantra::SetHandleSharing(nullptr, nullptr);
    return -1;
  }
  std::snprintf(e->user, sizeof e->user, "alice");
  e->last_result = ACM_NEXT_CODE_REQUIRED;
  lantra::ReleaseLantraAuth(e);
  int64_t start = counters::NowMicros();
  for (int i = 0; i < ops; ++i) {
    if (!lantra::ParkHandle(h) || lantra::UnparkHandle(h, "127.0.0.1") != lantra::Unpark::kRestored) ++*failures;
  }
  double us = static_cast<double>(counters::NowMicros() - start) / ops;
  lantra::SetHandleSharing(nullptr, nullptr);
  e = lantra::TakeIdleLantraAuth(h);
  if (e) lantra::FreeLantraAuth(&h, e);
  return us;
}

std::string ClientLibrary() {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/lib/libauthclient.so";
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

      kel::ClientBinding binding;
      lantra::SealKey key;
      if (kel::BindClient(ClientLibrary().c_str(), &binding) != QV_OK ||
          !lantra::DeriveSealKey("bench key material, thirty-two bytes at least", &key)) {
        std::fprintf(stderr, "bench_state_store: %s cannot be bound\n", ClientLibrary().c_str());
        rc = 1;
      } else {
        lantra::LantraSetClient(&binding.api);
        std::vector<double> pin, pu, pt, su, st;
        for (int r = 0; r < rounds; ++r) {
          pin.push_back(PinCheck(std::max(1, ops / 50)));
          pu.push_back(ParkRound(on_socket, key, ops, &failures));
          pt.push_back(ParkRound(on_tcp, key, ops, &failures));
          su.push_back((pin.back() + pu.back()) / pin.back());
          st.push_back((pin.back() + pt.back()) / pin.back());
        }
        lantra::LantraSetClient(nullptr);
        binding.api.KelCleanup();
        kel::UnbindClient(&binding);
        std::printf("sign-in step, %d rounds, median:\n", rounds);
        std::printf("  PIN hash check (the step's own cost)   %8.2f us\n", Median(pin));
        std::printf("  park + unpark, Redis unix socket        %8.2f us  (step %.3fx)\n", Median(pu), Median(su));
        std::printf("  park + unpark, Redis loopback TCP       %8.2f us  (step %.3fx)\n", Median(pt), Median(st));
      }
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
