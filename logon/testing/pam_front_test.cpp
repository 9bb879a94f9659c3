// pam_logongate.so in a real PAM stack (pam_unix, then the module) run by
// pamtester under pam_wrapper, with the test user from nss_wrapper and the
// embedded token server.
#include <fstream>
#include <sstream>

#include "logon/reserve/reserve_cipher.h"

#include "logon/testing/logon_fixture.h"

namespace qv::logon::testing {
namespace {

constexpr char kPamUser[] = "alice";
// "secret", hashed.
constexpr char kHash[] =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/"
    "O6IND4WQhG.";

class PamFrontTest : public LogonTest {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    kel::test::PutUser(kPamUser, kPin);
    SetDword(kLogonGateKey, "Enabled", 2);
    std::filesystem::create_directories(root_ + "/pam.d");
    std::ofstream(root_ + "/passwd")
        << "alice:" << kHash << ":4242:4242:Alice:" << root_ << ":/bin/sh\n"
        << "bob:" << kHash << ":4243:4243:Bob:" << root_ << ":/bin/sh\n"
        << "root:" << kHash << ":0:0:root:" << root_ << ":/bin/sh\n";
    std::ofstream(root_ + "/group") << "alice:x:4242:\nbob:x:4243:\nroot:x:0:\n";
    Stack("");
  }
  void Stack(const std::string& arguments) { Stack(std::vector<std::string>{arguments}); }
  // One module line per entry, with those arguments.
  void Stack(const std::vector<std::string>& lines) {
    std::ofstream stack(root_ + "/pam.d/logontest", std::ios::trunc);
    stack << "auth requisite pam_unix.so\n";
    for (const std::string& arguments : lines)
      stack << "auth required " << Build("lib/pam_logongate.so") << " helper=" << Build("bin/logongate-helper")
            << " " << arguments << "\n";
    stack << "account required pam_permit.so\n";
  }
  // How many times the user was asked for the passcode.
  size_t PasscodePrompts() const {
    const std::string dialog = Dialog();
    size_t count = 0;
    for (size_t at = dialog.find("Enter PASSCODE"); at != std::string::npos;
         at = dialog.find("Enter PASSCODE", at + 1))
      ++count;
    return count;
  }
  // pamtester's exit status with `answers` on its input, one a line;
  // `asUser` runs it as the test user (uid 4242), as a screen locker runs.
  // `rhost` is the PAM_RHOST item, when not empty.
  int Authenticate(const std::vector<std::string>& answers, bool asUser = false,
                   const std::string& rhost = "", const std::string& user = kPamUser) {
    std::ofstream input(root_ + "/answers", std::ios::trunc);
    for (const auto& a : answers) input << a << '\n';
    input.close();
    std::string command =
        "LD_PRELOAD=libpam_wrapper.so:libnss_wrapper.so PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=" +
        root_ + "/pam.d NSS_WRAPPER_PASSWD=" + root_ + "/passwd NSS_WRAPPER_GROUP=" + root_ +
        "/group " + (asUser ? "setpriv --reuid=4242 --regid=4242 --clear-groups " : "") +
        "pamtester " + (rhost.empty() ? "" : "-I rhost=" + rhost + " ") +
        "logontest " + user + " authenticate <" + root_ + "/answers >" + root_ +
        "/pamtester.out 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The output without pam_wrapper's own lines.
  std::string Dialog() const {
    std::istringstream in(Output());
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("PWRAP_", 0) != 0) out += line + "\n";
    return out;
  }
  std::string Output() const {
    std::ifstream in(root_ + "/pamtester.out");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(PamFrontTest, PasscodeAccepted) {
  EXPECT_EQ(Authenticate({"secret", Passcode()}), 0) << Output();
  EXPECT_NE(Output().find("Enter PASSCODE"), std::string::npos) << Output();
  EXPECT_EQ(EventsWith("0x40000BC1").size(), 1u);
}

TEST_F(PamFrontTest, WrongPasscodeRefused) {
  EXPECT_NE(Authenticate({"secret", "9999000000", "9999000001", "9999000002"}), 0) << Output();
  EXPECT_EQ(EventsWith("0xC0000BBD").size(), 1u);
}

TEST_F(PamFrontTest, WrongPasswordStopsBeforeTheChallenge) {
  EXPECT_NE(Authenticate({"wrong", Passcode()}), 0) << Output();
  EXPECT_TRUE(EventsWith("0x400042CE").empty());
}

TEST_F(PamFrontTest, ChallengeOffLetsThePasswordAlonePass) {
  SetDword(kLogonGateKey, "Enabled", 0);
  EXPECT_EQ(Authenticate({"secret"}), 0) << Output();
  EXPECT_EQ(Output().find("PASSCODE"), std::string::npos) << Output();
}

TEST_F(PamFrontTest, UnlockWithScreenSaverOffPasses) {
  Stack("unlock");
  SetString(kLogonGateKey, "ScreenSaver", "0");
  EXPECT_EQ(Authenticate({"secret"}), 0) << Output();
  EXPECT_EQ(Output().find("PASSCODE"), std::string::npos) << Output();
}

TEST_F(PamFrontTest, UnlockWithScreenSaverOnChallenges) {
  Stack("unlock");
  SetString(kLogonGateKey, "ScreenSaver", "1");
  EXPECT_EQ(Authenticate({"secret", Passcode()}), 0) << Output();
  EXPECT_EQ(EventsWith("0x40000BC1").size(), 1u);
}

// Under "challenge all", an account the store gives no token (bob, and root
// here) is never asked a passcode: refused by default, let through and
// logged when AllowUsersWithoutToken is on. A token's holder is challenged
// either way.
TEST_F(PamFrontTest, UsersWithoutTokenFollowTheirSetting) {
  kel::test::StoreSql("DELETE FROM users WHERE name = 'root'");
  const std::string wrong = "9999000000";
  const struct Case {
    const char* user;
    const char* allow;
    std::vector<std::string> answers;
    bool passes;
    const char* event;
  } cases[] = {
      {"bob", nullptr, {"secret"}, false, "0xC0000BCD"},
      {"root", "0", {"secret"}, false, "0xC0000BCD"},
      {"bob", "1", {"secret"}, true, "0x80000BCE"},
      {"root", "1", {"secret"}, true, "0x80000BCE"},
      {"alice", "1", {"secret", Passcode()}, true, "0x40000BC1"},
      {"alice", "1", {"secret", wrong, wrong, wrong}, false, "0xC0000BBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " allow=" + (c.allow ? c.allow : "absent"));
    if (c.allow) SetString(kLogonGateKey, "AllowUsersWithoutToken", c.allow);
    const size_t before = EventsWith(c.event).size();
    EXPECT_EQ(Authenticate(c.answers, false, "", c.user) == 0, c.passes) << Output();
    auto events = EventsWith(c.event);
    ASSERT_EQ(events.size(), before + 1) << Output();
    EXPECT_EQ(events.back()["inserts"][0], c.user);
    const bool tokenless = std::string(c.user) != "alice";
    EXPECT_EQ(Output().find("PASSCODE") == std::string::npos, tokenless) << Output();
    EXPECT_EQ(Output().find("no token assigned") != std::string::npos, tokenless && !c.passes) << Output();
  }
}

// A screen locker's stack with the pam-auth-update profile on: common-auth's
// line, then the locker's "unlock" line. Whichever line decides, the user is
// asked at most once, and a refusal is one failed challenge. (The challenge
// type decides who is asked; ScreenSaver whether unlocking is checked.)
struct LockerCase {
  uint32_t enabled;
  const char* screenSaver;
  bool rightPasscode;
  size_t prompts;
};

void PrintTo(const LockerCase& c, std::ostream* os) {
  *os << "Enabled " << c.enabled << ", ScreenSaver " << c.screenSaver << (c.rightPasscode ? ", right" : ", wrong");
}

class PamLockerTest : public PamFrontTest, public ::testing::WithParamInterface<LockerCase> {};

TEST_P(PamLockerTest, AsksOnce) {
  const LockerCase& c = GetParam();
  Stack(std::vector<std::string>{"", "unlock"});
  SetDword(kLogonGateKey, "Enabled", c.enabled);
  SetString(kLogonGateKey, "ScreenSaver", c.screenSaver);
  if (c.rightPasscode) {
    EXPECT_EQ(Authenticate({"secret", Passcode()}), 0) << Output();
    EXPECT_EQ(PasscodePrompts(), c.prompts) << Output();
  } else {
    EXPECT_NE(Authenticate({"secret", "9999000000", "9999000001", "9999000002", "9999000003", "9999000004"}), 0)
        << Output();
    EXPECT_EQ(EventsWith("0xC0000BBD").size(), 1u) << Output();
    // As many prompts as one line alone asks.
    const size_t twoLines = PasscodePrompts();
    Stack("");
    EXPECT_NE(Authenticate({"secret", "9999000005", "9999000006", "9999000007", "9999000008", "9999000009"}), 0);
    EXPECT_EQ(twoLines, PasscodePrompts()) << Output();
  }
}

INSTANTIATE_TEST_SUITE_P(Stacks, PamLockerTest,
                         ::testing::Values(LockerCase{2, "1", true, 1}, LockerCase{2, "0", true, 1},
                                           LockerCase{0, "1", true, 0}, LockerCase{0, "0", true, 0},
                                           LockerCase{2, "1", false, 0}),
                         [](const ::testing::TestParamInfo<LockerCase>& info) {
                           return "Enabled" + std::to_string(info.param.enabled) + "ScreenSaver" +
                                  info.param.screenSaver + (info.param.rightPasscode ? "Right" : "Wrong");
                         });

// The unlock line takes the answer of common-auth's line only for the user
// that line asked: with another user named in between, it asks again (bob
// has no token and is refused).
TEST_F(PamFrontTest, UnlockLineDoesNotLendOneUsersAnswerToAnother) {
  const std::string module = Build("lib/pam_logongate.so") + " helper=" + Build("bin/logongate-helper");
  {
    std::ofstream stack(root_ + "/pam.d/logontest", std::ios::trunc);
    stack << "auth requisite pam_unix.so\n"
          << "auth required " << module << "\n"
          << "auth required " << Build("lib/pam_test_switch_user.so") << " user=bob\n"
          << "auth required " << module << " unlock\n"
          << "account required pam_permit.so\n";
  }
  SetString(kLogonGateKey, "ScreenSaver", "1");
  EXPECT_NE(Authenticate({"secret", Passcode()}), 0) << Output();
  EXPECT_NE(Output().find("no token assigned"), std::string::npos) << Output();
}

// Wrong passcodes from one remote host ban the user there: the right
// passcode from it is refused like a wrong one, from another host it passes.
TEST_F(PamFrontTest, GuessesFromOneRemoteHostAreBannedThereOnly) {
  kel::test::PutSettings({.next_after = 1000, .disable_after = 1000, .window = 1, .far_window = 10});
  kel::test::SetClientDword("RegulationUserMaximum", 3);
  const std::vector<std::string> wrong = {"secret", "9999000000", "9999000001", "9999000002"};
  EXPECT_NE(Authenticate(wrong, false, "127.0.0.2"), 0) << Output();
  const std::string refused = Dialog();
  EXPECT_NE(Authenticate({"secret", Passcode(), Passcode(), Passcode()}, false, "127.0.0.2"), 0)
      << Output();
  EXPECT_EQ(Dialog(), refused);
  EXPECT_EQ(EventsWith("0xC0000BBD").size(), 2u);
  EXPECT_EQ(Authenticate({"secret", Passcode()}, false, "127.0.0.3"), 0) << Output();
  auto bans = EventsWith("0x80002765");
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_NE(bans[0].dump().find("127.0.0.2"), std::string::npos) << bans[0].dump();
}

// A caller that is not root cannot read the settings or the token store
// itself: the helper runs the check and asks through the caller's
// conversation.
TEST_F(PamFrontTest, CallerThatIsNotRootGoesThroughTheHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run pamtester as another user";
  // The private root stands in for root's files: the helper here is not
  // set-user-ID, so the test user must reach them.
  ASSERT_EQ(std::system(("chmod -R a+rwX " + root_).c_str()), 0);
  EXPECT_EQ(Authenticate({"secret", Passcode()}, true), 0) << Output();
  EXPECT_NE(Output().find("Enter PASSCODE"), std::string::npos) << Output();
  EXPECT_NE(Authenticate({"secret", "9999000000", "9999000001", "9999000002"}, true), 0)
      << Output();
  EXPECT_EQ(EventsWith("0xC0000BBD").size(), 1u);
}

TEST_F(PamFrontTest, HelperAnswersOnlyForItsCallersAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  std::string command = "LD_PRELOAD=libnss_wrapper.so NSS_WRAPPER_PASSWD=" + root_ +
                        "/passwd NSS_WRAPPER_GROUP=" + root_ +
                        "/group setpriv --reuid=4242 --regid=4242 --clear-groups " +
                        Build("bin/logongate-helper") + " bob logon </dev/null >/dev/null 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// The module inside a set-user-ID caller (su, sudo: root's effective user,
// the caller's real one, which chose the process's limits) is never offered
// the reserve password for a component that could not start; a caller
// whose real user is root (login, sshd) still is. The stack lives in the
// system's /etc/pam.d, shown through an overlay in a private mount
// namespace: pam_wrapper does not load into such a process.
TEST_F(PamFrontTest, SetUserIdCallerIsNeverOfferedTheReservePassword) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  SetString(kLogonGateKey, "UseKelProxy", "1");
  SetString(kLogonGateKey, "ReserveOption", "1");
  uint8_t stored[qv::reserve::kStoredSize];
  ASSERT_TRUE(qv::reserve::SealPassword("letmein", false, stored));
  SetBinary(kLogonGateKey, "ReservePassword", stored, sizeof stored);
  std::filesystem::create_directories(root_ + "/etc-upper/pam.d");
  std::filesystem::create_directories(root_ + "/etc-work");
  std::ofstream(root_ + "/etc-upper/pam.d/tavrik-setuid-test")
      << "auth required " << Build("lib/pam_logongate.so") << " root=" << root_ << "\n"
      << "account required pam_permit.so\n";
  auto run = [&](const std::string& realUser) {
    std::ofstream(root_ + "/answers", std::ios::trunc) << "letmein\nletmein\nletmein\n";
    std::string command =
        "unshare --mount --propagation private sh -c 'mount -t overlay overlay -o lowerdir=/etc,"
        "upperdir=" + root_ + "/etc-upper,workdir=" + root_ + "/etc-work /etc && exec \"$0\" \"$@\"' "
        "setpriv --ruid=" + realUser + " pamtester tavrik-setuid-test 'CORP\\alice' authenticate <" +
        root_ + "/answers >" + root_ + "/pamtester.out 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_NE(run("4242"), 0) << Output();
  EXPECT_EQ(Output().find("reserve password"), std::string::npos) << Output();
  auto denied = EventsWith("0xC0000BC9");
  ASSERT_EQ(denied.size(), 1u) << Output();
  EXPECT_EQ(denied[0]["inserts"][1], "promptsvc");
  EXPECT_EQ(run("0"), 0) << Output();
  EXPECT_NE(Output().find("reserve password"), std::string::npos) << Output();
  EXPECT_EQ(EventsWith("0x40000BC6").size(), 1u);
}

}  // namespace
}  // namespace qv::logon::testing
