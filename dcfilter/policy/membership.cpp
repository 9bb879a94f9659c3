// Membership by name: group kind, local-group members, global-group users
// and a user's global groups.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcfilter/policy/policy.h"
#include "dcfilter/policy/policy_internal.h"
#include "platform/accounts/accounts.h"
#include "qvstatus.h"

namespace qv::policy {
namespace {

namespace acc = qv::accounts;

// A list of names in one block: the entries, then their texts. Released
// with QVNetApiBufferFree.
QV_NAME_INFO_0* NameBlock(const std::vector<std::string>& names) {
  size_t bytes = names.size() * sizeof(QV_NAME_INFO_0);
  for (const auto& n : names) bytes += n.size() + 1;
  auto* block = static_cast<QV_NAME_INFO_0*>(std::malloc(bytes ? bytes : 1));
  if (block == nullptr) return nullptr;
  char* text = reinterpret_cast<char*>(block + names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::memcpy(text, names[i].c_str(), names[i].size() + 1);
    block[i].name = text;
    text += names[i].size() + 1;
  }
  return block;
}

// The server a group's lists are read from: a controller of its domain, or
// the machine the group belongs to.
uint32_t GroupServer(const QV_GROUP_RECORD* group, std::string* server) {
  if (!group->bDomain) {
    *server = group->szDomain;
    return 0;
  }
  char dc[64] = {};
  if (GetDCMachine(group->szDomain, dc, sizeof dc) != 0) return QVS_POL_NO_DC;
  *server = std::string("\\\\") + dc;
  return 0;
}

// The group's members as the source lists them, with the user added when the
// user's own group list holds the group (a listing leaves out the users whose
// primary group it is). `found` is false when the group does not exist.
uint32_t MembersFor(const QV_USER_RECORD* user, const QV_GROUP_RECORD* group,
                    std::vector<acc::Account>* members, bool* found) {
  acc::Account g;
  *found = false;
  const std::string domain = group->bDomain ? group->szDomain : "";
  uint32_t rc = acc::LookupGroup(domain, ShortNameOf(group->szFullName), &g);
  if (rc == acc::kGroupNotFound) return 0;
  if (rc != acc::kOk) return rc;
  *found = true;
  if ((rc = acc::ListedMembers(g, members)) != acc::kOk) return rc;
  acc::Account u;
  const std::string userDomain = user->bDomain ? user->szDomain : "";
  if (acc::LookupUser(userDomain, ShortNameOf(user->szFullName), &u) == acc::kOk &&
      acc::IsMember(u, g)) {
    u.domain = user->szDomain;  // as the caller named it
    members->push_back(u);
  }
  return 0;
}

}  // namespace
}  // namespace qv::policy

using namespace qv::policy;

extern "C" void QVNetApiBufferFree(void* buffer) { std::free(buffer); }

extern "C" uint32_t errGetGroupType(const char* groupDomain, const char* groupShortName,
                                    int* bLocal) {
  RoutineTrace trace("errGetGroupType");
  if (groupDomain == nullptr || groupShortName == nullptr || bLocal == nullptr)
    return trace.Leave(acc::kGroupNotFound);
  acc::Account group;
  if (groupDomain[0] == '\\') {
    // A machine group that does not exist is an error, so that a misspelt
    // challenge group challenges rather than exempts everybody.
    if (acc::LookupGroup("", groupShortName, &group) != acc::kOk)
      return trace.Leave(acc::kNoSuchAlias);
    *bLocal = 1;
    return trace.Leave(0);
  }
  char dc[64] = {};
  if (uint32_t rc = GetDCMachine(groupDomain, dc, sizeof dc); rc != 0) return trace.Leave(rc);
  // Groups of a domain that the name service presents are global groups;
  // it knows no groups local to a domain.
  uint32_t rc = acc::LookupGroup(groupDomain, groupShortName, &group);
  if (rc != acc::kOk) return trace.Leave(rc);
  *bLocal = 0;
  return trace.Leave(0);
}

