// The prompt library of a service outside the session, forwarding to a real
// prompt agent whose windows come from an answer script.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ui/gtk/testing/x_session.h"
#include "platform/ui/ui.h"
#include "promptagent/client.h"
#include "promptagent/session_socket.h"
#include "promptagent/wire.h"
#include "promptui.h"

namespace qv::promptagent {
namespace {

// Each test gets a fresh temporary directory for the agent's socket, answer script and record. The
// environment sends the prompt library through an agent at that socket. TearDown stops any agent,
// clears both variables and removes the directory.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the array must be writable, and the
    // directory name is read back from it.
    char pattern[] = "/tmp/promptagent-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The run subdirectory does not exist yet. The agent's ListenAt creates it with mode 0700,
    // which the permissions test checks.
    socket_ = dir_ + "/run/promptagent.sock";
    setenv("TAVRIK_PROMPT_AGENT_SOCKET", socket_.c_str(), 1);
    setenv("TAVRIK_PROMPT_VIA_AGENT", "1", 1);
  }
  void TearDown() override {
    StopAgent();
    unsetenv("TAVRIK_PROMPT_AGENT_SOCKET");
    unsetenv("TAVRIK_PROMPT_VIA_AGENT");
    std::filesystem::remove_all(dir_);
  }

  // Starts the agent with the answer script `script` (or GTK windows on
  // DISPLAY when `ui` is "gtk"); waits for its socket.
  void StartAgent(const std::string& script, const char* ui = "scripted") {
    // The script file is written before fork, so the child only has to name it in its environment.
    std::ofstream(dir_ + "/script") << script;
    agent_ = fork();
    ASSERT_GE(agent_, 0);
    // Only the child's environment gets the window back end, script, record and library path.
    // _exit(127) after a failed execl keeps the child from running the parent's exit handlers and
    // test teardown.
    if (agent_ == 0) {
      setenv("TAVRIK_UI", ui, 1);
      setenv("TAVRIK_UI_SCRIPT", (dir_ + "/script").c_str(), 1);
      setenv("TAVRIK_UI_RECORD", (dir_ + "/record").c_str(), 1);
      setenv("TAVRIK_TOKENPAD_LIBRARY", "/nonexistent/libtokenpad32.so", 1);
      execl(PROMPTAGENT_PATH, "promptagent", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Up to 200 tries 50 ms apart, about ten seconds. A successful ConnectTo also proves the agent
    // runs as this user. The probe connection is closed at once, so the agent's serve loop simply
    // sees its peer leave.
    for (int i = 0; i < 200; ++i) {
      std::string why;
      int fd = ConnectTo(socket_, geteuid(), why);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the agent did not listen";
  }

  void StopAgent() {
    // -1 means never started or already stopped, so TearDown after an explicit stop does nothing.
    if (agent_ <= 0) return;
    kill(agent_, SIGTERM);
    waitpid(agent_, nullptr, 0);
    agent_ = -1;
  }

  std::string Record() {
    std::stringstream s;
    s << std::ifstream(dir_ + "/record").rdbuf();
    return s.str();
  }

  // Zeroing first leaves every code field and pTokenList empty before the few fields are set.
  static PROMPT_DATA Block() {
    PROMPT_DATA b;
    std::memset(&b, 0, sizeof b);
    b.wVersion = 1;
    b.bFlags = 14;
    std::strcpy(b.szUsername, "alice");
    return b;
  }

  std::string dir_, socket_;
  pid_t agent_ = -1;
};

// The script answers the dialogs in order: the first line answers Check and the second answers
// Pin. The record must name template 101 but never contain the passcode digits.
TEST_F(AgentTest, ThePromptAppearsInTheAgentAndItsAnswerComesBack) {
  StartAgent("dialog 101 ok 1003=31415926\ndialog 102 ok 1009=1010 1011=2468 1012=2468\n");
  PROMPT_DATA b = Block();
  ASSERT_EQ(PROMPTUI_Init(&b), 0);
  // Init ran in the agent, whose token library path does not exist, and the block that comes back
  // carries iSoftToken -1.
  EXPECT_EQ(b.iSoftToken, -1);
  EXPECT_EQ(PROMPTUI_Check(&b), PROMPT_RESULT_OK);
  EXPECT_STREQ(b.szPasscode, "31415926");
  b.bMinPinLen = 4;
  b.bMaxPinLen = 8;
  b.bPinSelectable = 1;
  EXPECT_EQ(PROMPTUI_Pin(&b), PROMPT_RESULT_OK);
  EXPECT_STREQ(b.szNewPin, "2468");
  PROMPTUI_Close(&b);
  // The windows were the agent's: its record has them, the secret masked.
  std::string record = Record();
  EXPECT_NE(record.find("\"template\":101"), std::string::npos) << record;
  EXPECT_EQ(record.find("31415926"), std::string::npos) << record;
}

// This test is skipped when no X session can be started. Check runs on another thread because it
// blocks until the typed passcode and Return reach the window.
TEST_F(AgentTest, ThePromptIsAWindowOnTheSessionsDisplay) {
  ui::testing::XSession& x = ui::testing::XSession::Shared();
  std::string why;
  if (!x.Start(why)) GTEST_SKIP() << why;
  StartAgent("", "gtk");
  PROMPT_DATA b = Block();
  ASSERT_EQ(PROMPTUI_Init(&b), 0);
  auto check = std::async(std::launch::async, [&b] { return PROMPTUI_Check(&b); });
  std::string window = x.WaitForWindow("Vexa Quillon Authentication");
  ASSERT_FALSE(window.empty());
  x.Focus(window);
  x.Type("55667788");
  EXPECT_FALSE(x.Screenshot("agent_101_passcode").empty());
  x.Keys("Return");
  EXPECT_EQ(check.get(), PROMPT_RESULT_OK);
  EXPECT_STREQ(b.szPasscode, "55667788");
  EXPECT_STREQ(b.szUsername, "alice");
  PROMPTUI_Close(&b);
}

// The first script line keeps the agent's dialog open. Closing the windows of the thread blocked
// in Check must travel through the client's wake descriptor to the agent and end as cancel. The
// second conversation is then answered by the next line, so the agent still serves after a close.
TEST_F(AgentTest, ClosingThePromptingThreadsWindowsClosesTheAgentsPrompt) {
  StartAgent("dialog 101 wait\ndialog 101 ok 1003=777000\n");
  PROMPT_DATA first = Block();
  ASSERT_EQ(PROMPTUI_Init(&first), 0);
  std::promise<ui::ThreadKey> key;
  auto waiting = std::async(std::launch::async, [&] {
    key.set_value(ui::CurrentThreadKey());
    return PROMPTUI_Check(&first);
  });
  ui::ThreadKey holder = key.get_future().get();
  // The holder waits on the agent; a second conversation closes its windows.
  while (ui::CloseThreadWindows(holder) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(waiting.get(), PROMPT_RESULT_CANCEL);
  PROMPTUI_Close(&first);

  PROMPT_DATA second = Block();
  ASSERT_EQ(PROMPTUI_Init(&second), 0);
  EXPECT_EQ(PROMPTUI_Check(&second), PROMPT_RESULT_OK);
  EXPECT_STREQ(second.szPasscode, "777000");
  PROMPTUI_Close(&second);
}

// setsid leaves the child without a controlling terminal, and no agent was started, so Init must
// return -1. The outcome travels back as the exit status.
TEST_F(AgentTest, WithoutAnAgentOrTerminalThePromptCannotBeShown) {
  // A child without a controlling terminal, as a service runs.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    PROMPT_DATA b = Block();
    _exit(PROMPTUI_Init(&b) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Checks that the agent makes its directory 0700 and its socket 0600. ConnectTo must refuse an
// agent whose uid differs from the one expected. When run as root, it also checks that another uid
// cannot connect, and that a second agent exits 0 while the first keeps answering.
TEST_F(AgentTest, OnlyTheSessionsUserAndRootReachTheAgent) {
  StartAgent("");
  struct stat st {};
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat((dir_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The service takes only an agent of the session's own user.
  std::string refused;
  EXPECT_LT(ConnectTo(socket_, geteuid() + 1, refused), 0);
  EXPECT_NE(refused.find("another user"), std::string::npos) << refused;
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root";
  // Another user cannot connect at all.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user, because after setuid the process could no longer
    // change its group. Exit 2 marks a failed switch and fails the test.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string why;
    _exit(ConnectTo(socket_, 0, why) < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A second agent for the same session leaves the first in place.
  pid_t second = fork();
  // The second copy finds the first one answering on the socket, and so exits with status 0.
  if (second == 0) {
    execl(PROMPTAGENT_PATH, "promptagent", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string why;
  int fd = ConnectTo(socket_, geteuid(), why);
  EXPECT_GE(fd, 0) << why;
  if (fd >= 0) {
    EXPECT_EQ(CallState(fd), 0);  // no session bus here: no screen saver
    close(fd);
  }
}

// Decoding must refuse bodies that each break one rule. These are an empty body, an unknown
// operation byte, a block cut short, an extra byte after a full request, a text whose length runs
// past the end, and the reply flag on a request. DecodeReply must refuse a body without the reply
// flag, and a reply to kCloseWindows.
TEST(AgentWire, MalformedFramesAreRefused) {
  Request request;
  request.op = kMessage;
  request.caption = "Quillon Authentication";
  request.text = "Access Denied.";
  request.style = 0x240010;
  request.timeout = 60;
  std::vector<uint8_t> good = EncodeRequest(request);
  Request back;
  ASSERT_TRUE(DecodeRequest(good.data(), good.size(), back));
  EXPECT_EQ(back.text, "Access Denied.");
  EXPECT_EQ(back.style, 0x240010u);

  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"empty", {}},
      {"unknown operation", {9}},
      {"short block", {kCheck, 1, 0}},
      {"trailing byte", [&] { auto b = good; b.push_back(0); return b; }()},
      {"text longer than the body", [&] { auto b = good; b.pop_back(); return b; }()},
      {"a reply as a request", {kState | kReply, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Request r;
    EXPECT_FALSE(DecodeRequest(c.body.data(), c.body.size(), r)) << c.what;
  }
  Reply reply;
  std::vector<uint8_t> noFlag = {kState, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeReply(noFlag.data(), noFlag.size(), reply));
  std::vector<uint8_t> closeReply = {kCloseWindows | kReply, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeReply(closeReply.data(), closeReply.size(), reply));
}

}  // namespace
}  // namespace qv::promptagent
