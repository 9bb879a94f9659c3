#include "logon/challenge/policy_call.h"

#include "logon/challenge/gate_state.h"

#if __has_include("dcfilter/policy/policy.h")
#include "dcfilter/policy/policy.h"
#define QV_LOGON_HAS_POLICY 1
#else
#define QV_LOGON_HAS_POLICY 0
#endif

namespace qv::logon {

#if QV_LOGON_HAS_POLICY

uint32_t DecideChallenge(const char* fullUserName, const char* group, uint32_t type,
                         uint32_t* eventId) {
  return dwCheckUserChallenge(nullptr, fullUserName, group, type, kLogonGateKey, eventId);
}

uint32_t FindDomainController(const char* domain, char* server, size_t size) {
  return GetDCMachine(domain, server, static_cast<uint32_t>(size));
}

#else

// POLICY SEAM: stands in for the challenge policy library until it is
// linked: challenge type 0 challenges nobody, any other type everybody; no
// domain controller can be found.
uint32_t DecideChallenge(const char*, const char*, uint32_t type, uint32_t* eventId) {
  *eventId = type == 0 ? QVE_POL_NOT_CHALLENGED : QVE_POL_CHALLENGED;
  return type == 0 ? 0 : 1;
}

uint32_t FindDomainController(const char*, char* server, size_t size) {
  if (size != 0) server[0] = '\0';
  return QVS_POL_NO_DC;
}

#endif

}  // namespace qv::logon
