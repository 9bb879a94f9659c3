/*
 * Supplies the server's notion of the current time in seconds. An in-process fake time wins, then
 * a positive decimal value from the environment, then the wall clock. SteadyMs separately gives
 * monotonic milliseconds that no fake can pin.
 */
#include "authclient/clock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace kel {
namespace {

// 0 means no in-process fake; it is atomic because tests may set it while library threads read it.
std::atomic<int64_t> g_fake{0};

int64_t FromEnvironment() {
  // secure_getenv returns null in set-user-ID and similar privileged processes, so those cannot
  // have their clock pinned from outside.
  const char* text = secure_getenv("TAVRIK_FAKE_TIME");
  if (!text || !*text) return 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // Trailing non-digits, zero or a negative value all fall back to the real clock.
  if (*end != '\0' || v <= 0) return 0;
  return v;
}

}  // namespace

int64_t ServerNow() {
  int64_t fake = g_fake.load(std::memory_order_relaxed);
  if (fake > 0) return fake;
  int64_t env = FromEnvironment();
  if (env > 0) return env;
  return static_cast<int64_t>(std::time(nullptr));
}

// Any non-positive value stores 0, which removes the fake.
void SetFakeTimeForTest(int64_t seconds) { g_fake.store(seconds > 0 ? seconds : 0); }

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kel
