// Tokens, the token's groups and the group cache.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dcfilter/policy/policy.h"
#include "dcfilter/policy/policy_internal.h"
#include "platform/accounts/accounts.h"
#include "platform/registry/registry.h"
#include "qvstatus.h"

namespace qv::policy {
namespace {

// Registry value name under the caller's cache key; errStoreGroupSidCache writes it and
// dwCompareGroupSidCache reads it, so both must use this one name.
constexpr char kGroupSidValue[] = "GroupSid";

// Zeroes the whole token first, so if the allocation fails the token has null groups and a count
// of 0, and vQVFreeToken can still release it. An empty list allocates nothing and leaves groups
// null. The caller owns the malloc'd array and releases it through vQVFreeToken.
uint32_t StoreToken(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& gids, QVTOKEN* token) {
  std::memset(token, 0, sizeof *token);
  token->uid = uid;
  token->gid = gid;
  if (!gids.empty()) {
    token->groups = static_cast<uint32_t*>(std::malloc(gids.size() * sizeof(uint32_t)));
    if (token->groups == nullptr) return QVS_POL_GROUPS_NO_MEMORY;
    std::copy(gids.begin(), gids.end(), token->groups);
  }
  // The count is set only after the copy succeeds; for example, three ids give 3.
  token->groupCount = static_cast<uint32_t>(gids.size());
  return 0;
}

// The token's group identifiers (its primary group and every group).
uint32_t TokenGroups(QVHTOKEN token, std::vector<uint32_t>* gids) {
  // A token with a non-zero count but a null array is refused rather than read. A count of 0 with
  // null groups is accepted and yields only the primary group.
  if (token == nullptr || (token->groupCount > 0 && token->groups == nullptr))
    return QVS_POL_GROUPS_UNREADABLE;
  try {
    // assign replaces anything already in the vector, so the primary group is always first. With
    // gid 100 and groups {100, 200}, the result is {100, 100, 200}; duplicates are kept.
    gids->assign(1, token->gid);
    gids->insert(gids->end(), token->groups, token->groups + token->groupCount);
  } catch (const std::bad_alloc&) {
    return QVS_POL_GROUPS_NO_MEMORY;
  }
  return 0;
}

// Looks a group name up as an account of this machine would: a name
// qualified with this computer's name, or bare, is a group of this machine.
uint32_t LookupGroupName(const std::string& name, accounts::Account* group) {
  std::string computer;
  accounts::ComputerName(&computer);
  // Splits at the last backslash: "DEMO\Admins" gives domain "DEMO" and name "Admins". A domain
  // such as "\\HOST" has its leading backslashes stripped before it is compared with the computer
  // name, ignoring case; on a match the domain is emptied.
  const size_t slash = name.rfind('\\');
  if (slash == std::string::npos) return accounts::LookupGroup("", name, group);
  std::string domain = name.substr(0, slash);
  if (accounts::EqualNoCase(WithoutLeadingBackslashes(domain), computer)) domain.clear();
  return accounts::LookupGroup(domain, name.substr(slash + 1), group);
}

}  // namespace
}  // namespace qv::policy

using namespace qv::policy;

// Zeroes the token right after the null check, so any later failure leaves a token with no groups
// that vQVFreeToken can free. A null user gives QVS_POL_BAD_USER.
extern "C" uint32_t errQVTokenForUser(const char* user, QVTOKEN* token) {
  if (token == nullptr) return QVS_POL_GROUPS_UNREADABLE;
  std::memset(token, 0, sizeof *token);
  qv::accounts::Account account;
  if (user == nullptr || qv::accounts::LookupUserByNssName(user, &account) != qv::accounts::kOk)
    return QVS_POL_BAD_USER;
  std::vector<uint32_t> gids;
  if (qv::accounts::GroupIdsOf(account, &gids) != qv::accounts::kOk)
    return QVS_POL_GROUPS_UNREADABLE;
  return StoreToken(account.id, account.primaryGid, gids, token);
}

extern "C" uint32_t errQVTokenForProcess(QVTOKEN* token) {
  if (token == nullptr) return QVS_POL_GROUPS_UNREADABLE;
  std::memset(token, 0, sizeof *token);
  // The first call only counts the groups. The second fills the list and may return a smaller
  // count, and only that many entries are kept. The real gid is stored separately as the primary
  // group.
  int n = getgroups(0, nullptr);
  if (n < 0) return QVS_POL_GROUPS_UNREADABLE;
  std::vector<gid_t> list(static_cast<size_t>(n));
  n = getgroups(n, list.data());
  if (n < 0) return QVS_POL_GROUPS_UNREADABLE;
  std::vector<uint32_t> gids(list.begin(), list.begin() + n);
  return StoreToken(getuid(), getgid(), gids, token);
}

// free on a null array does nothing, so a token that was zeroed by a failed constructor, or
// already freed, can be passed again.
extern "C" void vQVFreeToken(QVTOKEN* token) {
  if (token == nullptr) return;
  std::free(token->groups);
  std::memset(token, 0, sizeof *token);
}

