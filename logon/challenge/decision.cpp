/*
 * Turns a logged-on account into a challenge decision. SplitAccountName breaks an account name
 * into a user and a domain, and BuildFullUserName joins them back into the form used by the policy
 * and the events. DecideForUser stores that full name in the shared GateState, asks the policy
 * with the configured group and type, logs the event the policy named and maps its answer to a
 * Decision. DecideForUser reads State().computerName, so that must be set before it is called.
 */
#include "logon/challenge/decision.h"

#include <strings.h>

#include "logon/challenge/gate_state.h"
#include "logon/challenge/policy_call.h"
#include "logon/challenge/settings.h"
#include "platform/accounts/accounts.h"
#include "platform/eventtext/eventtext.h"

namespace qv::logon {
namespace {
constexpr char kModule[] = "GNDLLENT";
}  // namespace

std::string BuildFullUserName(const std::string& user, const std::string& domain,
                              const std::string& computerName) {
  // The compare ignores case: with computer name "HOST", domain "host" gives just "alice" while
  // domain "CORP" gives "CORP\alice".
  if (strcasecmp(domain.c_str(), computerName.c_str()) == 0) return user;
  return domain + "\\" + user;
}

void SplitAccountName(const std::string& name, const std::string& computerName,
                      std::string* user, std::string* domain) {
  constexpr size_t kLimit = 39;
  accounts::Account account;
  // A return of 0 means the accounts layer knows the name, so its stored name and its domain flag
  // are used rather than the text's own form.
  if (accounts::LookupUserByNssName(name, &account) == 0) {
    *user = account.name.substr(0, kLimit);
    *domain = (account.isDomain ? account.domain : computerName).substr(0, kLimit);
    return;
  }
  // Unknown to the name service: the name's own form decides.
  size_t backslash = name.find('\\');
  // A backslash, when there is one, wins over '@'. rfind takes the last '@', so "a@b@corp" gives
  // user "a@b" and domain "corp". A leading '@' (at == 0) is not a separator, so the whole name
  // stays the user.
  size_t at = name.rfind('@');
  if (backslash != std::string::npos) {
    *domain = name.substr(0, backslash);
    *user = name.substr(backslash + 1);
  } else if (at != std::string::npos && at != 0) {
    *domain = name.substr(at + 1);
    *user = name.substr(0, at);
  } else {
    *domain = computerName;
    *user = name;
  }
  *user = user->substr(0, kLimit);
  *domain = domain->substr(0, kLimit);
}

Decision DecideForUser(const std::string& user, const std::string& domain) {
  GateState& s = State();
  s.fullUserName = BuildFullUserName(user, domain, s.computerName);
  std::string group = getChallengeGroup();
  uint32_t eventId = 0;
  uint32_t challenge =
      DecideChallenge(s.fullUserName.c_str(), group.c_str(), getChallengeType(), &eventId);
  const char* inserts[] = {s.fullUserName.c_str(), group.c_str()};
  // The event is logged before the answer is acted on. The policy chooses the event ID, the
  // inserts are the full user name and the group, and EventSid() is null when no SID is known.
  QVLogEventControlEx(2, kEventCategory, eventId, EventSid(), 2, inserts);
  // Only 1 challenges; every other value falls through to kNoChallenge.
  if (challenge == 1) {
    QV_TRACE(8, 6, kModule, "User will be challenged");
    return Decision::kChallenge;
  }
  QV_TRACE(8, 6, kModule, "User will NOT be challenged");
  return Decision::kNoChallenge;
}

}  // namespace qv::logon
