#include "dcfilter/policy/policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/accounts/accounts_fixture.h"
#include "qvstatus.h"

namespace {

using qv::accounts::testing::AccountsTest;

// WS1 in domain CORP (controller DC1). Local accounts: alice (listed in
// QVNETWORK), bob (no group), paul (QVNETWORK is his primary group), erin
// (a bare domain account, uid in the domain range). Domain accounts: carol
// (in CORP\tokenusers), dan (not), and a user with a 64-character name.
const std::string kLongUser(64, 'u');
const std::string kPasswd =
    "alice:x:1001:1001::/:/bin/sh\n"
    "bob:x:1002:1002::/:/bin/sh\n"
    "paul:x:1003:3000::/:/bin/sh\n"
    "erin:x:100003:100500::/:/bin/sh\n"
    "carol@corp.example.com:x:100001:100500::/:/bin/sh\n"
    "dan@corp.example.com:x:100002:100500::/:/bin/sh\n" +
    kLongUser + ":x:1010:1010::/:/bin/sh\n";
const std::string kGroup =
    "QVNETWORK:x:3000:alice,ghost\n"
    "alice:x:1001:\n"
    "bob:x:1002:\n"
    "WS1:x:3001:bob\n"
    "domain users@corp.example.com:x:100500:\n"
    "tokenusers@corp.example.com:x:100600:carol@corp.example.com,erin\n";

constexpr char kCacheKey[] = "SOFTWARE\\Tavrik\\LOGONGATE";

class PolicyTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    UseCorpDomain();
    UseAccounts(kPasswd, kGroup);
  }

  // Decision and event for a decision by name.
  std::pair<uint32_t, uint32_t> Decide(const char* user, const char* group, uint32_t type) {
    uint32_t event = 0xDEADBEEF;
    uint32_t challenge = dwCheckUserChallenge(nullptr, user, group, type, nullptr, &event);
    return {challenge, event};
  }
};

TEST_F(PolicyTest, DecisionByTypeAndMembership) {
  const struct {
    const char* user;
    const char* group;
    uint32_t type;
    uint32_t challenge;
    uint32_t event;
  } cases[] = {
      {"alice", "QVNETWORK", 0, 0, 0x400042CD},
      {"nobody", "NOGROUP", 0, 0, 0x400042CD},  // type 0 looks at nothing
      {"alice", "QVNETWORK", 2, 1, 0x400042CE},
      {"nobody", "QVNETWORK", 2, 1, 0x400042CE},  // type 2 challenges unknown users
      {"alice", "QVNETWORK", 7, 1, 0xC00042D3},
      {"alice", "QVNETWORK", 1, 1, 0x400042CF},
      {"alice", "qvnetwork", 3, 1, 0xC00042D4},  // the source's names keep their case
      {"alice", "QVNETWORK", 3, 0, 0x400042D1},
      {"bob", "QVNETWORK", 1, 0, 0x400042D0},
      {"bob", "QVNETWORK", 3, 1, 0x400042D2},
      {"paul", "QVNETWORK", 1, 1, 0x400042CF},  // primary group, not listed
      {"\\\\WS1\\alice", "\\\\WS1\\QVNETWORK", 1, 1, 0x400042CF},
      {"CORP\\carol", "CORP\\tokenusers", 1, 1, 0x400042CF},
      {"CORP\\dan", "CORP\\tokenusers", 1, 0, 0x400042D0},
      {"CORP\\dan", "CORP\\tokenusers", 3, 1, 0x400042D2},
      // A group that does not exist is an error under 1 and 3 alike.
      {"alice", "NOSUCH", 1, 1, 0xC00042D4},
      {"alice", "NOSUCH", 3, 1, 0xC00042D4},
      {"CORP\\carol", "CORP\\nosuch", 1, 1, 0xC00042D4},
      {"CORP\\carol", "CORP\\nosuch", 3, 1, 0xC00042D4},
      {"nobody", "QVNETWORK", 1, 1, 0xC00042D6},
      {"nobody", "QVNETWORK", 3, 1, 0xC00042D6},
      {"alice", "", 1, 1, 0xC00042D4},
      // A domain without a controller: the group kind cannot be found.
      {"CORP\\carol", "ELSEWHERE\\tokenusers", 1, 1, 0xC00042D4},
  };
  for (const auto& c : cases) {
    auto [challenge, event] = Decide(c.user, c.group, c.type);
    EXPECT_EQ(challenge, c.challenge) << c.user << " " << c.group << " type " << c.type;
    EXPECT_EQ(event, c.event) << std::hex << c.user << " " << c.group << " type " << c.type;
  }
}

