// The security dialog driven through the host's lines over socket pairs, by a
// scripted terminal, against the embedded token server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "authclient/storefile.h"
#include "authclient/testsupport.h"
#include "kelclient.h"
#include "platform/eventtext/eventtext.h"
#include "platform/paths/test_root.h"
#include "platform/registry/registry.h"
#include "remote/dialgate/settings.h"
#include "remote/host/dialogs.h"
#include "remote/host/lines.h"
#include "remote/tests/terminal_fixture.h"

namespace {

using dialtest::Terminal;
using namespace qv::reg;

// A failed ASSERT returns only from this helper, so the calling test goes on running.
void SetDword(const char* name, uint32_t v) {
  Key k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, dialgate::settings::kKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(SetValue(k.get(), name, REG_DWORD, &v, 4), ERROR_SUCCESS);
}

void SetText(const char* name, const std::string& v) {
  Key k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, dialgate::settings::kKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  // The size includes the terminating NUL.
  ASSERT_EQ(SetValue(k.get(), name, REG_SZ, v.c_str(), static_cast<uint32_t>(v.size() + 1)), ERROR_SUCCESS);
}

// A missing key or value is not an error, so removing an unset value is harmless.
void Remove(const char* name) {
  Key k;
  if (k.Open(HKEY_LOCAL_MACHINE, dialgate::settings::kKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
    DeleteValue(k.get(), name);
  }
}

// Runs once for the whole test program. It sets up a private root, a fixed clock, the settings and
// account files used by every test, and the loaded dialog library.
class DialEnvironment : public qv::paths::testing::PrivateRootEnvironment {
 public:
  DialEnvironment() : PrivateRootEnvironment("dialgate_test") {}
  void SetUp() override {
    PrivateRootEnvironment::SetUp();
    kel::test::SetTime(kel::test::kTime);
    // InitTimeOut is kept short because SilenceAtUserNameSendsGreetingAndPromptAgain waits for the
    // prompt to appear a second time.
    SetDword("InitTimeOut", 2);
    {
      Key k;
      ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                         KEY_ALL_ACCESS),
                ERROR_SUCCESS);
      ASSERT_EQ(SetValue(k.get(), "ComputerName", REG_SZ, "DIALTEST", 9), ERROR_SUCCESS);
    }
    // Accounts of this machine; "dialers" is the challenge group of the
    // group tests.
    std::string dir = root() + "/accounts";
    std::filesystem::create_directories(dir);
    // Only ivan and dora belong to dialers. Names missing from these files, such as "nobody", are
    // refused when ValidateUsernames is set.
    std::ofstream(dir + "/passwd") << "ann:x:1001:100::/:/bin/false\n"
                                      "dora:x:1004:100::/:/bin/false\n"
                                      "ivan:x:1009:100::/:/bin/false\n"
                                      "jill:x:1010:100::/:/bin/false\n";
    std::ofstream(dir + "/group") << "users:x:100:\n"
                                     "dialers:x:200:ivan,dora\n";
    setenv("TAVRIK_ACCOUNTS_FIXTURE", dir.c_str(), 1);
    std::string error;
    // If the library cannot be loaded, the environment fails and the error is printed.
    ASSERT_TRUE(dialhost::LoadDialog(std::string(std::getenv("QV_BUILD_DIR")) + "/lib/libdialgate.so", &error))
        << error;
    dialhost::SetDialogTime(0);
  }
  void TearDown() override {
    // Every dialog has ended: the client's thread stops and releases its
    // per-thread state before the process exits.
    KelCleanup();
    PrivateRootEnvironment::TearDown();
  }
};

