// The logon challenge as a user meets it behind the logon module: passcodes,
// new PIN, next tokencode, the proxy road's failures and the reserve password.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include "authclient/record.h"
#include "logon/reserve/reserve_cipher.h"
#include "logon/testing/logon_fixture.h"

namespace qv::logon::testing {
namespace {

const std::string kDenied = "User access denied.";

size_t CountOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// Adds challenge set-up and helpers on top of LogonTest; each test scripts the ui answers, runs
// Gate once or more, then reads the record, the events and the fixture log.
class ChallengeTest : public LogonTest {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    SetDword(kLogonGateKey, "Enabled", 2);  // challenge everybody
  }
  // The host prints the action it ended with: action 1 (logon) means the user got in, and action 2
  // (none) means the logon was refused.
  bool LoggedOn(const std::string& out) { return out.find("logon: 1 logon") != std::string::npos; }
  bool Refused(const std::string& out) { return out.find("logon: 2 none") != std::string::npos; }
  // A domain account, so that the proxy road is taken when configured.
  void DomainAccount() {
    // With no token from the fixture, the gate knows the user only by the network-provider
    // notice's name and the CORP domain.
    setenv("FIXTURE_GINA_UID", "none", 1);
    setenv("FIXTURE_GINA_USER", user_.c_str(), 1);
    setenv("FIXTURE_GINA_DOMAIN", "CORP", 1);
  }
  // A failing ASSERT here leaves only this helper, so the test goes on, marked failed, without a
  // stored value.
  void StoreReserve(const char* password, bool randomFiller = false) {
    uint8_t stored[qv::reserve::kStoredSize];
    ASSERT_TRUE(qv::reserve::SealPassword(password, randomFiller, stored));
    SetBinary(kLogonGateKey, "ReservePassword", stored, sizeof stored);
  }
  // The proxy road with a network authentication service that cannot start.
  void ProxyWithoutService(const char* reserveOption) {
    DomainAccount();
    // Both values are strings; ReserveOffTest shows that ReserveOption stored as a DWORD leaves
    // the reserve password off.
    SetString(kLogonGateKey, "UseKelProxy", "1");
    SetString(kLogonGateKey, "ReserveOption", reserveOption);
  }
};

// One accepted passcode: the logon stands, one 0x40000BC1 event is logged and no box is shown.
TEST_F(ChallengeTest, PasscodeAcceptedKeepsTheLogon) {
  Script({AnswerPasscode()});
  std::string out = Gate("logon");
  EXPECT_TRUE(LoggedOn(out)) << out;
  EXPECT_EQ(EventsWith("0x40000BC1").size(), 1u);
  EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(ChallengeTest, ThreeWrongPasscodesUndoTheLogon) {
  Script({"dialog 101 ok 1003=9999000000", "dialog 101 ok 1003=9999000001",
          "dialog 101 ok 1003=9999000002"});
  std::string out = Gate("logon");
  EXPECT_TRUE(Refused(out)) << out;
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kDenied, kDenied, kDenied}));
  std::vector<std::string> codes = EventCodes();
  for (const char* code : {"0xC0000BBB", "0xC0000BBC", "0xC0000BBD"}) {
    EXPECT_EQ(CountOf(codes, code), 1u) << code;
  }
  std::vector<std::string> calls = GinaCalls();
  EXPECT_EQ(CountOf(calls, "WlxLogoff"), 1u);   // the next module ends the logon
  EXPECT_EQ(CountOf(calls, "CloseToken"), 1u);  // and its token is released
}

TEST_F(ChallengeTest, NewPinAcceptedThenCancelledPasscode) {
  kel::PinRules rules;
  rules.mode = 2;
  kel::test::PutUser(user_, "", true, rules);
  Script({"dialog 101 ok 1003=" + kel::test::Code(0), "dialog 102 ok 1011=5678 1012=5678",
          "dialog 101 cancel"});
  std::string out = Gate("logon");
  EXPECT_TRUE(Refused(out)) << out;
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"New PIN accepted.\nWait for the code on your token to change, then log on "
                                                "with the new PIN and the new code.",
                                                kDenied}));
  EXPECT_EQ(EventsWith("0x40000BBF").size(), 1u);
  EXPECT_EQ(EventsWith("0x40000BC4").size(), 1u);
  // The cancelled passcode is not logged as a first wrong attempt.
  EXPECT_TRUE(EventsWith("0xC0000BBB").empty());
}