TEST_F(PolicyTest, BareUserBelongsToTheMachineOrTheControllersDomain) {
  // Elsewhere a bare name is this machine's account: a machine account never
  // matches a domain group, even when the group lists it.
  EXPECT_EQ(Decide("erin", "CORP\\tokenusers", 1), std::make_pair(0u, 0x400042D0u));
  QV_USER_RECORD u;
  ASSERT_EQ(bValidUserName("erin", &u), 1);
  EXPECT_STREQ(u.szFullName, "\\\\WS1\\erin");
  EXPECT_STREQ(u.szDomain, "\\\\WS1");
  EXPECT_STREQ(u.szShortName, "erin");
  EXPECT_EQ(u.bDomain, 0u);

  // On a domain controller it is an account of the controller's domain.
  SetDword(qv::accounts::kSettingsKey, "DomainController", 1);
  ASSERT_EQ(bValidUserName("erin", &u), 1);
  EXPECT_STREQ(u.szFullName, "CORP\\erin");
  EXPECT_EQ(u.bDomain, 1u);
  EXPECT_EQ(Decide("erin", "CORP\\tokenusers", 1), std::make_pair(1u, 0x400042CFu));
  EXPECT_EQ(bValidUserName("alice", &u), 0);  // a local account is no domain account
}

