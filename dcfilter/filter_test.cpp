// The filter's decisions, in process; the challenges go to a real promptsvc
// on loopback.
#include "dcfilter/filter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "authcore.h"
#include "dcfilter/testing/workstation_fixture.h"
#include "platform/accounts/accounts.h"
#include "platform/kobj/kobj.h"

namespace qv::dcfilter {
namespace {

using testing::WorkstationTest;

// Returned by Startup, the provider each FilterTest installs; a test sets it to a failure status
// to make the runtime look unstarted.
QVSTATUS g_startup = QV_OK;
QVSTATUS Startup() { return g_startup; }

// A network logon's information, names in UTF-16.
struct Logon {
  // Widens each char of the ASCII arguments into one UTF-16 unit, and the counted lengths are in
  // bytes, so "WS7" gives 6 and 6. The UNICODE_STRINGs point into the vectors, so the vectors must
  // not be resized after construction.
  Logon(const std::string& u, const std::string& ws, uint32_t low = 0xABC, int32_t high = 1)
      : user(u.begin(), u.end()), workstation(ws.begin(), ws.end()) {
    info.Identity.UserName = {static_cast<uint16_t>(user.size() * 2),
                              static_cast<uint16_t>(user.size() * 2), user.data()};
    info.Identity.Workstation = {static_cast<uint16_t>(workstation.size() * 2),
                                 static_cast<uint16_t>(workstation.size() * 2), workstation.data()};
    // LogonId is filled low first, then high, and ConvertNames prints high before low, so the
    // defaults give "(0x1,0xABC)".
    info.Identity.LogonId = {low, high};
  }
  NTSTATUS Run(NETLOGON_LOGON_INFO_CLASS level = NetlogonNetworkInformation,
               Outcome* outcome = nullptr) {
    return SubAuthenticationFilter(level, &info, &which, &flags, &authoritative, &logoff, &kickoff,
                                   outcome);
  }
  std::vector<uint16_t> user, workstation;
  NETLOGON_NETWORK_INFO info{};
  // These start at values the filter must overwrite, so a test can see that every out value was
  // reset.
  uint32_t which = 7, flags = 7;
  uint8_t authoritative = 0;
  LARGE_INTEGER logoff = 0, kickoff = 0;
};

class FilterTest : public WorkstationTest {
 protected:
  void SetUp() override {
    WorkstationTest::SetUp();
    // Each test starts with a working start-up status, a forgotten domain and a registry naming
    // machine DEMODC in domain DEMO, so the first enabled logon reads DEMO afresh.
    g_startup = QV_OK;
    SetStartupProvider(Startup);
    ResetDomainForTest();
    SetText("SOFTWARE\\Tavrik\\Accounts", "Domain", "DEMO");
    SetText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName",
            "DEMODC");
  }
  void TearDown() override {
    qv::accounts::UseFixture("");
    WorkstationTest::TearDown();
  }
  // alice in QVNETWORK, bob in no group.
  void UseTwoUsers() {
    const std::string dir = root_ + "/accounts";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/passwd") << "alice:x:1001:1001::/:/bin/sh\nbob:x:1002:1002::/:/bin/sh\n";
    std::ofstream(dir + "/group") << "QVNETWORK:x:3000:alice\n";
    qv::accounts::UseFixture(dir);
  }
  // The result text of the last test-mode event.
  std::string TestResult() {
    auto e = Events(QVE_SUBAUTH_TEST_RESULT);
    return e.empty() ? "<none>" : e.back()["inserts"][5].get<std::string>();
  }
};

// Non-network levels pass even when the filter is enabled, and their out values are still reset. A
// switched-off filter and the unknown TestMode 5 then pass without logging any event.
TEST_F(FilterTest, OtherLevelsAndASwitchedOffFilterPassUntouched) {
  SetDword(kSettingsKey, "Enabled", 2);
  for (auto level : {NetlogonInteractiveInformation, NetlogonServiceInformation}) {
    Logon logon("alice", "");
    EXPECT_EQ(logon.Run(level), STATUS_SUCCESS);
    EXPECT_EQ(logon.authoritative, 1);
    EXPECT_EQ(logon.which, 0u);
    EXPECT_EQ(logon.flags, 0u);
    EXPECT_EQ(logon.logoff, QV_TIME_NEVER);
    EXPECT_EQ(logon.kickoff, QV_TIME_NEVER);
  }
  SetDword(kSettingsKey, "Enabled", 0);
  EXPECT_EQ(Logon("alice", "").Run(), STATUS_SUCCESS);
  SetDword(kSettingsKey, "Enabled", 2);
  SetDword(kSettingsKey, "TestMode", 5);
  EXPECT_EQ(Logon("alice", "").Run(), STATUS_SUCCESS);
  EXPECT_TRUE(Events().empty()) << Events().size();  // nothing decided, nothing logged
}

TEST_F(FilterTest, ChallengedLogonsThatCannotRunAreRefused) {
  SetDword(kSettingsKey, "Enabled", 2);
  // Two backslashes alone convert to an empty workstation, which counts as none; with high 0x20
  // and low 0x10 the event shows "(0x20,0x10)".
  Logon noWorkstation("alice", "\\\\", 0x10, 0x20);
  EXPECT_EQ(noWorkstation.Run(), STATUS_LOGON_FAILURE);
  auto e = Events(QVS_SUBAUTH_NO_WORKSTATION);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["inserts"], nlohmann::json({"alice", "DEMO", "", "(0x20,0x10)", "Network"}));
  EXPECT_EQ(Events(0x400042CE).size(), 1u);  // the policy's decision

