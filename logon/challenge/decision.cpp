#include "logon/challenge/decision.h"

#include <strings.h>

#include "logon/challenge/gate_state.h"
#include "logon/challenge/policy_call.h"
#include "logon/challenge/settings.h"
#include "platform/eventtext/eventtext.h"

namespace qv::logon {
namespace {
constexpr char kModule[] = "GNDLLENT";
}  // namespace

std::string BuildFullUserName(const std::string& user, const std::string& domain,
                              const std::string& computerName) {
  if (strcasecmp(domain.c_str(), computerName.c_str()) == 0) return user;
  return domain + "\\" + user;
}

Decision DecideForUser(const std::string& user, const std::string& domain) {
  GateState& s = State();
  s.fullUserName = BuildFullUserName(user, domain, s.computerName);
  std::string group = getChallengeGroup();
  uint32_t eventId = 0;
  uint32_t challenge =
      DecideChallenge(s.fullUserName.c_str(), group.c_str(), getChallengeType(), &eventId);
  const char* inserts[] = {s.fullUserName.c_str(), group.c_str()};
  QVLogEventControlEx(2, kEventCategory, eventId, EventSid(), 2, inserts);
  if (challenge == 1) {
    QV_TRACE(8, 6, kModule, "User will be challenged");
    return Decision::kChallenge;
  }
  QV_TRACE(8, 6, kModule, "User will NOT be challenged");
  return Decision::kNoChallenge;
}

}  // namespace qv::logon
