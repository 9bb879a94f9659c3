// Settings, the mapping of names, and account lookups.
#include "platform/accounts/accounts.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/accounts/internal.h"
#include "platform/accounts/source.h"
#include "platform/host/host.h"
#include "platform/registry/registry.h"

namespace qv::accounts {
namespace internal {
namespace {

uint32_t ReadDword(const char* value) {
  reg::Key key;
  uint32_t v = 0;
  if (key.Open(reg::HKEY_LOCAL_MACHINE, kSettingsKey, reg::KEY_READ) != reg::ERROR_SUCCESS ||
      reg::QueryDword(key.get(), value, &v) != reg::ERROR_SUCCESS)
    return 0;
  return v;
}

// The system's own idea of its domain: the NIS domain, else the first label
// of the host's DNS domain.
std::string SystemDomain() {
  char buf[256] = {};
  if (getdomainname(buf, sizeof buf - 1) == 0 && buf[0] && std::string(buf) != "(none)") {
    std::string d(buf);
    return Upper(d.substr(0, d.find('.')));
  }
  if (gethostname(buf, sizeof buf - 1) == 0) {
    std::string h(buf);
    size_t dot = h.find('.');
    if (dot != std::string::npos && dot + 1 < h.size()) {
      std::string d = h.substr(dot + 1);
      return Upper(d.substr(0, d.find('.')));
    }
  }
  return "WORKGROUP";
}

}  // namespace

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ReadText(const std::string& keyPath, const char* value) {
  reg::Key key;
  std::string v;
  if (key.Open(reg::HKEY_LOCAL_MACHINE, keyPath.c_str(), reg::KEY_READ) != reg::ERROR_SUCCESS ||
      reg::QueryString(key.get(), value, &v) != reg::ERROR_SUCCESS)
    return "";
  return v;
}

bool ReadSettings(Settings* s) {
  if (!host::GetComputerName(&s->computer)) return false;
  s->domain = ReadText(kSettingsKey, "Domain");
  if (s->domain.empty()) s->domain = SystemDomain();
  if (s->domain.size() > kMaxDomainName) return false;
  s->dnsDomain = ReadText(kSettingsKey, "DnsDomain");
  s->idMin = ReadDword("DomainIdMin");
  s->idMax = ReadDword("DomainIdMax");
  s->isDomainController = ReadDword("DomainController") != 0;
  return true;
}

void Classify(const Settings& s, const std::string& nssName, uint32_t id, Account* a) {
  a->nssName = nssName;
  a->id = id;
  size_t slash = nssName.rfind('\\');
  size_t at = nssName.rfind('@');
  if (slash != std::string::npos) {
    a->domain = nssName.substr(0, slash);
    a->name = nssName.substr(slash + 1);
  } else if (at != std::string::npos && at > 0) {
    std::string dns = nssName.substr(at + 1);
    a->name = nssName.substr(0, at);
    a->domain = (!s.dnsDomain.empty() && EqualNoCase(dns, s.dnsDomain))
                    ? s.domain
                    : Upper(dns.substr(0, dns.find('.')));
  } else {
    a->name = nssName;
    bool inRange = s.idMin != 0 && s.idMax != 0 && id >= s.idMin && id <= s.idMax;
    a->domain = inRange ? s.domain : "";
  }
  // A winbind name qualified with this computer's name is a local account.
  if (a->domain.empty() || EqualNoCase(a->domain, s.computer)) {
    a->domain = "\\\\" + s.computer;
    a->isDomain = false;
  } else {
    a->isDomain = true;
  }
}

}  // namespace internal

using internal::CurrentSource;
using internal::RawGroup;
using internal::RawUser;
using internal::Settings;

namespace {

bool IsMachineDomain(const std::string& domain) { return domain.empty() || domain[0] == '\\'; }

// The names a domain account may have in the source, most specific first.
std::vector<std::string> Candidates(const Settings& s, const std::string& domain,
                                    const std::string& name) {
  std::vector<std::string> out{domain + "\\" + name};
  if (EqualNoCase(domain, s.domain) && !s.dnsDomain.empty())
    out.push_back(name + "@" + s.dnsDomain);
  const std::string dns = internal::ReadText(std::string(kDomainsKey) + "\\" + domain, "DnsDomain");
  if (!dns.empty()) out.push_back(name + "@" + dns);
  out.push_back(name + "@" + internal::Lower(domain));
  out.push_back(name);
  return out;
}

// Looks an account up by domain and name with `find(nssName, account)`,
// which returns kOk, `notFound` or another status.
template <typename Find>
uint32_t LookupQualified(const std::string& domain, const std::string& name, uint32_t notFound,
                         Account* account, Find find) {
  Settings s;
  if (name.empty()) return notFound;
  if (!internal::ReadSettings(&s)) return kSourceFailed;
  if (IsMachineDomain(domain)) {
    uint32_t rc = find(s, name, account);
    if (rc != kOk) return rc;
    // Whatever the source says of it, asked as a machine account it is one.
    account->domain = "\\\\" + s.computer;
    account->isDomain = false;
    return kOk;
  }
  for (const auto& candidate : Candidates(s, domain, name)) {
    Account a;
    uint32_t rc = find(s, candidate, &a);
    if (rc == notFound) continue;
    if (rc != kOk) return rc;
    if (a.isDomain && EqualNoCase(a.domain, domain) && EqualNoCase(a.name, name)) {
      *account = a;
      return kOk;
    }
  }
  return notFound;
}

uint32_t FindUser(const Settings& s, const std::string& nssName, Account* a) {
  RawUser u;
  uint32_t rc = CurrentSource().UserByName(nssName, &u);
  if (rc != kOk) return rc;
  internal::Classify(s, u.name, u.uid, a);
  a->primaryGid = u.gid;
  return kOk;
}

uint32_t FindGroup(const Settings& s, const std::string& nssName, Account* a) {
  RawGroup g;
  uint32_t rc = CurrentSource().GroupByName(nssName, &g);
  if (rc != kOk) return rc;
  internal::Classify(s, g.name, g.gid, a);
  return kOk;
}

}  // namespace

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ComputerName(std::string* name) { return host::GetComputerName(name); }

bool MachineDomain(std::string* domain) {
  Settings s;
  if (!internal::ReadSettings(&s)) return false;
  *domain = s.domain;
  return true;
}

std::string MachineDnsDomain() { return internal::ReadText(kSettingsKey, "DnsDomain"); }

bool ThisMachineIsDomainController() {
  Settings s;
  return internal::ReadSettings(&s) && s.isDomainController;
}

std::string LocalDomain() {
  std::string name;
  host::GetComputerName(&name);
  return "\\\\" + name;
}

uint32_t LookupUser(const std::string& domain, const std::string& name, Account* user) {
  return LookupQualified(domain, name, kUserNotFound, user, FindUser);
}

uint32_t LookupGroup(const std::string& domain, const std::string& name, Account* group) {
  return LookupQualified(domain, name, kGroupNotFound, group, FindGroup);
}

uint32_t LookupUserByNssName(const std::string& nssName, Account* user) {
  Settings s;
  if (!internal::ReadSettings(&s)) return kSourceFailed;
  if (nssName.empty()) return kUserNotFound;
  return FindUser(s, nssName, user);
}

uint32_t LookupGroupById(uint32_t gid, Account* group) {
  Settings s;
  if (!internal::ReadSettings(&s)) return kSourceFailed;
  RawGroup g;
  uint32_t rc = CurrentSource().GroupById(gid, &g);
  if (rc != kOk) return rc;
  internal::Classify(s, g.name, g.gid, group);
  return kOk;
}

uint32_t DomainOfUser(const std::string& nssName, std::string* domain) {
  Account a;
  uint32_t rc = LookupUserByNssName(nssName, &a);
  if (rc == kOk) *domain = a.domain;
  return rc;
}

uint32_t GroupIdsOf(const Account& user, std::vector<uint32_t>* gids) {
  return CurrentSource().GroupList(user.nssName, user.primaryGid, gids);
}

uint32_t GroupsOf(const Account& user, std::vector<Account>* groups) {
  std::vector<uint32_t> gids;
  uint32_t rc = GroupIdsOf(user, &gids);
  if (rc != kOk) return rc;
  groups->clear();
  for (uint32_t gid : gids) {
    Account g;
    rc = LookupGroupById(gid, &g);
    if (rc == kGroupNotFound) continue;  // a gid without a name has nothing to match
    if (rc != kOk) return rc;
    groups->push_back(std::move(g));
  }
  return kOk;
}

bool IsMember(const Account& user, const Account& group) {
  std::vector<uint32_t> gids;
  if (GroupIdsOf(user, &gids) != kOk) return false;
  return std::find(gids.begin(), gids.end(), group.id) != gids.end();
}

uint32_t ListedMembers(const Account& group, std::vector<Account>* members) {
  RawGroup g;
  uint32_t rc = CurrentSource().GroupByName(group.nssName, &g);
  if (rc != kOk) return rc;
  members->clear();
  Settings s;
  if (!internal::ReadSettings(&s)) return kSourceFailed;
  for (const auto& m : g.members) {
    Account a;
    rc = FindUser(s, m, &a);
    // A listed name without an account still counts by its name.
    if (rc == kUserNotFound)
      internal::Classify(s, m, 0, &a);
    else if (rc != kOk)
      return rc;
    members->push_back(std::move(a));
  }
  return kOk;
}

}  // namespace qv::accounts
