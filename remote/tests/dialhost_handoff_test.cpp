// What a line that passed the dialog is handed to: the program dialhost
// starts (its environment, signals and descriptors) and a real login session
// through telnet.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "authclient/testsupport.h"
#include "platform/paths/test_root.h"
#include "remote/tests/host_fixture.h"

namespace {

using dialtest::Connect;
using dialtest::FreePort;
using dialtest::Host;
using dialtest::Terminal;

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new qv::paths::testing::PrivateRootEnvironment("dialhost_handoff"));

const std::string kIac = "\xff";
// The client's answer to the opening: it will send its window size, 100
// columns by 40 rows.
const std::string kNaws = kIac + "\xfb\x1f" + kIac + "\xfa\x1f" + std::string("\x00\x64\x00\x28", 4) + kIac + "\xf0";

class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override { kel::test::SetTime(kel::test::kTime); }

  // Through the dialog as `user` (who has a token with PIN 1234).
  static void PassDialog(Terminal& t, const std::string& user) {
    ASSERT_TRUE(t.Expect("Username: "));
    t.Type(user + "\r\n");
    ASSERT_TRUE(t.Expect("DOMAIN: "));
    t.Type("\r\n");
    ASSERT_TRUE(t.Expect("PASSCODE: "));
    t.Type("1234" + kel::test::Code() + "\r\n");
    ASSERT_TRUE(t.Expect("PASSCODE Accepted"));
  }
};

// dialhost's own environment, ignored signals and descriptors stay behind.
TEST_F(HandOffTest, TheProgramStartsClean) {
  kel::test::PutUser("erin", "1234");
  uint16_t port = FreePort();
  // What a careless start leaves to dialhost: an ignored signal and
  // variables the program must not see.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &old);
  // The shell's descriptors and environment, then (the shell replaced by
  // grep) the signal state it was started with.
  Host host({"--listen", "127.0.0.1:" + std::to_string(port) + " telnet", "--program",
             "/bin/sh -c \"echo BEGIN; env; printf 'FDS '; find /proc/$$/fd -mindepth 1 -printf '%f '; echo END; "
             "exec grep -E '^Sig(Blk|Ign)' /proc/self/status\""},
            {"LD_PRELOAD=", "NOTIFY_SOCKET=/run/systemd/notify", "TAVRIK_TRACE_SECRET=1"});
  ::sigaction(SIGUSR2, &old, nullptr);
  Terminal t(Connect(port));
  PassDialog(t, "erin");
  ASSERT_TRUE(t.Expect("BEGIN"));
  EXPECT_TRUE(t.Closed());
  std::string report = t.Rest();
  for (const char* want : {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\r\n",
                           "TERM=vt100\r\n", "LANG=C.UTF-8\r\n", "DIALHOST_USER=erin\r\n", "DIALHOST_DOMAIN=\r\n",
                           "DIALHOST_LINE=tcp:127.0.0.1:", "FDS 0 1 2 END", "SigBlk:\t0000000000000000\r\n",
                           "SigIgn:\t0000000000000000\r\n"}) {
    EXPECT_NE(report.find(want), std::string::npos) << want << " missing from:\n" << report;
  }
  for (const char* unwanted : {"LD_", "NOTIFY_SOCKET", "TAVRIK_", "QV_"}) {
    EXPECT_EQ(report.find(unwanted), std::string::npos) << unwanted << " leaked into:\n" << report;
  }
}

// The sample set-up: a telnet line handed to /bin/login. A throw-away user
// logs in with its password and gets a shell of the client's window size.
TEST_F(HandOffTest, LoginThroughTelnetGivesAShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user";
  if (::access("/bin/login", X_OK) != 0) GTEST_SKIP() << "no /bin/login";
  std::string user = "dlt" + std::to_string(::getpid() % 100000);
  std::string password = "Pw-" + std::to_string(::getpid()) + "-x";
  ASSERT_EQ(std::system(("useradd -m -s /bin/sh " + user).c_str()), 0);
  struct Remove {
    std::string user;
    ~Remove() { std::system(("userdel -r -f " + user + " >/dev/null 2>&1").c_str()); }
  } remove{user};
  ASSERT_EQ(std::system(("echo '" + user + ":" + password + "' | chpasswd").c_str()), 0);
  kel::test::PutUser(user, "1234");

  uint16_t port = FreePort();
  Host host({"--listen", "127.0.0.1:" + std::to_string(port), "--telnet", "yes", "--program", "/bin/login"});
  Terminal t(Connect(port));
  t.Type(kNaws);
  PassDialog(t, user);
  ASSERT_TRUE(t.Expect("login: ")) << t.Rest();
  t.Type(user + "\r\n");
  ASSERT_TRUE(t.Expect("Password: ")) << t.Rest();
  t.Type(password + "\r\n");
  ASSERT_TRUE(t.Expect("$ ")) << t.Rest();
  t.Type("id -un; stty size; tty\r\n");
  ASSERT_TRUE(t.Expect(user + "\r\n")) << t.Rest();
  ASSERT_TRUE(t.Expect("40 100\r\n")) << t.Rest();
  ASSERT_TRUE(t.Expect("/dev/pts/")) << t.Rest();
  // The window size follows the client.
  t.Type(kIac + "\xfa\x1f" + std::string("\x00\x50\x00\x18", 4) + kIac + "\xf0" + "stty size\r\n");
  ASSERT_TRUE(t.Expect("24 80\r\n")) << t.Rest();
  t.Type("exit\r\n");
  EXPECT_TRUE(t.Closed());
}

// Keys typed ahead of the program reach it; the answer they followed, and
// the rest of its line end, do not.
TEST_F(HandOffTest, TypeAheadReachesTheProgram) {
  struct Case {
    const char* user;          // one each: a code is taken once
    const char* withPasscode;  // typed in one piece with the passcode
    const char* afterwards;    // typed once the passcode is accepted
    const char* shown;
  } cases[] = {
      {"fay", "\r\nahead\r\n", "", "got-ahead\r\n"},
      // The LF of the passcode's CR LF arrives after the hand-off: still no
      // empty line for the program.
      {"gus", "\r", "\nlater\r\n", "got-later\r\n"},
  };
  uint16_t port = FreePort();
  Host host({"--listen", "127.0.0.1:" + std::to_string(port) + " raw", "--program",
             "/bin/sh -c \"read a; echo got-$a\""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    kel::test::PutUser(c.user, "1234");
    Terminal t(Connect(port));
    ASSERT_TRUE(t.Expect("Username: "));
    t.Type(std::string(c.user) + "\r");
    ASSERT_TRUE(t.Expect("DOMAIN: "));
    t.Type("\r");
    ASSERT_TRUE(t.Expect("PASSCODE: "));
    t.Type("1234" + kel::test::Code() + c.withPasscode);
    ASSERT_TRUE(t.Expect("PASSCODE Accepted"));
    t.Type(c.afterwards);
    ASSERT_TRUE(t.Expect(c.shown)) << t.Rest();
    EXPECT_TRUE(t.Closed());
  }
}

}  // namespace
