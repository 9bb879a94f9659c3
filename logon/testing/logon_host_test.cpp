// The logon module in front of a next module, driven by the logon host.
#include <algorithm>

#include "logon/testing/logon_fixture.h"

namespace qv::logon::testing {
namespace {

// Linear search for an exact match. It is used on GinaCalls() to see whether the host passed a
// given entry point on to the next module.
bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Same as Has, but for the dialog template ids the host displayed.
bool HasTemplate(const std::vector<int>& v, int id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

// With the challenge off, the logon goes through untouched and no dialog appears. The host still
// calls the next module's WlxLogoff for its own logoff step.
TEST_F(LogonTest, ChallengeOffLeavesTheLogonAloneAndPromptsNothing) {
  SetDword(kLogonGateKey, "Enabled", 0);
  std::string out = Gate("logon logoff shutdown");
  EXPECT_NE(out.find("logon: 1 logon"), std::string::npos) << out;
  EXPECT_TRUE(Shown().empty());
  EXPECT_TRUE(Has(GinaCalls(), "WlxLogoff"));  // the host's own logoff step
}

// Where the next module comes from, and what a chain that leads back into the
// logon module does.
struct NextCase {
  const char* name;
  const char* nextGina;  // nullptr: absent; "SELF": the logon module itself
  const char* script;
  // Whether the output must show "negotiate: 1" rather than "negotiate: 0".
  bool negotiated;
  // Whether dialog template 1500 was displayed.
  bool msginaShown;   // our PAM next module's logon dialog
  // Whether QVNextGina is still in the registry afterwards. It is checked only when the case wrote
  // a value.
  bool valueKept;
  // Whether any message box text starts with "Logon-module loop detected.".
  bool loopBox;
  bool reboot;
};

class NextModuleTest : public LogonTest, public ::testing::WithParamInterface<NextCase> {};

TEST_P(NextModuleTest, ChoosesTheNextModule) {
  const NextCase& c = GetParam();
  std::string value;
  // The Absent case deletes the value, so the module must fall back to its default next module.
  if (c.nextGina == nullptr) {
    qv::reg::Key k;
    ASSERT_EQ(k.Open(qv::reg::HKEY_LOCAL_MACHINE, kWinlogonKey, qv::reg::KEY_ALL_ACCESS), 0);
    ASSERT_EQ(qv::reg::DeleteValue(k.get(), "QVNextGina"), 0);
  } else {
    // "SELF" points the chain at the logon module's own built library, which makes it lead back
    // into itself.
    value = std::string(c.nextGina) == "SELF" ? Build("lib/liblogongate.so")
                                              : root_ + "/" + c.nextGina;
    SetString(kWinlogonKey, "QVNextGina", value);
  }
  // The case's own answer comes first. Then template 1500 is cancelled so that Gate returns.
  Script({c.script, "dialog 1500 cancel"});
  std::string out = Gate("logon shutdown");
  EXPECT_NE(out.find(c.negotiated ? "negotiate: 1" : "negotiate: 0"), std::string::npos) << out;
  EXPECT_EQ(HasTemplate(DialogTemplates(), 1500), c.msginaShown) << out;
  if (c.nextGina != nullptr) {
    EXPECT_EQ(HasValue(kWinlogonKey, "QVNextGina"), c.valueKept);
  }
  bool loop = false;
  // find(...) == 0 makes this a prefix match on each box text.
  for (const auto& t : BoxTexts()) loop = loop || t.find("Logon-module loop detected.") == 0;
  EXPECT_EQ(loop, c.loopBox);
  EXPECT_EQ(RebootRequested(), c.reboot);
}

// LoopRecovers answers the box with OK, so negotiation and dialog 1500 go ahead and no reboot is
// requested. LoopReboots answers with cancel, which stops negotiation and requests a reboot. In
// both cases the value is kept. MissingFile loses the value but still reaches dialog 1500.
INSTANTIATE_TEST_SUITE_P(
    Chain, NextModuleTest,
    ::testing::Values(
        NextCase{"Absent", nullptr, "", true, true, false, false, false},
        NextCase{"MissingFile", "no-such-module.so", "", true, true, false, false, false},
        NextCase{"LoopRecovers", "SELF", "box \"Logon-module loop\" ok", true, true, true, true, false},
        NextCase{"LoopReboots", "SELF", "box \"Logon-module loop\" cancel", false, false, true, true,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// In --ctx mode, WlxNegotiate must reach the next module exactly once, and no box may appear.
TEST_F(LogonTest, CtxSetWlxProcAddrFirstChecksTheChainOnce) {
  SetDword(kLogonGateKey, "Enabled", 0);
  std::string out = Gate("--ctx logon");
  EXPECT_NE(out.find("ctx: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("negotiate: 1"), std::string::npos) << out;
  EXPECT_TRUE(BoxTexts().empty());
  std::vector<std::string> calls = GinaCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WlxNegotiate"), 1);
}

TEST_F(LogonTest, ShellRunsAsTheLoggedOnUser) {
  // The shell of another account can only be started as root, so the test skips otherwise.
  if (getuid() != 0) GTEST_SKIP() << "starting another account's shell needs root";
  SetDword(kLogonGateKey, "Enabled", 0);
  // The output must contain "shell-of-" followed by user_, which shows the command ran under the
  // test user's account.
  std::string out = Gate("--shell --command 'echo shell-of-$(id -un)' logon logoff");
  EXPECT_NE(out.find("shell-of-" + user_), std::string::npos) << out;
  EXPECT_NE(out.find("shell: 0"), std::string::npos) << out;
}

TEST_F(LogonTest, MissingOptionalEntryAnswersZero) {
  std::string out = Gate("screensaver");
  EXPECT_NE(out.find("screensaver: 0"), std::string::npos) << out;
}

// The full user name given to the policy and its event.
struct NameCase {
  const char* name;
  // An empty string leaves FIXTURE_GINA_UID unset.
  const char* uid;  // "" keeps the test user's token
  const char* noticeUser;
  const char* noticeDomain;
  const char* expected;  // "USER" stands for the test user's name
};

class FullNameTest : public LogonTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(FullNameTest, DecisionEventNamesTheUser) {
  const NameCase& c = GetParam();
  if (*c.uid != '\0') setenv("FIXTURE_GINA_UID", c.uid, 1);
  setenv("FIXTURE_GINA_USER", c.noticeUser, 1);
  setenv("FIXTURE_GINA_DOMAIN", c.noticeDomain, 1);
  SetDword(kLogonGateKey, "Enabled", 0);
  Gate("logon");
  // Exactly one decision event is expected. Insert 0 is the full name and insert 1 is "QVLOCAL".
  auto events = EventsWith("0x400042CD");
  ASSERT_EQ(events.size(), 1u);
  std::string expected = std::string(c.expected) == "USER" ? user_ : c.expected;
  EXPECT_EQ(events[0]["inserts"][0], expected);
  EXPECT_EQ(events[0]["inserts"][1], "QVLOCAL");
}

// With the token kept, the notice names x and y are ignored and the bare test user is expected.
// Under uid "none", domain CORP with user bob gives "CORP\\bob", while domain wks7 with user carol
// gives plain "carol".
INSTANTIATE_TEST_SUITE_P(
    Names, FullNameTest,
    ::testing::Values(NameCase{"LocalAccountIsBare", "", "x", "y", "USER"},
                      NameCase{"NoticeDomainAccount", "none", "bob", "CORP", "CORP\\bob"},
                      NameCase{"NoticeLocalAccount", "none", "carol", "wks7", "carol"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values at their documented limits are read whole: a 256-character group
// and a 260-byte next module path (259 characters and the terminator).
TEST_F(LogonTest, SettingsAtTheirLimitsAreReadWhole) {
  std::string group(256, 'g');
  SetString(kLogonGateKey, "ChallengeGroup", group);
  std::string dir = root_ + "/";
  std::string file = "/libfixture_gina.so";
  while (dir.size() + file.size() < 259) dir += 'd';
  std::string path = dir + file;
  ASSERT_EQ(path.size(), 259u);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(Build("lib/libfixture_gina.so"), path);
  SetString(kWinlogonKey, "QVNextGina", path);
  SetDword(kLogonGateKey, "Enabled", 0);
  std::string out = Gate("logon");
  auto events = EventsWith("0x400042CD");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["inserts"][1], group);
  EXPECT_TRUE(Has(GinaCalls(), "WlxNegotiate")) << out;  // the fixture module, not msgina
  // The value survives and WlxNegotiate reached the fixture, so all 259 characters were read.
  EXPECT_TRUE(HasValue(kWinlogonKey, "QVNextGina"));
}

// The number zero turns a flag off however it was written, as the text "0"
// does; any other short value turns it on.
struct FlagCase {
  const char* name;
  uint32_t type;
  // Raw value bytes, including any terminator.
  std::string data;
  bool challenged;
};

class FlagFormTest : public LogonTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagFormTest, ScreenSaverFlag) {
  const FlagCase& c = GetParam();
  SetDword(kLogonGateKey, "Enabled", 2);
  qv::reg::Key k;
  // Writes raw bytes with an explicit type, so the string and DWORD forms of the same number can
  // be compared.
  ASSERT_EQ(k.Create(qv::reg::HKEY_LOCAL_MACHINE, kLogonGateKey, qv::reg::KEY_ALL_ACCESS), 0);
  ASSERT_EQ(qv::reg::SetValue(k.get(), "ScreenSaver", c.type, c.data.data(),
                              static_cast<uint32_t>(c.data.size())),
            0);
  // The passcode answers the logon. The unlock is then cancelled at dialog 101 if it is
  // challenged.
  Script({AnswerPasscode(), "dialog 101 cancel"});
  std::string out = Gate("logon unlock");
  // A challenged unlock ends in action 2 (WLX_SAS_ACTION_NONE). An unchallenged one ends in 8
  // (WLX_SAS_ACTION_UNLOCK_WKSTA).
  EXPECT_NE(out.find(c.challenged ? "unlock: 2 none" : "unlock: 8 unlock"), std::string::npos)
      << out;
}

// std::string("0\0", 2) keeps the terminator. Four zero bytes make the DWORD 0, and "\1\0\0\0" is
// the DWORD 1 in little-endian order.
INSTANTIATE_TEST_SUITE_P(
    Forms, FlagFormTest,
    ::testing::Values(FlagCase{"Text0", qv::reg::REG_SZ, std::string("0\0", 2), false},
                      FlagCase{"Dword0", qv::reg::REG_DWORD, std::string(4, '\0'), false},
                      FlagCase{"Text1", qv::reg::REG_SZ, std::string("1\0", 2), true},
                      FlagCase{"Dword1", qv::reg::REG_DWORD, std::string("\1\0\0\0", 4), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogonTest, UnlockWithScreenSaverOffNeverChallenges) {
  SetDword(kLogonGateKey, "Enabled", 2);
  SetString(kLogonGateKey, "ScreenSaver", "0");
  Script({AnswerPasscode()});
  std::string out = Gate("logon unlock");
  EXPECT_NE(out.find("logon: 1 logon"), std::string::npos) << out;
  EXPECT_NE(out.find("unlock: 8 unlock"), std::string::npos) << out;
  // Only the logon's template 101 appears, so the unlock asked nothing.
  EXPECT_EQ(DialogTemplates(), std::vector<int>{101});  // the logon's prompt only
}

TEST_F(LogonTest, UnlockWithScreenSaverOnChallengesAgain) {
  SetDword(kLogonGateKey, "Enabled", 2);
  SetString(kLogonGateKey, "ScreenSaver", "1");
  // Cancelling dialog 101 at unlock yields "unlock: 2 none", which shows the challenge was asked
  // again.
  Script({AnswerPasscode(0), "dialog 101 cancel"});
  std::string out = Gate("logon unlock");
  EXPECT_NE(out.find("logon: 1 logon"), std::string::npos) << out;
  EXPECT_NE(out.find("unlock: 2 none"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::logon::testing
