// Hostile callers against a real dialhost on loopback: callers that hang up
// at every point of the dialog, callers that never read, and a second
// instance on the same root that is stopped or killed under load.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_probe.h"
#include "authclient/testsupport.h"
#include "platform/paths/test_root.h"
#include "platform/registry/registry.h"
#include "remote/tests/host_fixture.h"

namespace {

using dialtest::Connect;
using dialtest::FreePort;
using dialtest::Host;
using dialtest::Terminal;
using Clock = std::chrono::steady_clock;

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new qv::paths::testing::PrivateRootEnvironment("dialhost_callers"));

constexpr char kDialgateKey[] = "SOFTWARE\\Tavrik\\DIALGATE";

void SetValue(const char* name, uint32_t type, const void* data, uint32_t size) {
  qv::reg::Key k;
  ASSERT_EQ(k.Create(qv::reg::HKEY_LOCAL_MACHINE, kDialgateKey, qv::reg::KEY_ALL_ACCESS), qv::reg::ERROR_SUCCESS);
  ASSERT_EQ(qv::reg::SetValue(k.get(), name, type, data, size), qv::reg::ERROR_SUCCESS);
}

void RemoveValue(const char* name) {
  qv::reg::Key k;
  if (k.Open(qv::reg::HKEY_LOCAL_MACHINE, kDialgateKey, qv::reg::KEY_ALL_ACCESS) == qv::reg::ERROR_SUCCESS) {
    qv::reg::DeleteValue(k.get(), name);
  }
}

std::vector<std::string> Args(uint16_t port, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--listen", "127.0.0.1:" + std::to_string(port), "--program", "/bin/true",
                                "--max-dialogs", "1000"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// A normal caller: the prompt and each key's echo come within `seconds`.
::testing::AssertionResult EchoesWithin(uint16_t port, int seconds) {
  Terminal t(Connect(port));
  if (!t.Expect("Username: ", seconds)) {
    return ::testing::AssertionFailure() << "no user-name prompt within " << seconds << " s";
  }
  for (const char* key : {"q", "r", "s"}) {
    t.Type(key);
    if (!t.Expect(key, seconds)) {
      return ::testing::AssertionFailure() << "no echo of " << key << " within " << seconds << " s";
    }
  }
  return ::testing::AssertionSuccess();
}

class CallersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override { kel::test::SetTime(kel::test::kTime); }
};

// Each way of hanging up, many times over: dialhost never dies of a write to
// a caller that has gone, and serves the next caller.
TEST_F(CallersTest, HangUpsNeverKillTheHost) {
  struct Pattern {
    const char* name;
    bool greeting;
    std::function<void(Terminal&)> hangUp;
  } patterns[] = {
      {"two characters, then close", false,
       [](Terminal& t) {
         t.Type("ab");
         ::close(t.fd());
       }},
      {"Return, then close", false,
       [](Terminal& t) {
         t.Type("\r");
         ::close(t.fd());
       }},
      {"greeting enabled, then reset", true, [](Terminal& t) { dialtest::Reset(t.fd()); }},
  };
  constexpr int kRounds = 1000;
  const auto kBound = std::chrono::seconds(60);
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.name);
    if (p.greeting) {
      uint32_t on = 1;
      SetValue("BannerEnabled", qv::reg::REG_DWORD, &on, 4);
      std::string banner(900, '*');
      SetValue("BannerText", qv::reg::REG_SZ, banner.c_str(), static_cast<uint32_t>(banner.size() + 1));
    }
    uint16_t port = FreePort();
    Host host(Args(port));
    auto until = Clock::now() + kBound;
    int rounds = 0;
    for (; rounds < kRounds && Clock::now() < until && host.Alive(); ++rounds) {
      int fd = Connect(port);
      ASSERT_GE(fd, 0);
      Terminal t(fd);
      // The greeting case resets before reading anything.
      if (!p.greeting) {
        ASSERT_TRUE(t.Expect("Username: ")) << "round " << rounds;
      }
      p.hangUp(t);
      // The descriptor is closed: the fixture must not close it again.
      t.Release();
    }
    EXPECT_TRUE(host.Alive()) << "after " << rounds << " rounds, wait status " << host.status();
    EXPECT_GE(rounds, 100);
    EXPECT_TRUE(EchoesWithin(port, 5));
    RemoveValue("BannerEnabled");
    RemoveValue("BannerText");
  }
}

