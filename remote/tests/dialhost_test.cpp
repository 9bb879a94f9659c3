// dialhost as a process: TCP and pty lines driven by a scripted terminal,
// hand-off to the configured program, hang-up, the dialog time bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "authclient/testsupport.h"
#include "platform/paths/test_root.h"
#include "platform/registry/registry.h"
#include "remote/tests/host_fixture.h"

namespace {

using dialtest::Connect;
using dialtest::FreePort;
using dialtest::Host;
using dialtest::Terminal;

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new qv::paths::testing::PrivateRootEnvironment("dialhost_test"));

const std::vector<std::string> kProgram = {"--program", "/bin/sh -c \"echo handed-$DIALHOST_USER-$DIALHOST_DOMAIN\""};

std::vector<std::string> Args(std::vector<std::string> a) {
  a.insert(a.end(), kProgram.begin(), kProgram.end());
  return a;
}

class DialhostTest : public ::testing::Test {
 protected:
  void SetUp() override { kel::test::SetTime(kel::test::kTime); }
};

TEST_F(DialhostTest, TcpLineIsHandedOnAfterThePasscode) {
  kel::test::PutUser("hank", "1234");
  uint16_t port = FreePort();
  Host host(Args({"--listen", "127.0.0.1:" + std::to_string(port)}));
  Terminal t(Connect(port));
  ASSERT_TRUE(t.Expect("Username: "));
  t.Type("hank\r");
  ASSERT_TRUE(t.Expect("DOMAIN: "));
  t.Type("lab\r");
  ASSERT_TRUE(t.Expect("PASSCODE: "));
  t.Type("1234" + kel::test::Code() + "\r");
  ASSERT_TRUE(t.Expect("PASSCODE Accepted"));
  // The program runs on a terminal of its own (its line ends are CR LF).
  ASSERT_TRUE(t.Expect("handed-hank-LAB\r\n"));
  EXPECT_TRUE(t.Closed());
}

// Wrong passcodes from one caller's address ban the user there: the right
// passcode from it is answered like a wrong one, from another address it is
// accepted.
TEST_F(DialhostTest, GuessesFromOneAddressAreBannedThereOnly) {
  kel::test::PutSettings({.next_after = 1000, .disable_after = 1000, .window = 1, .far_window = 10});
  kel::test::SetClientDword("RegulationUserMaximum", 3);
  kel::test::PutUser("hank", "1234");
  uint16_t port = FreePort();
  Host host(Args({"--listen", "127.0.0.1:" + std::to_string(port)}));
  // A caller from `from` that has named the user and is asked for the passcode.
  auto call = [&](Terminal& t) {
    ASSERT_TRUE(t.Expect("Username: "));
    t.Type("hank\r");
    ASSERT_TRUE(t.Expect("DOMAIN: "));
    t.Type("lab\r");
  };
  // One passcode; what the dialog answered.
  auto attempt = [](Terminal& t, const std::string& passcode) -> std::string {
    if (!t.Expect("PASSCODE: ")) return "no passcode prompt";
    t.Type(passcode + "\r");
    for (int i = 0; i < 200; ++i) {
      for (const char* answer : {"Access Denied", "PASSCODE Accepted"}) {
        if (t.Rest().find(answer) != std::string::npos && t.Expect(answer)) return answer;
      }
      t.ReadSome(100);
    }
    return "no answer";
  };
  const std::string right = "1234" + kel::test::Code();
  {
    Terminal t(Connect(port, 0, "127.0.0.2"));
    call(t);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt(t, "9999" + kel::test::Code()), "Access Denied") << i;
  }
  {
    Terminal t(Connect(port, 0, "127.0.0.2"));
    call(t);
    EXPECT_EQ(attempt(t, right), "Access Denied");
  }
  Terminal t(Connect(port, 0, "127.0.0.3"));
  call(t);
  EXPECT_EQ(attempt(t, right), "PASSCODE Accepted");
  // The ban names the caller's address.
  EXPECT_NE(dialtest::EventsWith("0x80002765").find("127.0.0.2"), std::string::npos);
}

