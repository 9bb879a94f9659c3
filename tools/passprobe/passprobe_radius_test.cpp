// The test programs and the proxy service with the client library set to
// RADIUS, against FreeRADIUS on loopback: the doors' callers run unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "authclient/radius_config.h"
#include "authclient/radius_fixture.h"
#include "authclient/testsupport.h"

// The spawned services get this process's environment, including the variables SetUp sets.
extern char** environ;

namespace kel::test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An unset or empty variable gives the fallback.
std::string Dir(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

// A service started with the test's environment (its private root), its
// output in a file; killed at the end.
class Service {
 public:
  // Runs the program with stdout written to out (truncated), stderr joined to it and stdin from
  // /dev/null; a failed spawn leaves pid_ at -1.
  Service(const std::string& program, const std::string& out) : out_(out) {
    const char* argv[] = {program.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Sends SIGTERM and polls up to 250 times 20 ms apart, about 5 seconds, before SIGKILL and a
  // blocking wait; nothing happens when the spawn failed.
  ~Service() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 250 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Polls the output file for text every 20 ms, up to 750 times, about 15 seconds; false at once
  // when the spawn failed.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 750 && pid_ > 0; ++i) {
      if (ReadFile(out_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Output() const { return ReadFile(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

class PassprobeRadiusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Where the RADIUS server cannot start the test is skipped, not failed.
    if (!server.Start(&error)) GTEST_SKIP() << "FreeRADIUS cannot run here: " << error;
    bin = Dir("QV_BUILD_DIR", ".") + "/bin";
    // The setup script prepares the private root with this build's programs; its output goes to
    // setup.out and is shown when it fails.
    const std::string setup = Dir("QV_SOURCE_DIR", ".") + "/tools/demo/setup-root " + root.path() + " " + bin +
                              " > " + root.path() + "/setup.out 2>&1";
    ASSERT_EQ(std::system(setup.c_str()), 0) << ReadFile(root.path() + "/setup.out");
    // Set in this process so the tools started through the shell and the spawned services inherit
    // them.
    setenv("LD_LIBRARY_PATH", (bin + "/../lib").c_str(), 1);
    setenv("TAVRIK_INPUT_DESKTOP", "Default", 1);
    setenv("TAVRIK_TRACE_LEVEL", "9", 1);
    setenv("TAVRIK_TRACE_DEST", "2", 1);
    // Points the client library at the loopback server with its shared secret.
    UseRadius({{"127.0.0.1:" + std::to_string(server.port()), "testing123"}});
  }
  int Tool(const std::string& args, std::string* output, const std::string& env = "") {
    const std::string out = root.path() + "/tool.out";
    // env is put before the program on the shell line, so its assignments apply to that program
    // only.
    int rc = std::system((env + " " + bin + "/" + args + " > " + out + " 2>&1").c_str());
    *output = ReadFile(out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string Script(const std::string& text) {
    const std::string path = root.path() + "/script";
    std::ofstream(path) << text;
    return "TAVRIK_UI=scripted TAVRIK_UI_SCRIPT=" + path + " TAVRIK_UI_RECORD=" + root.path() + "/record";
  }

  TempRoot root;
  FreeRadius server;
  std::string bin;
};

TEST_F(PassprobeRadiusTest, ConfigShowsTheServersAndWhichAnsweredLast) {
  const std::string name = "127.0.0.1:" + std::to_string(server.port());
  std::string out;
  // Before any authentication no server has answered yet, and the shared secret must never appear
  // in the output.
  ASSERT_EQ(Tool("passprobe config", &out), 0) << out;
  EXPECT_NE(out.find("Service Name:              RADIUS"), std::string::npos) << out;
  EXPECT_NE(out.find("Server 1:                  " + name + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("none yet"), std::string::npos) << out;
  EXPECT_EQ(out.find("testing123"), std::string::npos) << out;

  // The passcode is the PIN 1234 followed by the code RadiusCode gives for the current counter.
  EXPECT_EQ(Tool("passprobe direct --user demo", &out, Script("dialog 101 ok 1003=1234" + RadiusCode(NowCounter()) + "\n")),
            0)
      << out;
  ASSERT_EQ(Tool("passprobe config", &out), 0) << out;
  EXPECT_NE(out.find(name + " (answered last)"), std::string::npos) << out;
}

TEST_F(PassprobeRadiusTest, ProxyServiceLetsTheDemoUserInThroughRadius) {
  Service relay(bin + "/relaysvc", root.path() + "/relaysvc.out");
  Service workstation(bin + "/promptsvc", root.path() + "/promptsvc.out");
  ASSERT_TRUE(relay.WaitFor("Listening on port")) << relay.Output();
  ASSERT_TRUE(workstation.WaitFor("Listening on port")) << workstation.Output();
  std::string out;
  const std::string probe = "passprobe95 --user demo --domain DEMO --controller 127.0.0.1";
  // A code belongs to one time step. A failure is retried once only when the counter changed
  // between building the code and checking the result. E.g. rc 1 with an unchanged counter is
  // reported as the failure it is.
  for (int attempt = 0; attempt < 2; ++attempt) {  // once more when the time step turned meanwhile
    int64_t c = NowCounter();
    int rc = Tool(probe, &out, Script("dialog 101 ok 1002=demo 1003=1234" + RadiusCode(c) + "\n"));
    if (rc == 0 || NowCounter() == c) {
      EXPECT_EQ(rc, 0) << out << relay.Output();
      break;
    }
  }
  // The scripted back end records each message box, so the success text must appear in the record.
  EXPECT_NE(ReadFile(root.path() + "/record").find("Authentication successful."), std::string::npos);
  // Judged by the RADIUS server (the embedded store would ask the demo user for a new PIN).
  EXPECT_EQ(radius::LastAnswered(), "127.0.0.1:" + std::to_string(server.port()));
  // A wrong code is denied, the repeated prompt is cancelled, and the exit status is 1.
  EXPECT_EQ(Tool(probe, &out, Script("dialog 101 ok 1002=demo 1003=9999" + RadiusCode(NowCounter()) + "\n" +
                                     "dialog 101 cancel\n")),
            1)
      << out;
}

}  // namespace
}  // namespace kel::test
