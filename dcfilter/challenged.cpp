// Applying the challenge policy to a logon's user, and this machine's domain.
#include <cstdlib>
#include <mutex>

#include "dcfilter/filter.h"
#include "dcfilter/policy/policy.h"
#include "platform/accounts/accounts.h"
#include "platform/eventtext/eventtext.h"

namespace qv::dcfilter {
namespace {

std::mutex g_domainMutex;
std::string g_domain;

}  // namespace

// Reads the machine's domain on first need and keeps it; while the read fails, each call tries
// again and returns "", so callers get the domain only once a read has succeeded.
std::string Domain() {
  std::lock_guard<std::mutex> lock(g_domainMutex);
  if (g_domain.empty()) {
    std::string domain;
    if (qv::accounts::MachineDomain(&domain)) g_domain = domain;
  }
  return g_domain;
}

void ResetDomainForTest() {
  std::lock_guard<std::mutex> lock(g_domainMutex);
  g_domain.clear();
}

int IsUserChallenged(const std::string& user) {
  QVTraceMessage(2, kCategory, kModule, __LINE__, "Entering IsUserChallenged");
  // On a domain controller the policy is asked about the domain-qualified name, so with domain
  // DEMO the user bob becomes "DEMO\bob".
  const std::string full = IsDomainController(nullptr) ? Domain() + "\\" + user : user;
  char* group = getChallengeGroup();
  const uint32_t type = getChallengeType();
  uint32_t event = 0;
  const uint32_t challenge =
      dwCheckUserChallenge(nullptr, full.c_str(), group, type, nullptr, &event);
  // The group text stays allocated until the event has been logged, because the second insert may
  // point into it; a null group is logged as an empty insert.
  const char* inserts[2] = {full.c_str(), group ? group : ""};
  QVLogEventControlEx(1, 9, event, QV_SID_NONE, 2, inserts);
  std::free(group);
  QVTraceMessage(4, kCategory, kModule, __LINE__, "Leaving IsUserChallenged, ret=%u", challenge);
  return challenge ? 1 : 0;
}

}  // namespace qv::dcfilter
