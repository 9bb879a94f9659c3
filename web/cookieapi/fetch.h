// The client side of the exchange with the running web agent: the settings
// record of one server instance and the agent's time_delta.
#pragma once

#include <cstdint>

#include "web/settings.h"

namespace lantra::cookieapi {

// How long a client waits for the block's mutex and for the agent's answer.
// An agent that died or stalls mid-answer costs a client this much, never
// more (the answer would otherwise be waited for without end).
inline constexpr uint32_t kExchangeWaitMs = 5000;

// True with the record and delta filled; false when the agent is not
// running, does not answer in time, or has no record for the instance.
bool FetchAgentSettings(int instance, LANTRA_SETTINGS* s, int32_t* delta, uint32_t wait_ms = kExchangeWaitMs);

}  // namespace lantra::cookieapi
