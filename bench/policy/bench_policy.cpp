// The challenge decision per door type, over the fixture source and over
// NSS (this machine's own accounts: root and its group). It runs once per
// logon, beside a TLS conversation.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dcfilter/policy/policy.h"
#include "platform/accounts/accounts.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace {

// Path of the private temporary root made by Prepare; main removes the whole tree after the
// benchmarks finish.
std::string g_root;

// Creates or opens the key under HKEY_LOCAL_MACHINE and stores the value as REG_SZ. The length
// counts the terminating NUL, so "WS1" is stored as 4 bytes.
void SetText(const char* key, const char* name, const std::string& value) {
  qv::reg::Key k;
  k.Create(qv::reg::HKEY_LOCAL_MACHINE, key, qv::reg::KEY_ALL_ACCESS);
  qv::reg::SetValue(k.get(), name, qv::reg::REG_SZ, value.c_str(),
                    static_cast<uint32_t>(value.size() + 1));
}

// Must run before any benchmark. The root is put in the environment and set for the process before
// any registry value or account file is written.
void Prepare() {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
  // literal.
  char dir[] = "/tmp/bench_policy.XXXXXX";
  g_root = mkdtemp(dir);
  setenv("TAVRIK_ROOT", g_root.c_str(), 1);
  setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
  qv::paths::SetRootForProcess(g_root);
  SetText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", "WS1");
  SetText(qv::accounts::kSettingsKey, "Domain", "CORP");
  std::filesystem::create_directories(g_root + "/accounts");
  std::ofstream passwd(g_root + "/accounts/passwd");
  std::ofstream group(g_root + "/accounts/group");
  // 500 users and 200 groups; the challenge group lists 100 of them.
  std::string members;
  // User i gets uid and gid 2000+i and a personal group of the same name. Every fifth user (0, 5,
  // …, 495) is added to the member list, which gives 100 names; user250 is among them because 250
  // % 5 == 0.
  for (int i = 0; i < 500; ++i) {
    passwd << "user" << i << ":x:" << 2000 + i << ":" << 2000 + i << "::/:/bin/sh\n";
    group << "user" << i << ":x:" << 2000 + i << ":\n";
    // The comma is left out before the first name, so the list reads "user0,user5,…".
    if (i % 5 == 0) members += (members.empty() ? "" : ",") + ("user" + std::to_string(i));
  }
  // Group gN lists only userN, so user250 belongs to none of g0 to g199.
  for (int g = 0; g < 200; ++g) group << "g" << g << ":x:" << 5000 + g << ":user" << g << "\n";
  group << "QVNETWORK:x:9000:" << members << "\n";
}

// range(0) gives the door type passed to the decision. With a null token, the user and group names
// alone drive it; event receives the call's event output.
void Decide(benchmark::State& state, const char* user, const char* group) {
  const uint32_t type = static_cast<uint32_t>(state.range(0));
  uint32_t event = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dwCheckUserChallenge(nullptr, user, group, type, nullptr, &event));
  }
  // Any value other than 1, 2 or 3 is labelled "off", as the registered Arg(0) is.
  state.SetLabel(type == 1 ? "group" : type == 2 ? "all" : type == 3 ? "all-except" : "off");
}

void BM_DecisionFixture(benchmark::State& state) {
  qv::accounts::UseFixture(g_root + "/accounts");
  Decide(state, "user250", "QVNETWORK");
}
BENCHMARK(BM_DecisionFixture)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_DecisionNss(benchmark::State& state) {
  // An empty path stops fixture lookups, so the root user and root group come from the machine
  // itself.
  qv::accounts::UseFixture("");
  Decide(state, "root", "root");
}
BENCHMARK(BM_DecisionNss)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_DecisionTokenFixture(benchmark::State& state) {
  qv::accounts::UseFixture(g_root + "/accounts");
  // The token is obtained once, outside the timed loop, and freed after it. Only the decision is
  // measured, with a null user name and type 1.
  QVTOKEN token{};
  errQVTokenForUser("user250", &token);
  uint32_t event = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        dwCheckUserChallenge(&token, nullptr, "QVNETWORK", 1, nullptr, &event));
  vQVFreeToken(&token);
}
BENCHMARK(BM_DecisionTokenFixture);

}  // namespace

int main(int argc, char** argv) {
  // Prepare runs before Initialize so every registered benchmark finds the fixture files and
  // registry values in place.
  Prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_root);
  return 0;
}