// Registered during static initialisation, before the tests run. Google Test takes ownership of
// the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DialEnvironment);

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from Enabled 2 with every other setting removed, so no value from an
    // earlier test carries over.
    SetDword("Enabled", 2);
    for (const char* v : {"DomainPromptDisabled", "DefaultDomain", "BannerEnabled", "BannerText",
                          "ValidateUsernames", "SendDomainName", "ChallengeGroup"}) {
      Remove(v);
    }
  }

  // One end of the socket pair becomes the host's line and the other the scripted terminal; "test"
  // is the name the line is given.
  void Start(bool telnet = false) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    port = dialhost::BeginDialog(sv[0], telnet, "test");
    // A port of 0 means BeginDialog failed, since a real HPORT is never 0.
    ASSERT_NE(port, 0u);
    term.Reset(sv[1]);
  }

  dialhost::Outcome Finish() {
    dialhost::Outcome o;
    // Outcomes of other ports are skipped until this port's arrives. If none comes, everything the
    // terminal saw is printed to help diagnose.
    for (;;) {
      if (!dialhost::NextOutcome(&o, 30000)) {
        ADD_FAILURE() << "no outcome; terminal saw: " << ::testing::PrintToString(term.all());
        return {};
      }
      if (o.port == port) break;
    }
    // The line is removed after its outcome, ready for the next Start in the same test.
    dialhost::RemoveLine(port);
    return o;
  }

  // User name and domain typed; the passcode prompt follows.
  void LogInAs(const std::string& user, const std::string& domain = "") {
    ASSERT_TRUE(term.Expect("Username: "));
    term.Type(user + "\r");
    ASSERT_TRUE(term.Expect("DOMAIN: "));
    term.Type(domain + "\r");
  }

  // A user in new-PIN mode with these rules, at the new-PIN prompt.
  void StartNewPin(const std::string& user, int mode, int min_len = 4, int max_len = 8) {
    kel::PinRules rules;
    rules.min_len = min_len;
    rules.max_len = max_len;
    rules.mode = mode;
    // An empty PIN with the new-PIN flag set, so the first passcode is the token code alone.
    kel::test::PutUser(user, "", true, rules);
    Start();
    LogInAs(user);
    ASSERT_TRUE(term.Expect("PASSCODE: "));
    term.Type(kel::test::Code() + "\r");
  }

  Terminal term;
  HPORT port = 0;
};

TEST_F(DialogTest, PasscodeAcceptedReportsSuccessWithTheUser) {
  kel::test::PutUser("ann", "1234");
  Start();
  LogInAs("ann", "corp");
  ASSERT_TRUE(term.Expect("PASSCODE: "));
  // The passcode is the PIN followed by the current token code.
  term.Type("1234" + kel::test::Code() + "\r");
  ASSERT_TRUE(term.Expect("\rPASSCODE Accepted  (Click on the Done or Continue button)\r"));
  auto o = Finish();
  EXPECT_EQ(o.msgId, SECURITYMSG_SUCCESS);
  EXPECT_EQ(o.error, 0u);
  EXPECT_EQ(o.user, "ann");
  // The domain typed as "corp" is reported in capitals.
  EXPECT_EQ(o.domain, "CORP");
  // EventsWith returns the logged events carrying that id, so a non-empty result means the event
  // was logged.
  EXPECT_NE(dialtest::EventsWith("0x40000BC1"), "");
  // The passcode was never echoed.
  EXPECT_EQ(term.all().find(kel::test::Code()), std::string::npos);
}

TEST_F(DialogTest, CtrlDAtBlankUserNameReportsPortDisconnected) {
  Start();
  ASSERT_TRUE(term.Expect("Username: "));
  // Ctrl-D at an empty user name ends the dialog as an error rather than a failure.
  term.Type("\x04");
  auto o = Finish();
  EXPECT_EQ(o.msgId, SECURITYMSG_ERROR);
  EXPECT_EQ(o.error, static_cast<uint32_t>(ERROR_PORT_DISCONNECTED));
  EXPECT_NE(dialtest::EventsWith("0x40000BC4").find("\"<blank>\""), std::string::npos);
}

TEST_F(DialogTest, SilenceAtUserNameSendsGreetingAndPromptAgain) {
  SetText("BannerEnabled", "1");
  SetText("BannerText", "Welcome");
  Start();
  ASSERT_TRUE(term.Expect("Welcome\rUsername: "));
  // The second wait sees the greeting and prompt sent again after silence.
  ASSERT_TRUE(term.Expect("Welcome\rUsername: ", 10));
  term.Type("\x04");
  Finish();
}

