// The PAM result of a filtered logon.
#pragma once

#include "dcfilter/filter.h"

namespace qv::dcfilter {

// PAM_IGNORE when the user was not challenged (or a test mode ran);
// PAM_SUCCESS when the challenge succeeded and the workstation answered for
// `pamUser` (ignoring case); PAM_AUTH_ERR otherwise.
int PamResult(NTSTATUS status, const Outcome& outcome, const char* pamUser);

}  // namespace qv::dcfilter
