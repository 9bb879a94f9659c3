// Who is challenged, and whose account a dialog concerns: the dialog's calls
// into the challenge policy and the accounts layer.
#pragma once

#include <cstdint>
#include <string>

namespace dialgate::challenge {

// 1 challenge, 0 do not; *event is the event that tells the decision.
uint32_t Decide(const char* user, const char* group, uint32_t type, uint32_t* event);

// True when this machine is a domain controller.
bool ThisMachineIsDomainController();

// Resolves the account of `user` (looked up on this machine when `onThisMachine`,
// else at the primary domain's controller). On success: the account's SID text
// and the name to log, "<domain>\<user>".
bool ResolveAccount(const char* user, bool onThisMachine, std::string* sid, std::string* nameToLog);

}  // namespace dialgate::challenge
