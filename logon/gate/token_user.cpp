/*
 * Maps a logon token to its account: it checks the token's magic, looks the uid up in the password
 * database, and fills a SID built from the uid (uid 1000 gives "S-1-22-1-1000") plus the user and
 * domain split from the account name.
 */
#include "logon/gate/token_user.h"

#include <pwd.h>

#include <vector>

#include "logon/challenge/decision.h"

namespace qv::logon {
bool LookupTokenUser(HANDLE token, const std::string& computerName, TokenUser* out) {
  const auto* t = static_cast<const WLX_LOGON_TOKEN*>(token);
  if (t == nullptr || t->dwMagic != WLX_TOKEN_MAGIC) return false;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(t->uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  out->sid = "S-1-22-1-" + std::to_string(t->uid);
  SplitAccountName(pw.pw_name, computerName, &out->user, &out->domain);
  return true;
}

}  // namespace qv::logon