// A caller that types without ever reading: flooded with its own echo and
// redraws, it never holds up another line. Dropped, it calls again.
void Flood(uint16_t port, std::atomic<bool>* stop) {
  // Three letters and a backspace: an echo and a redrawn line for each.
  std::string keys;
  for (int i = 0; i < 512; ++i) keys += "abc\b\b\b";
  while (!stop->load()) {
    int fd = Connect(port, 2048);
    if (fd < 0) return;
    Terminal t(fd);
    if (!t.Expect("Username: ", 5)) continue;
    while (!stop->load()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) < 0) break;
      if (p.revents & (POLLERR | POLLHUP)) break;
      if (!(p.revents & POLLOUT)) continue;
      if (::send(fd, keys.data(), keys.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
    }
  }
}

TEST_F(CallersTest, CallersThatNeverReadDoNotStallOthers) {
  uint16_t port = FreePort();
  Host host(Args(port));
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 8; ++i) flooders.emplace_back(Flood, port, &stop);
  // Let their output back up, then a normal caller types beside them.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(EchoesWithin(port, 2)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stop = true;
  for (auto& f : flooders) f.join();
  EXPECT_TRUE(host.Alive());
}

// Two instances on one root: stopping or killing one under load, whatever
// it holds at that moment, never blocks the other.
TEST_F(CallersTest, AStoppedOrKilledInstanceNeverBlocksAnother) {
  uint16_t portB = FreePort();
  Host b(Args(portB));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint16_t portA = FreePort();
    Host a(Args(portA));
    // Busy callers that read, so that A's terminal thread is always at work.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 6; ++i) {
      busy.emplace_back([&, portA] {
        Terminal t(Connect(portA));
        if (!t.Expect("Username: ")) return;
        std::string keys;
        for (int k = 0; k < 64; ++k) keys += "xy\b\b";
        while (!stop.load()) {
          if (::send(t.fd(), keys.data(), keys.size(), MSG_NOSIGNAL) < 0) return;
          t.ReadSome(20);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(a.pid(), SIGSTOP);
    EXPECT_TRUE(EchoesWithin(portB, 5)) << "while the other instance is stopped";
    ::kill(a.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.Stop(round % 2 == 0 ? SIGKILL : SIGTERM);
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_TRUE(EchoesWithin(portB, 5)) << "after the other instance ended";
  }
}

using qvtest::CpuTicks;

// Out of descriptors, callers wait in the backlog: the host neither spins on
// accepting them nor stops, and answers them once descriptors are free.
TEST_F(CallersTest, OutOfDescriptorsItWaitsAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's type checks probe memory through a pipe, which fails
  // without a free descriptor and is then reported as undefined behaviour.
  GTEST_SKIP() << "a sanitized dialhost cannot run out of descriptors";
#endif
  uint16_t port = FreePort();
  Host host(Args(port));
  ASSERT_TRUE(EchoesWithin(port, 5));
  size_t open = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(host.pid()) + "/fd")) {
    ++open;
  }
  struct rlimit old {};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  struct rlimit low = {open, old.rlim_max};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long long before = CpuTicks(host.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A spinning loop would take most of a core meanwhile (50 ticks).
  EXPECT_LT(CpuTicks(host.pid()) - before, 20);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(EchoesWithin(port, 5));
  EXPECT_TRUE(host.Alive());
}

}  // namespace
