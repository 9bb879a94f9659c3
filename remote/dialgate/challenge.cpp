// The dialog's calls into the challenge policy and the accounts layer.
#include "remote/dialgate/challenge.h"

#include "dcfilter/policy/policy.h"
#include "platform/accounts/accounts.h"

namespace dialgate::challenge {

// Passes null as the policy call's first and fifth arguments; the decision and *event come back
// from that call unchanged.
uint32_t Decide(const char* user, const char* group, uint32_t type, uint32_t* event) {
  return dwCheckUserChallenge(nullptr, user, group, type, nullptr, event);
}

bool ThisMachineIsDomainController() { return IsDomainController(nullptr) == 1; }

// Any failed step returns false before *sid or *nameToLog is written, so on failure the caller's
// strings keep their old contents.
bool ResolveAccount(const char* user, bool onThisMachine, std::string* sid, std::string* nameToLog) {
  namespace acc = qv::accounts;
  std::string domain;
  if (onThisMachine) {
    domain = acc::LocalDomain();
  } else {
    // Looked up at the primary domain's controllers, in that domain.
    std::vector<std::string> controllers;
    // An unreadable or empty controller list fails the lookup before the machine's domain is asked
    // for; the list itself is not used further.
    if (acc::PrimaryDomainControllers(&controllers) != acc::kOk || controllers.empty()) return false;
    if (!acc::MachineDomain(&domain)) return false;
  }
  acc::Account account;
  if (acc::LookupUser(domain, user, &account) != acc::kOk) return false;
  std::string referenced = account.domain;
  while (!referenced.empty() && referenced.front() == '\\') referenced.erase(0, 1);
  *sid = "S-1-22-1-" + std::to_string(account.id);
  *nameToLog = referenced + "\\" + account.name;
  return true;
}

}  // namespace dialgate::challenge
