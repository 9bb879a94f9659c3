// Accounts: users, groups, domains and domain controllers as the system's
// name service presents them.
//
// Accounts come from NSS (getpwnam_r, getgrnam_r, getgrgid_r,
// getgrouplist), which also covers domains that sssd or winbind present. A
// fixture source (passwd- and group-format files in one directory) replaces
// NSS for tests that must not depend on the machine.
//
// Names. Every account has a domain part and a short name:
//   - a domain account is "DOMAIN\name";
//   - an account of this machine has the domain part "\\COMPUTER" (two
//     backslashes and this computer's name).
// How an NSS name maps to a domain account:
//   "DOM\name"          (winbind)             -> DOM\name
//   "name@dns.domain"   (sssd, qualified)     -> DOMAIN\name, where DOMAIN is
//                        the Domain setting when dns.domain is the DnsDomain
//                        setting, else the first label of dns.domain in
//                        upper case
//   "name"              (sssd or winbind, bare) -> Domain\name when its id
//                        lies in DomainIdMin..DomainIdMax (both set, not 0);
//                        otherwise an account of this machine.
//
// Settings (HKEY_LOCAL_MACHINE "SOFTWARE\\Tavrik\\Accounts"; a missing value
// takes its default):
//   Domain            REG_SZ   this machine's domain (NetBIOS-style name, at
//                              most 64 bytes); default: the system's NIS
//                              domain name, else the first label of the host's
//                              DNS domain in upper case, else "WORKGROUP"
//   DnsDomain         REG_SZ   the DNS name of that domain (for "name@dns"
//                              names and the DNS lookup of its controllers)
//   DomainController  DWORD    1 when this machine is a domain controller
//   DomainIdMin, DomainIdMax  DWORD  id range of bare domain accounts
// Per domain, under "SOFTWARE\\Tavrik\\Accounts\\Domains\\<DOMAIN>":
//   DomainControllers REG_SZ   controllers' short names, separated by commas
//                              or blanks; each at most 15 characters
//   DnsDomain         REG_SZ   the domain's DNS name (for the SRV lookup and
//                              its accounts' "name@dns" names)
// For this machine's domain the DnsDomain of the main key serves too.
//
// The source is chosen per process: the environment variable
// TAVRIK_ACCOUNTS_FIXTURE naming a fixture directory, or UseFixture; NSS
// otherwise.
//
// Statuses are the network-management codes below; 0 is success. Every call
// may run on several threads at once.
//
// CMake target: qvaccounts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::accounts {

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kNoMemory = 8;          // ERROR_NOT_ENOUGH_MEMORY
inline constexpr uint32_t kNoSuchDomain = 1355;   // ERROR_NO_SUCH_DOMAIN
inline constexpr uint32_t kNoSuchAlias = 1376;    // ERROR_NO_SUCH_ALIAS (local group)
inline constexpr uint32_t kGroupNotFound = 2220;  // NERR_GroupNotFound
inline constexpr uint32_t kUserNotFound = 2221;   // NERR_UserNotFound
inline constexpr uint32_t kSourceFailed = 2114;   // NERR_ServerNotStarted: source unreadable
inline constexpr uint32_t kDcNotFound = 2453;     // NERR_DCNotFound

inline constexpr char kSettingsKey[] = "SOFTWARE\\Tavrik\\Accounts";
inline constexpr char kDomainsKey[] = "SOFTWARE\\Tavrik\\Accounts\\Domains";
inline constexpr size_t kMaxDomainName = 64;
inline constexpr size_t kMaxControllerName = 15;

// A user or group as the system names it.
struct Account {
  std::string nssName;      // the name the source knows it by
  std::string domain;       // "CORP", or "\\COMPUTER" for this machine's own
  std::string name;         // short name
  uint32_t id = 0;          // uid or gid
  uint32_t primaryGid = 0;  // users only
  bool isDomain = false;    // false for an account of this machine

  // "CORP\name", or "\\COMPUTER\name".
  std::string Qualified() const { return domain + "\\" + name; }
};

// ---- The source ----

// Reads accounts from the fixture directory `dir` (files "passwd" and
// "group" in the usual formats) for the rest of the process; an empty text
// returns to the environment's choice. Not to be called while lookups run.
void UseFixture(const std::string& dir);

