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

// Splits an account name as the name service gives it into the user name and
// the domain (this computer's name for its own accounts), as the accounts
// layer maps names; a name it does not know is split by its form
// ("DOMAIN\\user", "user@domain", else this computer's). Each part is cut to
// 39 characters.
void SplitAccountName(const std::string& name, const std::string& computerName,
                      std::string* user, std::string* domain);

enum class Decision { kChallenge, kNoChallenge };

// Sets State().fullUserName, reads the group and type, asks the policy and
// logs the event it chose (the user SID, the full user name and the group).
Decision DecideForUser(const std::string& user, const std::string& domain);

}  // namespace qv::logon
