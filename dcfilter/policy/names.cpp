// Splitting and checking user and group names.
#include <cstring>
#include <string>

#include "dcfilter/policy/policy.h"
#include "dcfilter/policy/policy_internal.h"
#include "platform/accounts/accounts.h"

namespace qv::policy {

// Needs text length plus one byte: "DC1" needs 4. When it does not fit, `dst` is left untouched.
bool CopyText(char* dst, size_t size, const std::string& text) {
  if (text.size() + 1 > size) return false;
  std::memcpy(dst, text.c_str(), text.size() + 1);
  return true;
}

// "CORP\\carol" gives "carol"; a name without a backslash is returned whole.
std::string ShortNameOf(const char* fullName) {
  const char* slash = std::strrchr(fullName, '\\');
  return slash ? slash + 1 : fullName;
}

// Strips exactly two backslashes: "\\\\WS1" gives "WS1"; a single leading backslash stays.
std::string WithoutLeadingBackslashes(const std::string& name) {
  return name.compare(0, 2, "\\\\") == 0 ? name.substr(2) : name;
}

namespace {

struct Split {
  std::string domain;
  std::string name;
};

enum class Kind { kUser, kGroup };

// Splits `text` at its last backslash and checks the limits; a bare name
// gets its domain part here.
bool SplitName(const char* text, Kind kind, Split* out) {
  // A null or empty name is rejected.
  if (text == nullptr || *text == '\0') return false;
  const std::string s(text);
  const size_t maxName = kind == Kind::kUser ? QV_MAX_USER_NAME : QV_MAX_GROUP_NAME;
  const size_t slash = s.rfind('\\');
  // A last backslash at the start, as in "\\alice", is rejected, while "\\\\WS1\\alice" has its
  // last backslash later and passes.
  if (slash == 0) return false;
  if (slash != std::string::npos) {
    out->domain = s.substr(0, slash);
    out->name = s.substr(slash + 1);
    // Both kinds use the user domain limit, so 65 D's then "\\g" fails; "CORP\\" fails for its
    // empty name.
    return out->domain.size() <= QV_MAX_USER_DOMAIN && !out->name.empty() &&
           out->name.size() <= maxName;
  }
  // A bare name is held to its kind's limit: 65 characters fail for a user, 256 pass for a group.
  if (s.size() > maxName) return false;
  out->name = s;
  std::string computer;
  // Only a bare user on a domain controller takes the machine's domain; groups and users elsewhere
  // become "\\\\COMPUTER" accounts.
  if (kind == Kind::kUser && IsDomainController(nullptr)) {
    return accounts::MachineDomain(&out->domain) && !out->domain.empty() &&
           out->domain.size() <= accounts::kMaxDomainName;
  }
  if (!accounts::ComputerName(&computer)) return false;
  out->domain = "\\\\" + computer;
  return true;
}

template <typename Record>
bool Fill(const Split& split, Record* record) {
  std::memset(record, 0, sizeof *record);
  if (!CopyText(record->szDomain, sizeof record->szDomain, split.domain) ||
      !CopyText(record->szFullName, sizeof record->szFullName, split.domain + "\\" + split.name))
    return false;
  // Never null, since the full name built above always holds a backslash; it points into this
  // record's own full name.
  record->szShortName = std::strrchr(record->szFullName, '\\') + 1;
  // A domain account is any full name not starting with a backslash.
  record->bDomain = record->szFullName[0] != '\\';
  return true;
}

}  // namespace
}  // namespace qv::policy

using namespace qv::policy;

extern "C" int bValidUserName(const char* user, QV_USER_RECORD* record) {
  RoutineTrace trace("bValidUserName");
  Split split;
  if (record == nullptr || !SplitName(user, Kind::kUser, &split) || !Fill(split, record))
    return static_cast<int>(trace.Leave(0));
  qv::accounts::Account account;
  const std::string domain = record->bDomain ? std::string(record->szDomain) : std::string();
  // A machine account is looked up with an empty domain.
  if (qv::accounts::LookupUser(domain, record->szShortName, &account) != qv::accounts::kOk) {
    QV_POLICY_TRACE("User %s is not a known account", record->szFullName);
    return static_cast<int>(trace.Leave(0));
  }
  return static_cast<int>(trace.Leave(1));
}

// Only the form is checked; the group need not exist.
extern "C" int bValidGroupName(const char* group, QV_GROUP_RECORD* record) {
  RoutineTrace trace("bValidGroupName");
  Split split;
  if (record == nullptr || !SplitName(group, Kind::kGroup, &split) || !Fill(split, record))
    return static_cast<int>(trace.Leave(0));
  return static_cast<int>(trace.Leave(1));
}
