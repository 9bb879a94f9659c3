/*
 * Drives RunCommand end to end against a fixture of name-service accounts and registry settings.
 * It checks the exact output for each door and that malformed command lines exit with status 2.
 */
#include "tools/policycheck/policy_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/accounts/accounts_fixture.h"

namespace {

using qv::accounts::testing::AccountsTest;

class PolicyCommandTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // The two strings are passwd and group entries: alice belongs only to QVNETWORK and bob only
    // to QVLOCAL, which the cases below rely on.
    UseCorpDomain();
    UseAccounts("alice:x:1001:1001::/:/bin/sh\nbob:x:1002:1002::/:/bin/sh\n",
                "QVNETWORK:x:3000:alice\nQVLOCAL:x:3001:bob\n");
  }
  // Captures both streams so each case can compare the complete output; err is optional for cases
  // that only check out.
  int Run(std::vector<std::string> args, std::string* out, std::string* err = nullptr) {
    std::ostringstream o, e;
    int rc = qv::policycheck::RunCommand(args, o, e);
    *out = o.str();
    if (err) *err = e.str();
    return rc;
  }
};

// Sets a different type for each door so each case shows it read its own key. Network type 1
// challenges alice as a group member, and logon type 3 exempts bob through his token's groups. An
// unknown logon user is challenged, and so is dial with no ChallengeGroup, for the empty group.
TEST_F(PolicyCommandTest, EachDoorDecidesWithItsOwnSettings) {
  SetDword("SOFTWARE\\Tavrik\\QVNetwork", "Enabled", 1);
  SetDword("SOFTWARE\\Tavrik\\LOGONGATE", "Enabled", 3);
  SetDword("SOFTWARE\\Tavrik\\DIALGATE", "Enabled", 1);
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--door", "network", "--user", "alice"},
       "door: network\nuser: alice\ngroup: QVNETWORK\ntype: 1 (challenge group)\n"
       "decision: challenge\nevent: 0x400042CF User alice is a member of the challenge group "
       "QVNETWORK and is challenged\n"},
      {{"--door", "logon", "--user", "bob"},  // by the account's groups
       "door: logon\nuser: bob\ngroup: QVLOCAL\ntype: 3 (challenge all except group)\n"
       "decision: no challenge\nevent: 0x400042D1 User bob is a member of the exempt group "
       "QVLOCAL and is not challenged\n"},
      {{"--door", "logon", "--user", "nobody"},
       "door: logon\nuser: nobody\ngroup: QVLOCAL\ntype: 3 (challenge all except group)\n"
       "decision: challenge\nevent: 0xC00042D6 Invalid user name\n"},
      {{"--door", "dial", "--user", "alice"},  // no group set: challenged
       "door: dial\nuser: alice\ngroup: \ntype: 1 (challenge group)\ndecision: challenge\n"
       "event: 0xC00042D4 The group name is invalid or empty, or the group's kind cannot be "
       "determined\n"},
      {{"--door", "network", "--user", "bob", "--type", "0"},
       "door: network\nuser: bob\ngroup: QVNETWORK\ntype: 0 (challenge off)\n"
       "decision: no challenge\nevent: 0x400042CD Challenge off: user bob is not challenged\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(Run(args, &out), 0);
    EXPECT_EQ(out, c.expected);
  }
  // On a domain controller the network door qualifies a bare name.
  SetDword(qv::accounts::kSettingsKey, "DomainController", 1);
  std::string out;
  // Type 2 is passed so the decision doesn't depend on the qualified name's membership; only the
  // printed user is checked.
  EXPECT_EQ(Run({"check", "--door", "network", "--user", "alice", "--type", "2"}, &out), 0);
  EXPECT_NE(out.find("user: CORP\\alice\n"), std::string::npos) << out;
}

// Each case fails at a different check: no command, wrong command, unknown door, missing --door,
// missing --user, non-numeric type, option without a value, unknown option.
TEST_F(PolicyCommandTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"decide"},
      {"check", "--door", "web", "--user", "a"},
      {"check", "--user", "a"},
      {"check", "--door", "network"},
      {"check", "--door", "network", "--user", "a", "--type", "x"},
      {"check", "--door", "network", "--user"},
      {"check", "--door", "network", "--user", "a", "--bogus", "1"},
  };
  for (const auto& args : cases) {
    std::string out, err;
    EXPECT_EQ(Run(args, &out, &err), 2);
    EXPECT_NE(err.find("qvpolicy: "), std::string::npos);
  }
  std::string out;
  EXPECT_EQ(Run({"--help"}, &out), 0);
  EXPECT_NE(out.find("SYNOPSIS"), std::string::npos);
}

}  // namespace
