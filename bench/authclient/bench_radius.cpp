// Checks per second and latency through the RADIUS back end, beside
// radclient sending the same requests to the same FreeRADIUS in the same
// rounds.
//
//   bench_radius [SECONDS [ROUNDS]]   (default 2 seconds a side, 5 rounds)
//
// Starts FreeRADIUS on loopback with a generated configuration. Each round
// runs, for 1 and then 20 concurrent callers, QV_Check with a right passcode
// for SECONDS, then radclient with the same request and parallelism for
// about as many requests as would take it SECONDS. radclient's own start-up
// (its dictionaries) is measured with a one-request run in the same round
// and taken off, so only its requests are charged. The figure is the median
// over the rounds of the per-round ratio of the two rates. Exit 0 when at
// least 99% of the checks were accepted (a passcode made at the end of its
// time step may arrive after it).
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

// radclient: `per_line` requests for each of `parallel` lines, at once;
// elapsed wall time.
double TimeRadclient(int port, const std::string& dir, long per_line, int parallel, bool* ok) {
  const std::string file = dir + "/requests";
  {
    std::ofstream f(file);
    for (int i = 0; i < parallel; ++i)
      f << "User-Name = \"alice\", User-Password = \"" << Passcode() << "\", Message-Authenticator = 0x00\n\n";
  }
  const std::string cmd = "radclient -q -s -c " + std::to_string(per_line) + " -p " + std::to_string(parallel) +
                          " -r 1 -t 3 -f " + file + " 127.0.0.1:" + std::to_string(port) + " auth testing123 > " +
                          dir + "/radclient.out 2>&1";
  const auto begin = Clock::now();
  int rc = std::system(cmd.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  *ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  return seconds;
}

// radclient's rate for about `target` requests, its start-up taken off.
Result RunRadclient(int port, const std::string& dir, long target, int parallel) {
  Result r;
  bool ok_start = true, ok_run = true;
  const double start_up = TimeRadclient(port, dir, 1, parallel, &ok_start);
  const long per_line = std::max(2L, target / parallel);
  const double total = TimeRadclient(port, dir, per_line, parallel, &ok_run);
  r.checks = (per_line - 1) * parallel;
  r.seconds = std::max(1e-6, total - start_up);
  r.failures = ok_start && ok_run ? 0 : -1;
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 2.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  kel::test::TempRoot root;
  kel::test::FreeRadius server;
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "bench_radius: %s\n", error.c_str());
    return 3;
  }
  kel::test::UseRadius({{"127.0.0.1:" + std::to_string(server.port()), "testing123"}}, "timeout 3\nretries 2\n");
  unsetenv("TAVRIK_SETTINGS_RECHECK_MS");  // settings looked at once a second, as in service
  KelInitialize();
  RunClient(1, 0.3, 1000);  // warm-up
  bool ok = true;
  const int levels[] = {1, 20};
  std::vector<double> ratios[2], ours_rates[2], their_rates[2];
  std::printf("%-6s %-8s %12s %12s %7s %9s %9s\n", "round", "callers", "ours/s", "radclient/s", "ratio", "p50 ms",
              "p99 ms");
  for (int round = 1; round <= rounds; ++round) {
    for (int l = 0; l < 2; ++l) {
      const int callers = levels[l];
      Result ours = RunClient(callers, seconds, 1000000);
      const double ours_rate = ours.checks / ours.seconds;
      Result theirs = RunRadclient(server.port(), root.path(), static_cast<long>(ours_rate * seconds), callers);
      const double their_rate = theirs.checks / theirs.seconds;
      ratios[l].push_back(ours_rate / their_rate);
      ours_rates[l].push_back(ours_rate);
      their_rates[l].push_back(their_rate);
      std::printf("%-6d %-8d %12.0f %12.0f %7.2f %9.3f %9.3f%s\n", round, callers, ours_rate, their_rate,
                  ours_rate / their_rate, ours.p50_ms, ours.p99_ms,
                  theirs.failures ? "  (radclient: some not accepted, a passcode outlived its step)" : "");
      if (ours.failures) {
        // A passcode made just before its time step ends may reach the server after it.
        std::printf("  %ld checks not accepted\n", ours.failures);
        if (ours.failures * 100 > ours.checks) ok = false;
      }
    }
  }
  for (int l = 0; l < 2; ++l)
    std::printf("median, %2d caller%s: libauthclient %.0f/s, radclient %.0f/s, ratio %.2f (goal >= 1.0)\n", levels[l],
                levels[l] == 1 ? " " : "s", Median(ours_rates[l]), Median(their_rates[l]), Median(ratios[l]));
  KelCleanup();
  return ok ? 0 : 1;
}