// ---- This machine ----

// This computer's name (cut to 15 characters). False when unreadable.
bool ComputerName(std::string* name);
// This machine's domain, as described under Settings. False only when even
// the fallback fails.
bool MachineDomain(std::string* domain);
// The DnsDomain setting, empty when unset.
std::string MachineDnsDomain();
// The DomainController setting.
bool ThisMachineIsDomainController();
// "\\COMPUTER".
std::string LocalDomain();

// ---- The calling process ----

// The effective user is root.
bool CurrentUserIsRoot();
// The effective user's name as the name service shows it; false when it
// has none.
bool CurrentUserName(std::string* name);

// ---- Lookups ----

// A user by domain part and short name. `domain` empty, or "\\NAME" for this
// machine's accounts (the name part is not checked: the source holds only
// this machine's view); otherwise a domain. kUserNotFound when absent.
uint32_t LookupUser(const std::string& domain, const std::string& name, Account* user);
// A group likewise; kGroupNotFound when absent.
uint32_t LookupGroup(const std::string& domain, const std::string& name, Account* group);
// An account by a name as the source shows it ("alice", "alice@corp.example",
// "CORP\alice"), with its domain part worked out.
uint32_t LookupUserByNssName(const std::string& nssName, Account* user);
uint32_t LookupGroupById(uint32_t gid, Account* group);

// The domain of a user named as the source shows it ("CORP" or "\\COMPUTER").
uint32_t DomainOfUser(const std::string& nssName, std::string* domain);

// The gids of every group `user` belongs to, the primary group included.
uint32_t GroupIdsOf(const Account& user, std::vector<uint32_t>* gids);
// The groups `user` belongs to, the primary group included.
uint32_t GroupsOf(const Account& user, std::vector<Account>* groups);
// Whether `user` is a member of `group` (its primary group or a listed
// member). Membership is asked of the user's group list, since a group's
// member list leaves out the users whose primary group it is.
bool IsMember(const Account& user, const Account& group);
// The members a group lists (users only; may leave out members whose primary
// group it is).
uint32_t ListedMembers(const Account& group, std::vector<Account>* members);

// ---- Domain controllers ----

// A controller of `domain`: the per-domain setting first, then the DNS SRV
// record "_ldap._tcp.dc._msdcs.<dns domain>" when the domain's DNS name is
// set, cut to its first label. kNoSuchDomain when neither names one,
// kDcNotFound when the DNS lookup finds none.
uint32_t FindDomainController(const std::string& domain, std::string* controller);
// The controllers of this machine's domain (settings, else DNS).
uint32_t PrimaryDomainControllers(std::vector<std::string>* controllers);
// Whether `server` (empty for this machine) is a domain controller: this
// machine by its setting; a controller named for any domain by the settings
// is one, any other server cannot be asked and counts as one.
bool IsDomainControllerServer(const std::string& server);

// ---- Listing groups ----

struct GroupEntry {
  std::string name;     // short name
  std::string comment;  // empty: the name service keeps none
  bool global = false;  // a domain's group (else a group of this machine)
};

// The groups of this machine ("\\COMPUTER", or empty) or of a domain.
// Domain groups come from the source when it enumerates them; when it lists
// none (sssd and winbind do not enumerate by default) they are asked of
// winbind (`wbinfo -g`), then of a controller over LDAP (`ldapsearch` with
// the machine's Kerberos credentials), each where installed and for at most
// 10 seconds. kOk with an empty list when nobody lists them: the caller then
// accepts a typed name checked with LookupGroup.
uint32_t ListGroups(const std::string& domain, std::vector<GroupEntry>* groups);

// The domains the settings name (subkeys of kDomainsKey), upper case.
std::vector<std::string> KnownDomains();

// ---- Identifiers ----

// A group's identifier for the group cache: the SID S-1-22-2-<gid> in its
// binary form (16 bytes).
std::vector<uint8_t> GroupSid(uint32_t gid);
// A well-formed binary SID: revision 1, at most 15 sub-authorities, the
// length matching their count.
bool ValidSid(const uint8_t* sid, size_t length);

// ---- Helpers shared with callers ----

// ASCII case-insensitive equality.
bool EqualNoCase(const std::string& a, const std::string& b);

}  // namespace qv::accounts
