// One challenge per workstation at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kobj/kobj.h"

namespace qv::dcfilter {

// Takes the named mutex "AgentSubauth-<workstation>", waiting up to
// `timeoutMs` when another logon holds it. False (and `mutex` closed) on a
// time-out or failure. The caller releases and closes it.
bool AcquireWorkstationMutex(const std::string& workstation, uint32_t timeoutMs,
                             qv::kobj::Mutex* mutex);

// The WorkstationWaitTimeout setting (default three minutes).
uint32_t WorkstationWaitTimeout();

}  // namespace qv::dcfilter