TEST_F(ChallengeTest, CancelledNextTokencodeIsNotAFailedAttempt) {
  Script({AnswerPasscode(5), "dialog 103 cancel"});  // far from the clock: next code asked
  std::string out = Gate("logon");
  EXPECT_TRUE(Refused(out)) << out;
  EXPECT_EQ(EventsWith("0x40000BC4").size(), 1u);
  EXPECT_TRUE(EventsWith("0xC0000BBB").empty());
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{kDenied});
}

// FIXTURE_GINA_UID keeps its default, the test's own uid, so the fixture returns a token and the
// account counts as local.
TEST_F(ChallengeTest, LocalAccountTakesTheDirectRoadEvenWithTheProxy) {
  SetString(kLogonGateKey, "UseKelProxy", "1");
  Script({AnswerPasscode()});
  EXPECT_TRUE(LoggedOn(Gate("logon")));
  EXPECT_EQ(EventsWith("0x40000BC1").size(), 1u);
}

TEST_F(ChallengeTest, ProxyServiceNotStartableWithoutReservePassword) {
  ProxyWithoutService("0");
  std::string out = Gate("logon");
  EXPECT_TRUE(Refused(out)) << out;
  std::vector<std::string> boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  // rfind with position 0 is a prefix test: it returns 0 only when the box starts with the text.
  EXPECT_EQ(boxes[0].rfind("Failed to perform authentication via proxy\n", 0), 0u) << boxes[0];
}

TEST_F(ChallengeTest, ReservePasswordOfTwelveCharactersLetsTheUserIn) {
  ProxyWithoutService("1");
  StoreReserve("Abcdefgh1234", true);
  Script({"dialog 105 ok 1010=Abcdefgh1234"});
  // These trace settings are meant for this run alone; they are unset straight after because
  // TearDown does not clear them, and later tests in the process would inherit them.
  setenv("TAVRIK_TRACE_LEVEL", "31", 1);
  setenv("TAVRIK_TRACE_DEST", "4", 1);
  std::string out = Gate("logon");
  unsetenv("TAVRIK_TRACE_LEVEL");
  unsetenv("TAVRIK_TRACE_DEST");
  EXPECT_TRUE(LoggedOn(out)) << out;
  EXPECT_EQ(EventsWith("0x40000BC6").size(), 1u);
  EXPECT_EQ(DialogTemplates(), std::vector<int>{105});
  std::ifstream trace(root_ + "/var/log/tavrik/trace.log");
  std::string traced((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  // The trace must report the decryption with the password masked and must never contain the
  // password itself.
  EXPECT_NE(traced.find("Decrypted ReservePassword to ****"), std::string::npos);
  EXPECT_EQ(traced.find("Abcdefgh1234"), std::string::npos);
}

TEST_F(ChallengeTest, ThirdWrongReserveEntryRefuses) {
  ProxyWithoutService("1");
  StoreReserve("letmein");
  // Four answers but only three dialogs: the third wrong entry refuses, so the fourth, correct one
  // is never read.
  Script({"dialog 105 ok 1010=letmeout", "dialog 105 ok 1010=LETMEIN",
          "dialog 105 ok 1010=letmein2", "dialog 105 ok 1010=letmein"});
  std::string out = Gate("logon");
  EXPECT_TRUE(Refused(out)) << out;
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kDenied, kDenied, kDenied}));
  EXPECT_EQ(DialogTemplates(), (std::vector<int>{105, 105, 105}));
  EXPECT_TRUE(EventsWith("0x40000BC6").empty());
}