  // With the start-up status reporting failure, a challenged user who has a workstation is
  // refused, and that status itself is logged as the event.
  g_startup = QVS_AM_AUTHCLIENT_FAILED;
  EXPECT_EQ(Logon("alice", "WS7").Run(), STATUS_LOGON_FAILURE);
  EXPECT_EQ(Events(QVS_AM_AUTHCLIENT_FAILED).size(), 1u);

  // A user name that is not valid UTF-16 is never challenged by name.
  g_startup = QV_OK;
  Logon broken("alice", "WS7");
  // 0xD800 alone is not valid UTF-16, so the converted flag is false and the logon is refused.
  broken.user[1] = 0xD800;
  EXPECT_EQ(broken.Run(), STATUS_LOGON_FAILURE);
}

TEST_F(FilterTest, NotChallengedUsersPassWithThePolicysEvent) {
  UseTwoUsers();
  SetDword(kSettingsKey, "Enabled", 1);
  Outcome outcome;
  // With Enabled 1 and bob in no group, no challenge runs, outcome.challenged stays false, and the
  // policy's event names bob and QVNETWORK.
  EXPECT_EQ(Logon("bob", "").Run(NetlogonNetworkInformation, &outcome), STATUS_SUCCESS);
  EXPECT_FALSE(outcome.challenged);
  auto e = Events(0x400042D0);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["inserts"], nlohmann::json({"bob", "QVNETWORK"}));

  // On a domain controller the policy sees the domain's name for the user.
  SetDword("SOFTWARE\\Tavrik\\Accounts", "DomainController", 1);
  EXPECT_EQ(Logon("bob", "").Run(), STATUS_LOGON_FAILURE);  // DEMO\bob: no such account
  // The failure event's first insert is the prefixed name that the policy looked up.
  EXPECT_EQ(Events(0xC00042D6).back()["inserts"][0], "DEMO\\bob");
}

// Test modes log a result text and pass the logon, whether the workstation is missing, the runtime
// failed or the user is not challenged.
TEST_F(FilterTest, TestModeResultsWithoutTheRuntime) {
  SetDword(kSettingsKey, "Enabled", 2);
  SetDword(kSettingsKey, "TestMode", 1);
  EXPECT_EQ(Logon("alice", "").Run(), STATUS_SUCCESS);
  EXPECT_EQ(TestResult(), "ACCESS DENIED: No workstation name.");
  g_startup = QVS_AM_AUTHCLIENT_FAILED;
  EXPECT_EQ(Logon("alice", "WS7").Run(), STATUS_SUCCESS);
  // Only the first line of the result is checked, because further text follows it.
  EXPECT_EQ(TestResult().rfind("ACCESS DENIED: Initialization failure.\n", 0), 0u) << TestResult();
  UseTwoUsers();
  SetDword(kSettingsKey, "Enabled", 1);
  EXPECT_EQ(Logon("bob", "WS7").Run(), STATUS_SUCCESS);
  EXPECT_EQ(TestResult(), "User will not be challenged.");
  // The test-result event carries six inserts: the five logon texts plus the result.
  EXPECT_EQ(Events(QVE_SUBAUTH_TEST_RESULT).back()["inserts"].size(), 6u);
}

// Only a pair of leading backslashes is stripped, so "\WS7" keeps its single one. A negative high
// prints as its 32-bit pattern, so -1 becomes 0xFFFFFFFF.
TEST(FilterNames, WorkstationAndLogonIdentifier) {
  const struct {
    const char* workstation;
    uint32_t low;
    int32_t high;
    const char* name;
    const char* id;
  } cases[] = {
      {"\\\\WS7", 1, 0, "WS7", "(0x0,0x1)"},
      {"WS7", 0xFFFFFFFF, 0x7FFFFFFF, "WS7", "(0x7FFFFFFF,0xFFFFFFFF)"},
      {"\\WS7", 0, -1, "\\WS7", "(0xFFFFFFFF,0x0)"},
      {"\\\\", 0, 0, "", "(0x0,0x0)"},
  };
  for (const auto& c : cases) {
    Logon logon("u", c.workstation, c.low, c.high);
    LogonNames n = ConvertNames(logon.info.Identity);
    EXPECT_EQ(n.workstation, c.name);
    EXPECT_EQ(n.logonId, c.id);
    EXPECT_TRUE(n.converted);
  }
  // Beyond ASCII: a pair of surrogates and a three-byte character.
  std::vector<uint16_t> text = {0xD83D, 0xDE00, 0x00E9, 0x4E2D};
  // Length 8 bytes is four units: the surrogate pair gives four UTF-8 bytes, 0x00E9 gives two and
  // 0x4E2D gives three, nine bytes in all.
  UNICODE_STRING s{8, 8, text.data()};
  std::string out;
  ASSERT_TRUE(FromUnicode(s, &out));
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xC3\xA9\xE4\xB8\xAD");
  s.Length = 2;  // a lone high surrogate
  EXPECT_FALSE(FromUnicode(s, &out));
}

