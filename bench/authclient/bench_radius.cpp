// Checks per second and latency through the RADIUS back end, beside
// radclient sending the same requests to the same FreeRADIUS in the same run.
//
//   bench_radius [SECONDS]   (default 3 per level)
//
// Starts FreeRADIUS on loopback with a generated configuration, then for 1
// and 20 concurrent callers runs QV_Check with a right passcode for SECONDS
// (at most 200000 checks), and radclient with the same request, count (at
// most 3000 per caller) and parallelism. Exit 0 when at least 99% of the
// checks were accepted (a passcode made at the end of its time step may
// arrive after it).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "authclient/radius_fixture.h"
#include "authclient/testsupport.h"
#include "kelclient.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  long checks = 0, failures = 0;
  double seconds = 0, p50_ms = 0, p99_ms = 0;
};

std::string Passcode() { return "1234" + kel::test::RadiusCode(kel::test::NowCounter()); }

Result RunClient(int callers, double seconds, long max_checks) {
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<long> started{0}, failures{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&, t] {
      KEL_HANDLE h = 0;
      if (QV_Init(&h) != ACM_OK) return;
      while (Clock::now() < end && started.fetch_add(1) < max_checks) {
        const std::string pass = Passcode();
        auto t0 = Clock::now();
        int rc = QV_Check(h, pass.c_str(), "alice");
        latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (rc != ACM_OK) ++failures;
      }
      QV_Close(h);
    });
  for (auto& th : threads) th.join();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  r.checks = static_cast<long>(all.size());
  r.failures = failures;
  if (!all.empty()) {
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// radclient: `count` requests, `parallel` at once; elapsed wall time.
Result RunRadclient(int port, const std::string& dir, long count, int parallel) {
  Result r;
  const std::string file = dir + "/requests";
  {
    std::ofstream f(file);
    for (int i = 0; i < parallel; ++i)
      f << "User-Name = \"alice\", User-Password = \"" << Passcode() << "\", Message-Authenticator = 0x00\n\n";
  }
  const long per_request = std::max(1L, count / parallel);
  const std::string cmd = "radclient -q -s -c " + std::to_string(per_request) + " -p " + std::to_string(parallel) +
                          " -r 1 -t 3 -f " + file + " 127.0.0.1:" + std::to_string(port) + " auth testing123 > " +
                          dir + "/radclient.out 2>&1";
  const auto begin = Clock::now();
  int rc = std::system(cmd.c_str());
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  r.checks = per_request * parallel;
  r.failures = (WIFEXITED(rc) && WEXITSTATUS(rc) == 0) ? 0 : -1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
  kel::test::TempRoot root;
  kel::test::FreeRadius server;
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "bench_radius: %s\n", error.c_str());
    return 3;
  }
  kel::test::UseRadius({{"127.0.0.1:" + std::to_string(server.port()), "testing123"}}, "timeout 3\nretries 2\n");
  KelInitialize();
  RunClient(1, 0.3, 1000);  // warm-up
  bool ok = true;
  std::printf("%-28s %8s %10s %9s %9s\n", "", "checks", "checks/s", "p50 ms", "p99 ms");
  for (int callers : {1, 20}) {
    Result ours = RunClient(callers, seconds, 200000);
    Result theirs = RunRadclient(server.port(), root.path(), std::clamp(ours.checks, 20L, 3000L * callers), callers);
    double ours_rate = ours.checks / ours.seconds, their_rate = theirs.checks / theirs.seconds;
    std::printf("%-28s %8ld %10.0f %9.3f %9.3f\n", ("libauthclient, " + std::to_string(callers) + " callers").c_str(),
                ours.checks, ours_rate, ours.p50_ms, ours.p99_ms);
    std::printf("%-28s %8ld %10.0f %9s %9s%s\n", ("radclient, " + std::to_string(callers) + " in parallel").c_str(),
                theirs.checks, their_rate, "-", "-",
                theirs.failures ? "  (some not accepted: its passcode outlived its time step)" : "");
    std::printf("%-28s %8s %10.2f\n", "ratio (goal >= 0.80)", "", ours_rate / their_rate);
    if (ours.failures) {
      // A passcode made just before its time step ends may reach the server after it.
      std::printf("  %ld checks not accepted\n", ours.failures);
      if (ours.failures * 100 > ours.checks) ok = false;
    }
  }
  KelCleanup();
  return ok ? 0 : 1;
}
