// The logon check of the PAM front: whether the user is challenged and, if
// so, the challenge, with every box and dialog asked through `conversation`.
#pragma once

#include <string>

#include "logon/pam/conversation_backend.h"
#include "logon/wlx.h"

namespace qv::logon {

// `user` as PAM names it ("user", "DOMAIN\\user" or "user@domain");
// `unlock`: the unlock check, which challenges only while the ScreenSaver
// setting is on. `instance` holds the dialog templates. True when the user
// may pass.
bool RunLogonCheck(const std::string& user, bool unlock, Conversation& conversation,
                   HINSTANCE instance);

}  // namespace qv::logon
