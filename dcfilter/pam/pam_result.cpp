#include "dcfilter/pam/pam_result.h"

#include <security/pam_modules.h>

#include "platform/accounts/accounts.h"

namespace qv::dcfilter {

int PamResult(NTSTATUS status, const Outcome& outcome, const char* pamUser) {
  if (status != STATUS_SUCCESS) return PAM_AUTH_ERR;
  if (!outcome.challenged) return PAM_IGNORE;
  // The workstation answered for somebody: it must be this user.
  return pamUser != nullptr && qv::accounts::EqualNoCase(outcome.user, pamUser) ? PAM_SUCCESS
                                                                                : PAM_AUTH_ERR;
}

}  // namespace qv::dcfilter
