// The agent's time base: the local clock plus `time_delta`, the offset to the
// authentication server's clock less 100000 seconds, fixed at the first
// successful contact with the server.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> time_delta;

namespace lantra {

// Seconds since 1970 on the local clock.
int64_t LocalTime();
// LocalTime() + time_delta.
int64_t AgentTime();

// Tests pin the local clock (nullptr restores the system clock).
void SetLocalClockForTesting(int64_t (*clock)());

}  // namespace lantra
