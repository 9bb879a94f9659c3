/*
 * Thin wrappers that pass the logon module's calls on to the policy library: challenge decisions
 * go with the module's registry key, and the controller buffer size is narrowed to 32 bits.
 */
#include "logon/challenge/policy_call.h"

#include "dcfilter/policy/policy.h"
#include "logon/challenge/gate_state.h"

namespace qv::logon {

uint32_t DecideChallenge(const char* fullUserName, const char* group, uint32_t type,
                         uint32_t* eventId) {
  return dwCheckUserChallenge(nullptr, fullUserName, group, type, kLogonGateKey, eventId);
}

uint32_t FindDomainController(const char* domain, char* server, size_t size) {
  return GetDCMachine(domain, server, static_cast<uint32_t>(size));
}

}  // namespace qv::logon