TEST_F(PolicyTest, NameLimits) {
  const struct {
    std::string name;
    int user;
    int group;
  } cases[] = {
      {kLongUser, 1, 1},
      {kLongUser + "u", 0, 1},  // 65 characters: too long for a user
      {std::string(256, 'g'), 0, 1},
      {std::string(257, 'g'), 0, 0},
      {"CORP\\" + std::string(256, 'g'), 0, 1},
      {std::string(64, 'D') + "\\" + kLongUser, 0, 1},  // user: valid form, no such account
      {std::string(65, 'D') + "\\g", 0, 0},
      {"\\alice", 0, 0},  // the last backslash first
      {"CORP\\", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    QV_USER_RECORD u;
    QV_GROUP_RECORD g;
    EXPECT_EQ(bValidUserName(c.name.c_str(), &u), c.user) << c.name.size() << " " << c.name;
    EXPECT_EQ(bValidGroupName(c.name.c_str(), &g), c.group) << c.name.size() << " " << c.name;
  }
  QV_GROUP_RECORD g;
  EXPECT_EQ(bValidUserName(nullptr, nullptr), 0);
  ASSERT_EQ(bValidGroupName("QVNETWORK", &g), 1);
  EXPECT_STREQ(g.szFullName, "\\\\WS1\\QVNETWORK");
  EXPECT_EQ(g.bDomain, 0u);
}

TEST_F(PolicyTest, TokenDecisionsFallBackOnTheGroupCache) {
  SetText(kCacheKey, "ChallengeGroup", "QVNETWORK");
  QVTOKEN alice, bob;
  ASSERT_EQ(errQVTokenForUser("alice", &alice), 0u);
  ASSERT_EQ(errQVTokenForUser("bob", &bob), 0u);
  uint32_t event = 0;
  // A token lookup: the user name is not used, and the group's identifier is cached.
  EXPECT_EQ(dwCheckUserChallenge(&alice, "ignored", "QVNETWORK", 1, kCacheKey, &event), 1u);
  EXPECT_EQ(event, 0x400042CFu);
  EXPECT_EQ(dwCheckUserChallenge(&bob, nullptr, "QVNETWORK", 3, kCacheKey, &event), 1u);
  EXPECT_EQ(event, 0x400042D2u);

  // The group is gone from the source: the cached identifier decides.
  UseAccounts(kPasswd, "alice:x:1001:\nbob:x:1002:\n", "accounts2");
  const struct {
    QVTOKEN* token;
    uint32_t type;
    uint32_t challenge;
    uint32_t event;
  } cases[] = {
      {&alice, 1, 1, 0x800042E5},
      {&bob, 1, 0, 0x800042E6},
      {&alice, 3, 0, 0x800042E7},
      {&bob, 3, 1, 0x800042E8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dwCheckUserChallenge(c.token, nullptr, "QVNETWORK", c.type, kCacheKey, &event),
              c.challenge);
    EXPECT_EQ(event, c.event) << std::hex << c.event;
  }
  // Without a cache key the lookup error stands, and challenges.
  EXPECT_EQ(dwCheckUserChallenge(&bob, nullptr, "QVNETWORK", 1, nullptr, &event), 1u);
  EXPECT_EQ(event, 0xC00042DAu);
  vQVFreeToken(&alice);
  vQVFreeToken(&bob);
}

TEST_F(PolicyTest, GroupCacheErrors) {
  QVTOKEN token{1001, 1001, 0, nullptr};
  const uint8_t notASid[] = {9, 9, 9};
  const auto sid = qv::accounts::GroupSid(1001);
  EXPECT_EQ(dwCompareGroupSidCache(&token, nullptr), 0xC00042E4u);
  EXPECT_EQ(dwCompareGroupSidCache(&token, ""), 0xC00042E4u);
  EXPECT_EQ(dwCompareGroupSidCache(&token, "SOFTWARE\\Missing"), 0xC00042E0u);
  EXPECT_EQ(errStoreGroupSidCache("SOFTWARE\\Missing", sid.data(), 16), 0xC00042E0u);
  SetText(kCacheKey, "Other", "x");
  EXPECT_EQ(dwCompareGroupSidCache(&token, kCacheKey), 0xC00042E2u);
  ASSERT_EQ(errStoreGroupSidCache(kCacheKey, notASid, sizeof notASid), 0u);
  EXPECT_EQ(dwCompareGroupSidCache(&token, kCacheKey), 0xC00042E3u);
  ASSERT_EQ(errStoreGroupSidCache(kCacheKey, sid.data(), 16), 0u);
  EXPECT_EQ(dwCompareGroupSidCache(&token, kCacheKey), 2u);  // the primary group counts
  QVTOKEN broken{1001, 1001, 2, nullptr};
  EXPECT_EQ(dwCompareGroupSidCache(&broken, kCacheKey), 0xC00042D9u);
}

TEST_F(PolicyTest, GroupNamedLikeTheComputer) {
  // A machine group named like the computer is looked up as "WS1\WS1", not
  // taken for the computer.
  QVTOKEN bob;
  ASSERT_EQ(errQVTokenForUser("bob", &bob), 0u);
  QV_GROUP_RECORD g;
  ASSERT_EQ(bValidGroupName("WS1", &g), 1);
  EXPECT_EQ(errCheckUserTokenInGroup(&bob, g, nullptr), 0u);
  vQVFreeToken(&bob);
}

TEST_F(PolicyTest, LocalMembersOfAUserUnknownToTheSource) {
  // The user's groups cannot be read (no such user): the group's listed
  // members are still compared with the name.
  QV_USER_RECORD ghost{};
  std::strcpy(ghost.szFullName, "\\\\WS1\\ghost");
  std::strcpy(ghost.szDomain, "\\\\WS1");
  ghost.szShortName = ghost.szFullName + 6;
  QV_NAME_INFO_0* groups = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(errGetGlobalGroups(&ghost, &groups, &count), 2221u);
  QVNetApiBufferFree(groups);
  QV_GROUP_RECORD g;
  ASSERT_EQ(bValidGroupName("QVNETWORK", &g), 1);
  EXPECT_EQ(errGetLocalMembers(&ghost, &g), 0u);
}

TEST_F(PolicyTest, GlobalGroupsOfADomainUser) {
  QV_USER_RECORD carol;
  ASSERT_EQ(bValidUserName("CORP\\carol", &carol), 1);
  QV_NAME_INFO_0* groups = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(errGetGlobalGroups(&carol, &groups, &count), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(groups[0].name, "domain users");
  EXPECT_STREQ(groups[1].name, "tokenusers");
  QVNetApiBufferFree(groups);
  // No controller for the user's domain.
  std::strcpy(carol.szDomain, "ELSEWHERE");
  EXPECT_EQ(errGetGlobalGroups(&carol, &groups, &count), 0xC00042DDu);
}

TEST(PolicyCompare, MemberListsIgnoreCase) {
  char u1[] = "WS1\\Alice", g1[] = "CORP\\TokenUsers", o1[] = "WS1\\alice", bad[] = "WS1\\\xff";
  char n1[] = "tokenusers", n2[] = "domain users";
  const QV_LOCALGROUP_MEMBERS_INFO_2 users[] = {{QV_SID_TYPE_USER, u1}};
  const QV_LOCALGROUP_MEMBERS_INFO_2 groups[] = {{QV_SID_TYPE_GROUP, g1}};
  const QV_LOCALGROUP_MEMBERS_INFO_2 others[] = {{5, o1}, {QV_SID_TYPE_USER, bad}};
  const QV_NAME_INFO_0 userGroups[] = {{n2}, {n1}};
  EXPECT_EQ(errCompareGroupMemberInfo2(users, 1, "ws1\\alice", nullptr, 0), 0u);
  EXPECT_EQ(errCompareGroupMemberInfo2(users, 1, "ws1\\bob", nullptr, 0), 1u);
  EXPECT_EQ(errCompareGroupMemberInfo2(groups, 1, "CORP\\carol", userGroups, 2), 0u);
  EXPECT_EQ(errCompareGroupMemberInfo2(groups, 1, "OTHER\\carol", userGroups, 2), 1u);
  EXPECT_EQ(errCompareGroupMemberInfo2(others, 2, "WS1\\alice", nullptr, 0), 1u);
  EXPECT_EQ(errCompareGroupMemberInfo2(users, 1, bad, nullptr, 0), 0xC00042DFu);
  EXPECT_EQ(errCompareGroupMemberInfo2(users, 1, std::string(131, 'a').c_str(), nullptr, 0),
            0xC00042DFu);
  const QV_NAME_INFO_0 globalUsers[] = {{n2}, {n1}};
  EXPECT_EQ(bCompareGroupUserInfo0(globalUsers, 2, "TOKENUSERS"), 0u);
  EXPECT_EQ(bCompareGroupUserInfo0(globalUsers, 2, "carol"), 1u);
  EXPECT_EQ(bCompareGroupUserInfo0(globalUsers, 2, bad), 0xC00042DFu);
}

TEST_F(PolicyTest, DomainControllers) {
  char dc[16];
  EXPECT_EQ(GetDCMachine("CORP", dc, sizeof dc), 0u);
  EXPECT_STREQ(dc, "DC1");
  EXPECT_EQ(GetDCMachine("CORP", dc, 3), 2123u);
  EXPECT_EQ(GetDCMachine("ELSEWHERE", dc, sizeof dc), 1355u);
  EXPECT_EQ(IsDomainController(nullptr), 0);
  EXPECT_EQ(IsDomainController("\\\\DC1"), 1);

  SetDword(qv::accounts::kSettingsKey, "DomainController", 1);
  EXPECT_EQ(IsDomainController(nullptr), 1);
  EXPECT_EQ(GetDCMachine("corp", dc, sizeof dc), 0u);  // this machine serves its domain
  EXPECT_STREQ(dc, "WS1");
  EXPECT_EQ(GetDCMachine("ELSEWHERE", dc, sizeof dc), 1355u);
}

TEST_F(PolicyTest, FilterReaders) {
  EXPECT_EQ(getChallengeType(), 0u);
  char* group = getChallengeGroup();
  EXPECT_STREQ(group, "QVNETWORK");
  std::free(group);
  const char* key = "SOFTWARE\\Tavrik\\QVNetwork";
  SetDword(key, "Enabled", 3);
  SetText(key, "ChallengeGroup", "Tokens");
  EXPECT_EQ(getChallengeType(), 3u);
  group = getChallengeGroup();
  EXPECT_STREQ(group, "Tokens");
  std::free(group);
  SetText(key, "ChallengeGroup", std::string(257, 'g'));  // does not fit with its terminator
  group = getChallengeGroup();
  EXPECT_STREQ(group, "QVNETWORK");
  std::free(group);
}

}  // namespace