TEST_F(DialogTest, ThirdWrongPasscodeEndsWithFailure) {
  kel::test::PutUser("bob", "1234");
  Start();
  LogInAs("bob");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(term.Expect("PASSCODE: ")) << i;
    term.Type("9999000000\r");
    ASSERT_TRUE(term.Expect("\rAccess Denied\r\r")) << i;
  }
  auto o = Finish();
  EXPECT_EQ(o.msgId, SECURITYMSG_FAILURE);
  EXPECT_EQ(o.error, static_cast<uint32_t>(ERROR_AUTHENTICATION_FAILURE));
  EXPECT_NE(dialtest::EventsWith("0xC0000BBD"), "");
  // After the third denial no further passcode prompt is sent.
  EXPECT_EQ(term.Rest().find("PASSCODE: "), std::string::npos);
}

TEST_F(DialogTest, NextTokencodeAccepted) {
  kel::test::PutUser("nina", "1234");
  std::string error;
  ASSERT_EQ(kel::UpdateStore(
                kel::StoreDir(),
                [](kel::Store& s) {
                  // next_code makes the dialog ask for another code after a correct passcode, and
                  // Code(1) supplies the following one.
                  kel::FindUser(s, "nina")->next_code = true;
                  return true;
                },
                false, &error),
            kel::StoreResult::kOk)
      << error;
  Start();
  LogInAs("nina");
  ASSERT_TRUE(term.Expect("PASSCODE: "));
  term.Type("1234" + kel::test::Code() + "\r");
  ASSERT_TRUE(term.Expect("\rPlease Enter the Next Code from Your Token:"));
  term.Type(kel::test::Code(1) + "\r");
  ASSERT_TRUE(term.Expect("\rPASSCODE Accepted  (Click on the Done or Continue button)\r"));
  EXPECT_EQ(Finish().msgId, SECURITYMSG_SUCCESS);
  EXPECT_NE(dialtest::EventsWith("0x40000BC3"), "");
}

