// Whether the user who just logged on (or unlocks) is challenged: the full
// user name, the challenge group and type, the policy's decision and its
// event.
#pragma once

#include <string>

namespace qv::logon {

// "domain\user" when the domain differs (ignoring case) from the computer
// name, else the bare user name.
std::string BuildFullUserName(const std::string& user, const std::string& domain,
                              const std::string& computerName);

enum class Decision { kChallenge, kNoChallenge };

// Sets State().fullUserName, reads the group and type, asks the policy and
// logs the event it chose (the user SID, the full user name and the group).
Decision DecideForUser(const std::string& user, const std::string& domain);

}  // namespace qv::logon