// Adds a running promptsvc and a started runtime to FilterTest, with Enabled at 2 for every test
// here.
class FilterLoopbackTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    PrepareRoot("demo");
    StartPromptsvc();
    // The runtime binds the client library by name; under the sanitizer that
    // name is not looked for in the run path, so the library is loaded first.
    ASSERT_NE(dlopen(AUTHCLIENT_PATH, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE), nullptr);
    ASSERT_EQ(QVAgentStartup(0, 0, 1), QV_OK);
    SetDword(kSettingsKey, "Enabled", 2);
  }
  void TearDown() override {
    // Ends the runtime before the base teardown runs.
    QVAgentRundown();
    FilterTest::TearDown();
  }
};

// Mode 1 opens a session but shows no prompt, and mode 2 prompts with scripted answers. Normal
// mode then reuses the certificate that mode 2 left on the workstation; after the cache is
// cleared, wrong passcodes refuse the logon.
TEST_F(FilterLoopbackTest, TestModesThenNormalChallenges) {
  // Connection test: a session, no prompt.
  SetDword(kSettingsKey, "TestMode", 1);
  EXPECT_EQ(Logon("demo", "\\\\localhost").Run(), STATUS_SUCCESS);
  EXPECT_EQ(TestResult(), "SSL connection successful. User will be challenged.");
  EXPECT_EQ(Prompts(), 0u);

  // Challenge test: prompted and let in.
  SetDword(kSettingsKey, "TestMode", 2);
  Script(FirstLogonAnswers());
  EXPECT_EQ(Logon("demo", "localhost").Run(), STATUS_SUCCESS);
  EXPECT_EQ(TestResult(), "User was challenged and successfully authenticated.");
  const size_t prompts = Prompts();
  EXPECT_GE(prompts, 1u);

  // Normal mode: the certificate the workstation now holds lets the user in.
  SetDword(kSettingsKey, "TestMode", 0);
  Outcome outcome;
  Logon logon("demo", "localhost", 0x5, 0x6);
  EXPECT_EQ(logon.Run(NetlogonNetworkInformation, &outcome), STATUS_SUCCESS);
  // An unchanged prompt count shows that the normal logon got in through the held certificate, not
  // through a new prompt.
  EXPECT_EQ(Prompts(), prompts);
  EXPECT_TRUE(outcome.challenged);
  EXPECT_EQ(outcome.user, "demo");
  EXPECT_EQ(outcome.domain, "DEMO");
  auto ok = Events(QVE_AM_AUTH_SUCCEEDED);
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(ok.back()["inserts"],
            nlohmann::json({"demo", "DEMO", "localhost", "(0x6,0x5)", "Network"}));

  // Without the certificate, three wrong passcodes refuse the logon.
  ClearWorkstationCache();
  // Three dialogs, each answering with a different wrong passcode; the logon is refused after the
  // third, and one failure event is logged.
  Script({"dialog 101 ok 1003=1234000000", "dialog 101 ok 1003=1234000001",
          "dialog 101 ok 1003=1234000002"});
  EXPECT_EQ(Logon("demo", "localhost").Run(), STATUS_LOGON_FAILURE);
  EXPECT_EQ(Events(QVS_AM_AUTH_FAILED).size(), 1u);
}

// A thread holds the workstation's named lock, as a first logon would. The test waits until the
// thread reports that it created the lock (state 1), so the logons below find it held.
TEST_F(FilterLoopbackTest, OneChallengePerWorkstationAtATime) {
  SetDword(kSettingsKey, "WorkstationWaitTimeout", 300);
  std::atomic<bool> release{false}, released{false};
  std::atomic<int> state{0};
  std::thread holder([&] {
    qv::kobj::Mutex m;
    if (m.Create("AgentSubauth-localhost", true) == qv::kobj::OpenStatus::Created)
      state = 1;
    else
      state = 2;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The holder keeps the lock 300 ms after release is set, so the second logon really has to
    // wait. released is set before Release, so the check below proves the logon finished only
    // after the lock was freed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
    m.Release();
  });
  while (state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(state, 1);

  // "\\localhost" is the same workstation; past the wait it is refused.
  EXPECT_EQ(Logon("demo", "\\\\localhost").Run(), STATUS_LOGON_FAILURE);
  auto refused = Events(QVS_AM_AUTH_FAILED);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["inserts"][2], "localhost");

  // With time to wait, the second logon goes on once the first ends.
  SetDword(kSettingsKey, "WorkstationWaitTimeout", 60000);
  Script(FirstLogonAnswers());
  release = true;
  EXPECT_EQ(Logon("demo", "localhost").Run(), STATUS_SUCCESS);
  EXPECT_TRUE(released);
  holder.join();
}

}  // namespace
}  // namespace qv::dcfilter
