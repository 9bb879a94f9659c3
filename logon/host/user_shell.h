// Starting the logged-on user's shell from the logon host.
#pragma once

#include <string>

#include "logon/wlx.h"

namespace qv::logon {

// Runs the login shell of the token's account as that account (its groups,
// its home directory, a fresh environment), with `-c command` when `command`
// is not empty, and waits for it. The shell's exit status, or -1 when it
// could not be started (not root, unknown account, no shell).
int RunUserShell(HANDLE token, const std::string& command);

}  // namespace qv::logon