// Wrong reserve passwords are counted per machine across logon processes:
// entries past the free ones wait, and enough of them lock the reserve
// password until an administrator resets the count. Every entry and every
// refusal is an event.
TEST_F(ChallengeTest, WrongReservePasswordsWaitThenLock) {
  ProxyWithoutService("1");
  StoreReserve("letmein");
  // Small limits keep the test short: two free tries, a delay setting of 1 capped at 2, and a
  // lockout after six wrong entries.
  SetDword(kLogonGateKey, "ReserveFreeTries", 2);
  SetDword(kLogonGateKey, "ReserveDelay", 1);
  SetDword(kLogonGateKey, "ReserveMaxDelay", 2);
  SetDword(kLogonGateKey, "ReserveLockout", 6);
  SetDword(kLogonGateKey, "ReserveLockoutTime", 0);
  size_t attempts = 0;
  // Stops once 50 attempts have been logged, with 60 runs as an upper bound in case runs log fewer
  // than expected.
  for (int run = 0; run < 60 && attempts < 50; ++run) {
    size_t eventsBefore = Events().size();
    Script({"dialog 105 ok 1010=wrong" + std::to_string(run), "dialog 105 ok 1010=letmeout",
            "dialog 105 ok 1010=LETMEIN"});
    std::string out = Gate("logon");
    ASSERT_TRUE(Refused(out)) << out;
    std::vector<Json> all = Events();
    // Only the events this run appended, found from the count taken before it.
    std::vector<Json> added(all.begin() + static_cast<long>(eventsBefore), all.end());
    size_t logged = 0;
    uint32_t wait = 0;
    for (const Json& e : added) {
      std::string code = e["code"];
      // 0xC0000BCA, 0xC0000BCB and 0xC0000BCC each count as one logged attempt; the BCB event's
      // number is how long the loop sleeps before the next run.
      if (code == "0xC0000BCA" || code == "0xC0000BCC") ++logged;
      if (code == "0xC0000BCB") {
        ++logged;
        wait = e["number"].get<uint32_t>();
      }
    }
    ASSERT_GT(logged, 0u) << "run " << run << " logged no attempt";
    attempts += logged;
    if (wait > 0) sleep(wait);  // wait it out, as a patient guesser would
  }
  EXPECT_GE(attempts, 50u);
  auto wrong = EventsWith("0xC0000BCA");
  ASSERT_EQ(wrong.size(), 6u);
  // Only six wrong entries were ever compared, numbered 1 to 6 to match ReserveLockout; later runs
  // never reached a comparison.
  for (size_t i = 0; i < wrong.size(); ++i) EXPECT_EQ(wrong[i]["number"], i + 1);
  // Each entry the user typed was compared and logged once.
  EXPECT_EQ(DialogTemplates().size(), wrong.size());
  EXPECT_FALSE(EventsWith("0xC0000BCB").empty());
  // No wait exceeds the ReserveMaxDelay of 2.
  for (const Json& e : EventsWith("0xC0000BCB")) EXPECT_LE(e["number"].get<uint32_t>(), 2u);
  EXPECT_GE(EventsWith("0xC0000BCC").size(), 10u);
  EXPECT_TRUE(EventsWith("0x40000BC6").empty());

  // The count is root's alone.
  struct stat st;
  ASSERT_EQ(stat((root_ + "/var/lib/tavrik/logongate/reserve-failures").c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((root_ + "/var/lib/tavrik/logongate").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Locked: even the right password is refused, without a prompt.
  Script({"dialog 105 ok 1010=letmein"});
  std::string out = Gate("logon");
  EXPECT_TRUE(Refused(out)) << out;
  // The count is still six: the locked run showed no dialog, and the record covers all runs of
  // this test.
  EXPECT_EQ(DialogTemplates().size(), wrong.size());
  EXPECT_EQ(std::system((Build("bin/logongate-admin") + " reserve-password reset").c_str()), 0);
  // There is no new Script call: the locked run read no answer, so the one scripted correct
  // password is left for this run after the reset.
  out = Gate("logon");
  EXPECT_TRUE(LoggedOn(out)) << out;
  EXPECT_EQ(EventsWith("0x40000BC6").size(), 1u);
}

// The proxy road against a real proxy service: the domain of the demo set-up,
// relaysvc on loopback, promptsvc started by the module through its
// "ImagePath".
class ProxyRoadTest : public ChallengeTest {
 protected:
  void SetUp() override {
    ChallengeTest::SetUp();
    // The set-up script creates its own token store, so the one LogonTest made is removed first.
    std::filesystem::remove_all(root_ + "/var/lib/tavrik/tokens");  // set-up makes its own
    std::string setup = std::string(std::getenv("QV_SOURCE_DIR")) + "/tools/demo/setup-root " +
                        root_ + " " + Build("bin") + " --user bob >/dev/null";
    ASSERT_EQ(std::system(setup.c_str()), 0);
    SetString("SYSTEM\\CurrentControlSet\\Services\\promptsvc", "ImagePath",
              Build("bin/promptsvc"));
    SetString("SOFTWARE\\Tavrik\\Accounts\\Domains\\CORP", "DomainControllers",
              "localhost");
    ProxyWithoutService("1");
    // This must come after ProxyWithoutService, whose DomainAccount sets the user to user_; the
    // demo set-up's account is bob.
    setenv("FIXTURE_GINA_USER", "bob", 1);
    StoreReserve("letmein");
    relay_ = fork();
    if (relay_ == 0) {
      std::string program = Build("bin/relaysvc");
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec fails; _exit keeps the child from running the parent's test code.
      _exit(127);
    }
    ASSERT_GT(relay_, 0);
    // Ready once it holds its pid file and listens.
    for (int i = 0; i < 100 && !std::filesystem::exists(root_ + "/run/tavrik/relaysvc.pid"); ++i) {
      usleep(50000);
    }
    // The pid file can appear before the service listens; this pause covers that gap, and the loop
    // above waits at most 5 s.
    usleep(300000);
  }
  void TearDown() override {
    if (relay_ > 0) {
      kill(relay_, SIGTERM);
      waitpid(relay_, nullptr, 0);
    }
    std::ifstream pidFile(root_ + "/run/tavrik/promptsvc.pid");
    long pid = 0;
    // The pid > 0 guards matter: kill with pid 0 would signal the whole process group, the test
    // runner included.
    if (pidFile >> pid && pid > 0) kill(static_cast<pid_t>(pid), SIGTERM);
    // Waits up to 5 s for promptsvc to exit; kill with signal 0 only tests whether the process
    // still exists.
    for (int i = 0; i < 100 && pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0; ++i) {
      usleep(50000);
    }
    ChallengeTest::TearDown();
  }
  pid_t relay_ = -1;
};

// A denial from the real server, unlike a service that cannot start, must not open the reserve
// dialog (105), even with ReserveOption 1.
TEST_F(ProxyRoadTest, ServerDenialIsFinalWithoutTheReservePassword) {
  Script({"dialog 101 ok 1003=99990000", "dialog 101 ok 1003=99990001",
          "dialog 101 ok 1003=99990002", "dialog 105 ok 1010=letmein"});
  std::string out = Gate("logon");
  EXPECT_TRUE(Refused(out)) << out;
  EXPECT_EQ(DialogTemplates(), (std::vector<int>{101, 101, 101}));
  EXPECT_FALSE(EventsWith("0xC0002716").empty());
  EXPECT_TRUE(EventsWith("0x40000BC6").empty());
}

// Stored values that do not switch the reserve password on.
struct ReserveOffCase {
  const char* name;
  bool dwordOption;  // ReserveOption stored as the DWORD 1
  bool tamper;       // one enciphered byte changed
};

class ReserveOffTest : public ChallengeTest, public ::testing::WithParamInterface<ReserveOffCase> {};

// Both cases must behave as ReserveOption 0 does: refused, no reserve dialog, and one
// proxy-failure box.
TEST_P(ReserveOffTest, CountsAsNotEnabled) {
  ProxyWithoutService("1");
  if (GetParam().dwordOption) SetDword(kLogonGateKey, "ReserveOption", 1);
  uint8_t stored[qv::reserve::kStoredSize];
  ASSERT_TRUE(qv::reserve::SealPassword("letmein", false, stored));
  // Flipping a bit in byte 3 changes the first cipher block, which under CBC garbles the whole
  // first plain block.
  if (GetParam().tamper) stored[3] ^= 0x40;
  SetBinary(kLogonGateKey, "ReservePassword", stored, sizeof stored);
  Script({"dialog 105 ok 1010=letmein"});
  std::string out = Gate("logon");
  EXPECT_TRUE(Refused(out)) << out;
  EXPECT_TRUE(DialogTemplates().empty());
  std::vector<std::string> boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("Failed to perform authentication via proxy\n", 0), 0u);
}

// The lambda names each instance after its case, giving
// Stored/ReserveOffTest.CountsAsNotEnabled/BadChecksum and /OptionAsDword.
INSTANTIATE_TEST_SUITE_P(Stored, ReserveOffTest,
                         ::testing::Values(ReserveOffCase{"BadChecksum", false, true},
                                           ReserveOffCase{"OptionAsDword", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::logon::testing
