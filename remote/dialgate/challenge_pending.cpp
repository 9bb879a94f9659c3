// Placeholder until the challenge policy and the accounts layer are merged:
// everybody is challenged and no account is resolved.
#include "remote/dialgate/challenge.h"

namespace dialgate::challenge {

uint32_t Decide(const char*, const char*, uint32_t, uint32_t* event) {
  *event = 0xC00042D3;
  return 1;
}

bool ThisMachineIsDomainController() { return false; }

bool ResolveAccount(const char*, bool, std::string*, std::string*) { return false; }

}  // namespace dialgate::challenge
