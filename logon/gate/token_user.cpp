#include "logon/gate/token_user.h"

#include <pwd.h>

#include <vector>

namespace qv::logon {
namespace {

constexpr size_t kNameLimit = 39;

std::string Cut(const std::string& s) { return s.substr(0, kNameLimit); }

}  // namespace

bool LookupTokenUser(HANDLE token, const std::string& computerName, TokenUser* out) {
  const auto* t = static_cast<const WLX_LOGON_TOKEN*>(token);
  if (t == nullptr || t->dwMagic != WLX_TOKEN_MAGIC) return false;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(t->uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  std::string name = pw.pw_name;
  out->sid = "S-1-22-1-" + std::to_string(t->uid);
  // Domain accounts come from the name service as "DOMAIN\user" or
  // "user@domain"; the rest are this computer's own.
  size_t backslash = name.find('\\');
  size_t at = name.rfind('@');
  if (backslash != std::string::npos) {
    out->domain = Cut(name.substr(0, backslash));
    out->user = Cut(name.substr(backslash + 1));
  } else if (at != std::string::npos && at != 0) {
    out->domain = Cut(name.substr(at + 1));
    out->user = Cut(name.substr(0, at));
  } else {
    out->domain = Cut(computerName);
    out->user = Cut(name);
  }
  return true;
}

}  // namespace qv::logon
