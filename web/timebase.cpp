/*
 * Keeps the agent's clock: tests can swap in a function through a relaxed atomic pointer instead
 * of std::time, and AgentTime adds the shared time_delta offset.
 */
#include "web/timebase.h"

#include <ctime>

std::atomic<int32_t> time_delta{0};

namespace lantra {
namespace {
std::atomic<int64_t (*)()> g_clock{nullptr};
}

int64_t LocalTime() {
  auto clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

int64_t AgentTime() { return LocalTime() + time_delta.load(std::memory_order_relaxed); }

void SetLocalClockForTesting(int64_t (*clock)()) { g_clock.store(clock); }

}  // namespace lantra