TEST_F(DialogTest, EndForALineWithoutDialogIsInvalidHandle) {
  // No dialog was ever begun on this port.
  EXPECT_EQ(dialhost::EndDialog(987654), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

TEST_F(DialogTest, EndDuringThePasscodePromptReportsFailure) {
  Start();
  LogInAs("carl");
  ASSERT_TRUE(term.Expect("PASSCODE: "));
  // Ending returns 0, yet the completion still arrives, as a failure.
  EXPECT_EQ(dialhost::EndDialog(port), 0u);
  auto o = Finish();
  EXPECT_EQ(o.msgId, SECURITYMSG_FAILURE);
  EXPECT_EQ(o.error, static_cast<uint32_t>(ERROR_AUTHENTICATION_FAILURE));
}

TEST_F(DialogTest, LineEditing) {
  Start();
  ASSERT_TRUE(term.Expect("Username: "));
  // Backspace redraws the prompt and what is left; the 33rd character is
  // dropped; control characters and high bytes are ignored.
  term.Type("ali\b");
  // After the backspace the whole prompt is redrawn with the remaining "al".
  ASSERT_TRUE(term.Expect("ali\rUsername: al"));
  // "al" and 30 x's make 32 characters. The remaining ten x's are dropped, and so are \x01 and
  // \x80.
  term.Type(std::string(40, 'x') + "\x01\x80");
  term.Type("\r");
  ASSERT_TRUE(term.Expect("DOMAIN: "));
  EXPECT_EQ(term.last(), std::string(30, 'x') + "\r" + "DOMAIN: ");
  // Lower case at the domain prompt is echoed and kept as capitals.
  term.Type("corp\x04");
  ASSERT_TRUE(term.Expect("CORP\r"));
  auto o = Finish();
  // The user name survives even though Ctrl-D ended the dialog as an error.
  EXPECT_EQ(o.user, "al" + std::string(30, 'x'));
  EXPECT_EQ(o.msgId, SECURITYMSG_ERROR);
}

TEST_F(DialogTest, GreetingLineEndsAndLongTextsInPieces) {
  SetText("BannerEnabled", "1");
  SetText("BannerText", "Line one\n");
  Start();
  ASSERT_TRUE(term.Expect("Username: "));
  // The banner's own "\n" is sent unchanged and no CR is added before the prompt, unlike the bare
  // banner in SilenceAtUserNameSendsGreetingAndPromptAgain.
  EXPECT_EQ(term.last(), "Line one\nUsername: ");
  term.Type("\x04");
  Finish();

  std::string banner;
  // The banner spans three send buffers, yet the terminal receives it whole and in order.
  for (int i = 0; banner.size() < 3 * dialhost::kSendBufferSize; ++i) banner += "banner " + std::to_string(i) + " ";
  SetText("BannerText", banner);
  Start();
  ASSERT_TRUE(term.Expect("Username: "));
  EXPECT_EQ(term.last(), banner + "\rUsername: ");
  term.Type("\x04");
  Finish();
}

TEST_F(DialogTest, DomainPromptDisabledWithoutDefaultDomain) {
  // "All except group" with dora in the group: only her bare name finds her
  // a member, so she passes without a passcode.
  SetText("DomainPromptDisabled", "1");
  SetDword("Enabled", 3);
  SetText("ChallengeGroup", "dialers");
  Start();
  ASSERT_TRUE(term.Expect("Username: "));
  term.Type("dora\r");
  ASSERT_TRUE(term.Expect("\rPASSCODE Not Required  (Click on the Done or Continue button)\r"));
  EXPECT_EQ(term.last().find("DOMAIN"), std::string::npos);
  auto o = Finish();
  EXPECT_EQ(o.msgId, SECURITYMSG_SUCCESS);
  EXPECT_EQ(o.domain, "");

  // With a default domain the qualified name is checked: not found, challenged.
  SetText("DefaultDomain", "OTHER");
  Start();
  ASSERT_TRUE(term.Expect("Username: "));
  term.Type("dora\r");
  ASSERT_TRUE(term.Expect("PASSCODE: "));
  term.Type("\x04");
  EXPECT_EQ(Finish().domain, "OTHER");
}

TEST_F(DialogTest, ChallengePolicyDecides) {
  struct Case {
    uint32_t type;
    const char* group;  // nullptr: not set
    const char* user;
    bool challenged;
    const char* event;
  } cases[] = {
      {0, "dialers", "ivan", false, "0x400042CD"},
      {2, "dialers", "jill", true, "0x400042CE"},
      {1, "dialers", "ivan", true, "0x400042CF"},
      {1, "dialers", "jill", false, "0x400042D0"},
      {3, "dialers", "ivan", false, "0x400042D1"},
      {3, "dialers", "jill", true, "0x400042D2"},
      {1, nullptr, "jill", true, "0x400042CE"},  // group unreadable: challenge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " type " + std::to_string(c.type));
    SetDword("Enabled", c.type);
    if (c.group) {
      SetText("ChallengeGroup", c.group);
    } else {
      Remove("ChallengeGroup");
    }
    Start();
    LogInAs(c.user);
    if (c.challenged) {
      ASSERT_TRUE(term.Expect("PASSCODE: "));
      term.Type("\x04");
      // Ctrl-D at the passcode prompt is a failure, whereas at the user name it is an error.
      EXPECT_EQ(Finish().msgId, SECURITYMSG_FAILURE);
    } else {
      ASSERT_TRUE(term.Expect("\rPASSCODE Not Required  (Click on the Done or Continue button)\r"));
      auto o = Finish();
      EXPECT_EQ(o.msgId, SECURITYMSG_SUCCESS);
      EXPECT_EQ(o.user, c.user);
    }
    // The C++ literal is DIALTEST, two backslashes, then the user name.
    EXPECT_NE(dialtest::EventsWith(c.event).find(std::string("DIALTEST\\\\") + c.user), std::string::npos);
  }
}

TEST_F(DialogTest, ValidateUsernamesRefusesUnknownAccounts) {
  SetText("ValidateUsernames", "1");
  Start();
  LogInAs("nobody");
  // An unknown user is told so, and the dialog asks for the user name again.
  ASSERT_TRUE(term.Expect("\rInvalid Username\r\rUsername: "));
  term.Type("ann\r");
  ASSERT_TRUE(term.Expect("DOMAIN: "));
  term.Type("\r");
  ASSERT_TRUE(term.Expect("PASSCODE: "));
  term.Type("\x04");
  Finish();
  // The cancel is logged against the resolved account.
  EXPECT_NE(dialtest::EventsWith("0x40000BC4").find("DIALTEST\\\\ann"), std::string::npos);
}

TEST_F(DialogTest, UserChosenPinWithALetterWhileDigitsAreRequired) {
  StartNewPin("erin", 2, 4, 6);
  const std::string prompt =
      "\r        Enter your new PIN, containing 4 to 6 digits,\r                or"
      "\r        <Ctrl d> to cancel the New PIN procedure: ";
  ASSERT_TRUE(term.Expect(prompt));
  // The letter is rejected. A later mismatch between the two entries also returns to the first
  // prompt.
  term.Type("12a4\r");
  ASSERT_TRUE(term.Expect("\rPIN must be 4 to 6 digits long. Plese try again.\r" + prompt));
  term.Type("5678\r");
  ASSERT_TRUE(term.Expect("\r                 Please re-enter new PIN: "));
  term.Type("5679\r");
  ASSERT_TRUE(term.Expect("\rPINs do not match. Please try again.\r" + prompt));
  term.Type("5678\r");
  ASSERT_TRUE(term.Expect("Please re-enter new PIN: "));
  term.Type("5678\r");
  // Once the new PIN is stored the dialog asks for a passcode again.
  ASSERT_TRUE(term.Expect("\r\rWait for the code on your token to change, then log in with the new PIN\rPASSCODE: "));
  term.Type("\x04");
  auto o = Finish();
  EXPECT_EQ(o.msgId, SECURITYMSG_FAILURE);
  EXPECT_NE(dialtest::EventsWith("0x40000BBF"), "");
}

TEST_F(DialogTest, SystemPinShownThenCleared) {
  StartNewPin("fred", 0);
  ASSERT_TRUE(term.Expect("\r        <Ctrl d> to cancel the New PIN procedure: "));
  term.Type("\r");
  ASSERT_TRUE(term.Expect("\r\rARE YOU PREPARED TO HAVE THE SYSTEM GENERATE A PIN? (y or n) [n]: "));
  term.Type("y\r");
  ASSERT_TRUE(term.Expect("\r\rPIN:          "));
  ASSERT_TRUE(term.Expect("\r\r  10 second display or Hit <Return> to continue."));
  // The PIN is the text up to the first CR after "PIN:" and its padding.
  std::string pin = term.last().substr(0, term.last().find('\r'));
  EXPECT_FALSE(pin.empty());
  term.Type("\r");
  // Return clears the displayed PIN by sending 24 further CRs.
  ASSERT_TRUE(term.Expect("\r" + std::string(24, '\r') + "\r\rWait for the code"));
  ASSERT_TRUE(term.Expect("PASSCODE: "));
  term.Type("\x04");
  Finish();
  // The PIN stays stored and new-PIN mode cleared even though the final passcode prompt was
  // cancelled.
  EXPECT_TRUE(kel::test::GetUser("fred").pin_hash.size() > 0);
  EXPECT_FALSE(kel::test::GetUser("fred").new_pin);
}

TEST_F(DialogTest, CancelledNewPinEndsTheDialog) {
  StartNewPin("gina", 2);
  ASSERT_TRUE(term.Expect("cancel the New PIN procedure: "));
  term.Type("\x04");
  ASSERT_TRUE(term.Expect("\r\rAccess Denied\r\r"));
  auto o = Finish();
  EXPECT_EQ(o.msgId, SECURITYMSG_FAILURE);
  EXPECT_EQ(o.error, static_cast<uint32_t>(ERROR_AUTHENTICATION_FAILURE));
  EXPECT_NE(dialtest::EventsWith("0x40000BB9"), "");
}

TEST_F(DialogTest, TelnetLineIsNegotiatedAndEscaped) {
  Start(true);
  // These are the first nine bytes of kTelnetOpening, the first three of its four commands.
  ASSERT_TRUE(term.Expect(std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03", 9)));
  ASSERT_TRUE(term.Expect("Username: "));
  // A client's answers and a subnegotiation are not keystrokes; CR NUL and
  // CR LF are one Return.
  const char keys[] = "\xff\xfd\x01\xff\xfa\x18\x00xterm\xff\xf0" "al\xff\xff" "x\r\n";
  term.Type(std::string(keys, sizeof keys - 1));
  // The echoed "alx" is followed by the Return sent as CR NUL.
  ASSERT_TRUE(term.Expect(std::string("alx\r\0DOMAIN: ", 13)));
  term.Type(std::string("\x04", 1));
  auto o = Finish();
  EXPECT_EQ(o.user, "alx");
}

}  // namespace
