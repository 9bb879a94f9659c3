// The challenge policy as the logon module calls it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvstatus.h"

namespace qv::logon {

// 1 challenge, 0 do not; `eventId` receives the event that tells the
// decision. No token: the user's membership is looked up by name.
uint32_t DecideChallenge(const char* fullUserName, const char* group, uint32_t type,
                         uint32_t* eventId);

// A domain controller of `domain` into `server` (without leading
// backslashes): 0, or a failure status.
uint32_t FindDomainController(const char* domain, char* server, size_t size);

}  // namespace qv::logon