extern "C" uint32_t errGetGlobalGroups(const QV_USER_RECORD* user, QV_NAME_INFO_0** groups,
                                       uint32_t* count) {
  RoutineTrace trace("errGetGlobalGroups");
  *groups = nullptr;
  *count = 0;
  if (user->bDomain) {
    char dc[64] = {};
    if (GetDCMachine(user->szDomain, dc, sizeof dc) != 0) return trace.Leave(QVS_POL_NO_DC);
  }
  acc::Account account;
  const std::string domain = user->bDomain ? user->szDomain : "";
  uint32_t rc = acc::LookupUser(domain, ShortNameOf(user->szFullName), &account);
  if (rc != acc::kOk) return trace.Leave(rc);
  std::vector<acc::Account> all;
  if ((rc = acc::GroupsOf(account, &all)) != acc::kOk) return trace.Leave(rc);
  std::vector<std::string> names;
  for (const auto& g : all)
    if (g.isDomain) names.push_back(g.name);
  *groups = NameBlock(names);
  if (*groups == nullptr) return trace.Leave(acc::kNoMemory);
  *count = static_cast<uint32_t>(names.size());
  return trace.Leave(0);
}

extern "C" uint32_t errGetLocalMembers(const QV_USER_RECORD* user, const QV_GROUP_RECORD* group) {
  RoutineTrace trace("errGetLocalMembers");
  QV_NAME_INFO_0* globals = nullptr;
  uint32_t globalCount = 0;
  uint32_t rc = errGetGlobalGroups(user, &globals, &globalCount);
  if (rc != 0 && rc != acc::kUserNotFound) {
    QVNetApiBufferFree(globals);
    return trace.Leave(QVS_POL_GLOBAL_GROUPS);
  }
  std::string server;
  if ((rc = GroupServer(group, &server)) != 0) {
    QVNetApiBufferFree(globals);
    return trace.Leave(rc);
  }
  const std::string userName =
      user->bDomain ? std::string(user->szFullName) : WithoutLeadingBackslashes(user->szFullName);

  std::vector<acc::Account> members;
  bool found = false;
  uint32_t readStatus = MembersFor(user, group, &members, &found);
  if (readStatus == 0 && !found) readStatus = acc::kNoSuchAlias;
  uint32_t result = 1;
  if (readStatus == 0) {
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(WithoutLeadingBackslashes(m.Qualified()));
    std::vector<QV_LOCALGROUP_MEMBERS_INFO_2> infos;
    for (auto& n : names) infos.push_back({QV_SID_TYPE_USER, n.data()});
    result = errCompareGroupMemberInfo2(infos.data(), static_cast<uint32_t>(infos.size()),
                                        userName.c_str(), globals, globalCount);
  } else if (readStatus != acc::kNoSuchAlias) {
    result = QVS_POL_LOCAL_MEMBERS;
  }
  QVNetApiBufferFree(globals);
  return trace.Leave(result);
}

extern "C" uint32_t errGetGlobalUsers(const QV_USER_RECORD* user, const QV_GROUP_RECORD* group) {
  RoutineTrace trace("errGetGlobalUsers");
  std::string server;
  if (uint32_t rc = GroupServer(group, &server); rc != 0) return trace.Leave(rc);
  if (!IsDomainController(server.c_str())) return trace.Leave(1);
  std::vector<acc::Account> members;
  bool found = false;
  uint32_t rc = MembersFor(user, group, &members, &found);
  if (rc != 0) return trace.Leave(QVS_POL_GLOBAL_MEMBERS);
  if (!found) return trace.Leave(1);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  std::vector<QV_NAME_INFO_0> infos;
  for (auto& n : names) infos.push_back({n.data()});
  return trace.Leave(bCompareGroupUserInfo0(infos.data(), static_cast<uint32_t>(infos.size()),
                                            ShortNameOf(user->szFullName).c_str()));
}
