// Who a logon token belongs to.
#pragma once

#include <string>

#include "logon/wlx.h"

namespace qv::logon {

struct TokenUser {
  std::string sid;     // "S-1-22-1-<uid>"
  std::string user;    // at most 39 characters
  std::string domain;  // at most 39 characters; this computer for local accounts
};

// False when the token is not a logon token or its account is unknown.
bool LookupTokenUser(HANDLE token, const std::string& computerName, TokenUser* out);

}  // namespace qv::logon
