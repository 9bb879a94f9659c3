#include "dcfilter/workstation_lock.h"

#include "authcore.h"
#include "dcfilter/filter.h"
#include "platform/eventtext/eventtext.h"

namespace qv::dcfilter {
namespace {

// Workstation names in network logons are short; a longer name (a host
// name from a resolver) still gets a lock of its own, up to this length.
constexpr size_t kMaxLockedName = 200;

}  // namespace

bool AcquireWorkstationMutex(const std::string& workstation, uint32_t timeoutMs,
                             qv::kobj::Mutex* mutex) {
  QVTraceMessage(2, kCategory, kModule, __LINE__, "Entering AcquireWorkstationMutex");
  bool owned = false;
  if (workstation.size() <= kMaxLockedName) {
    switch (mutex->Create("AgentSubauth-" + workstation, true)) {
      case qv::kobj::OpenStatus::Created:
        owned = true;
        break;
      case qv::kobj::OpenStatus::AlreadyExists: {
        auto r = mutex->Wait(timeoutMs);
        owned = r == qv::kobj::WaitResult::Signaled || r == qv::kobj::WaitResult::Abandoned;
        if (r == qv::kobj::WaitResult::Timeout)
          QVTraceMessage(8, kCategory, kModule, __LINE__, "Timed out waiting for workstation %s",
                         workstation.c_str());
        break;
      }
      default:
        break;
    }
  }
  if (!owned) mutex->Close();
  QVTraceMessage(4, kCategory, kModule, __LINE__, "Leaving AcquireWorkstationMutex, ret=%d",
                 owned ? 1 : 0);
  return owned;
}

uint32_t WorkstationWaitTimeout() {
  uint32_t v = 0;
  return QVAgentGetSetting("WorkstationWaitTimeout", &v, sizeof v) && v ? v
                                                                        : kDefaultWorkstationWait;
}

}  // namespace qv::dcfilter