// A null or empty cache key fails as QVS_POL_CACHE_KEY_OPEN without touching the registry.
// Otherwise the key is opened under HKEY_LOCAL_MACHINE and sidLength bytes are written as
// REG_BINARY, replacing any earlier value.
extern "C" uint32_t errStoreGroupSidCache(const char* cacheKey, const uint8_t* sid,
                                          uint32_t sidLength) {
  RoutineTrace trace("errStoreGroupSidCache");
  qv::reg::Key key;
  if (cacheKey == nullptr || *cacheKey == '\0' ||
      key.Open(qv::reg::HKEY_LOCAL_MACHINE, cacheKey, qv::reg::KEY_ALL_ACCESS) !=
          qv::reg::ERROR_SUCCESS)
    return trace.Leave(QVS_POL_CACHE_KEY_OPEN);
  if (qv::reg::SetValue(key.get(), kGroupSidValue, qv::reg::REG_BINARY, sid, sidLength) !=
      qv::reg::ERROR_SUCCESS)
    return trace.Leave(QVS_POL_CACHE_WRITE);
  return trace.Leave(0);
}

extern "C" uint32_t errCheckUserTokenInGroup(QVHTOKEN token, QV_GROUP_RECORD group,
                                             const char* cacheKey) {
  RoutineTrace trace("errCheckUserTokenInGroup");
  // The record is a copy: its short name is taken from the copy's full name.
  group.szFullName[sizeof group.szFullName - 1] = '\0';
  const std::string shortName = ShortNameOf(group.szFullName);
  std::string name;
  // A domain group is looked up by its full name. For a local group, the full name without leading
  // backslashes is used when the short name equals the computer name (ignoring case); otherwise
  // the short name is used.
  if (group.bDomain) {
    name = group.szFullName;
  } else {
    std::string computer;
    qv::accounts::ComputerName(&computer);
    name = qv::accounts::EqualNoCase(computer, shortName)
               ? WithoutLeadingBackslashes(group.szFullName)
               : shortName;
  }
  if (name.empty()) return trace.Leave(QVS_POL_BAD_GROUP);

  std::vector<uint32_t> gids;
  // The token is read before the account lookup, so an unreadable token fails before any lookup or
  // cache write happens.
  if (uint32_t rc = TokenGroups(token, &gids); rc != 0) return trace.Leave(rc);

  qv::accounts::Account account;
  if (LookupGroupName(name, &account) != qv::accounts::kOk) {
    QV_POLICY_TRACE("Group %s is not a known account", name.c_str());
    return trace.Leave(QVS_POL_UNKNOWN_GROUP);
  }
  const std::vector<uint8_t> sid = qv::accounts::GroupSid(account.id);
  // The cache write's result is ignored and does not change the answer. The SID is cached even
  // when the token turns out not to be a member.
  if (cacheKey != nullptr && *cacheKey != '\0')
    (void)errStoreGroupSidCache(cacheKey, sid.data(), static_cast<uint32_t>(sid.size()));
  // Group ids are compared as numbers with the account id; for example, groups {100, 4001} and
  // account id 4001 give QV_MEMBER.
  for (uint32_t gid : gids)
    if (gid == account.id) return trace.Leave(QV_MEMBER);
  return trace.Leave(QV_NOT_MEMBER);
}

extern "C" uint32_t dwCompareGroupSidCache(QVHTOKEN token, const char* cacheKey) {
  RoutineTrace trace("dwCompareGroupSidCache");
  if (cacheKey == nullptr || *cacheKey == '\0') return trace.Leave(QVS_POL_NO_CACHE_KEY);
  qv::reg::Key key;
  if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, cacheKey, qv::reg::KEY_ALL_ACCESS) !=
      qv::reg::ERROR_SUCCESS)
    return trace.Leave(QVS_POL_CACHE_KEY_OPEN);
  // The value is queried twice: first with no buffer to learn its size, then into a buffer of that
  // size.
  uint32_t size = 0;
  if (qv::reg::QueryValue(key.get(), kGroupSidValue, nullptr, nullptr, &size) !=
      qv::reg::ERROR_SUCCESS)
    return trace.Leave(QVS_POL_CACHE_READ);
  std::vector<uint8_t> cached;
  try {
    cached.resize(size);
  } catch (const std::bad_alloc&) {
    return trace.Leave(QVS_POL_SID_NO_MEMORY);
  }
  if (qv::reg::QueryValue(key.get(), kGroupSidValue, nullptr, cached.data(), &size) !=
      qv::reg::ERROR_SUCCESS)
    return trace.Leave(QVS_POL_CACHE_READ);
  // The buffer is shrunk to the size the second read reports, in case it is smaller than the
  // first.
  cached.resize(size);
  if (!qv::accounts::ValidSid(cached.data(), cached.size()))
    return trace.Leave(QVS_POL_CACHE_BAD_SID);

  std::vector<uint32_t> gids;
  if (uint32_t rc = TokenGroups(token, &gids); rc != 0) return trace.Leave(rc);
  // Each token group is turned into a SID and compared byte for byte with the cached SID; the
  // first match gives QV_MEMBER_CACHED.
  for (uint32_t gid : gids)
    if (qv::accounts::GroupSid(gid) == cached) return trace.Leave(QV_MEMBER_CACHED);
  return trace.Leave(QV_NOT_MEMBER_CACHED);
}