TEST_F(DialhostTest, FailedDialogHangsUpWithoutHandingOn) {
  uint16_t port = FreePort();
  Host host(Args({"--listen", "127.0.0.1:" + std::to_string(port), "--telnet", "yes"}));
  Terminal t(Connect(port));
  ASSERT_TRUE(t.Expect("Username: "));
  t.Type(std::string("\x04", 1));
  EXPECT_TRUE(t.Closed());
  EXPECT_EQ(t.all().find("handed"), std::string::npos);
  // The listener serves the next caller.
  Terminal u(Connect(port));
  ASSERT_TRUE(u.Expect("Username: "));
}

TEST_F(DialhostTest, OneInstanceServesRawAndTelnetListeners) {
  uint16_t raw = FreePort(), telnet = FreePort();
  Host host(Args({"--listen", "127.0.0.1:" + std::to_string(raw) + " raw", "--listen",
                  "127.0.0.1:" + std::to_string(telnet) + " telnet"}));
  Terminal r(Connect(raw)), t(Connect(telnet));
  ASSERT_TRUE(r.Expect("Username: "));
  EXPECT_EQ(r.last(), "Username: ");
  ASSERT_TRUE(t.Expect("Username: "));
  EXPECT_EQ(t.last().rfind("\xff\xfb\x01", 0), 0u) << "no telnet opening";
  // CR goes out as CR NUL on the telnet line only.
  r.Type("x\r");
  t.Type("x\r\n");
  ASSERT_TRUE(r.Expect("DOMAIN: "));
  EXPECT_EQ(r.last(), "x\rDOMAIN: ");
  ASSERT_TRUE(t.Expect("DOMAIN: "));
  EXPECT_EQ(t.last(), std::string("x\r\0DOMAIN: ", 11));
}

TEST_F(DialhostTest, DialogTimeEndsAnEndlessUserNamePrompt) {
  {
    qv::reg::Key k;
    ASSERT_EQ(k.Create(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\DIALGATE", qv::reg::KEY_ALL_ACCESS),
              qv::reg::ERROR_SUCCESS);
    uint32_t one = 1;
    ASSERT_EQ(qv::reg::SetValue(k.get(), "InitTimeOut", qv::reg::REG_DWORD, &one, 4), qv::reg::ERROR_SUCCESS);
  }
  uint16_t port = FreePort();
  Host host(Args({"--listen", "127.0.0.1:" + std::to_string(port), "--dialog-time", "3"}));
  Terminal t(Connect(port));
  ASSERT_TRUE(t.Expect("Username: "));
  ASSERT_TRUE(t.Expect("Username: "));  // sent again after a second of silence
  EXPECT_TRUE(t.Closed(30));
  EXPECT_EQ(t.all().find("handed"), std::string::npos);
}

TEST_F(DialhostTest, PtyLineInRawMode) {
  std::string link = qv::paths::RunDir() + "/line0";
  qv::paths::MakeDirs(qv::paths::RunDir());
  Host host(Args({"--pty", link}));
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(fd, 0);
  std::string first = std::filesystem::read_symlink(link);
  Terminal t(fd);
  ASSERT_TRUE(t.Expect("Username: "));
  // CR and Ctrl-D pass the raw line unchanged.
  t.Type("pat\r");
  ASSERT_TRUE(t.Expect("pat\rDOMAIN: "));
  t.Type(std::string("\x04", 1));
  EXPECT_TRUE(t.Closed());
  // A new pty takes the link.
  bool replaced = false;
  for (int i = 0; i < 200 && !replaced; ++i) {
    std::error_code ec;
    auto now = std::filesystem::read_symlink(link, ec);
    replaced = !ec && now.string() != first;
    if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(replaced);
}

TEST_F(DialhostTest, UsageErrorsAndHelp) {
  std::string bin = std::string(std::getenv("QV_BUILD_DIR")) + "/bin/dialhost";
  auto run = [&](const std::string& args) { return WEXITSTATUS(std::system((bin + " " + args + " >/dev/null 2>&1").c_str())); };
  EXPECT_EQ(run("--help"), 0);
  EXPECT_EQ(run("--listen 127.0.0.1:1"), 2);                        // no program
  EXPECT_EQ(run("--program /bin/true"), 2);                         // no line
  EXPECT_EQ(run("--program true --listen 127.0.0.1:1"), 2);         // relative program
  EXPECT_EQ(run("--program /bin/true --listen nowhere"), 2);
  EXPECT_EQ(run("--program /bin/true --pty /x --speed 7"), 2);
  EXPECT_EQ(run("--program /bin/true --pty /x --library /nonexistent.so"), 1);
}

}  // namespace
