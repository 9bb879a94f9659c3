/*
 * Tests the subauth RunCommand with a fake Runtime whose callbacks record their arguments and
 * return configured statuses through the global g_calls. SetUp resets g_calls and KelClientPort
 * before each test, because the command changes the port and the callbacks write to the globals.
 * The tests check that usage errors exit with 2 without starting the runtime, that --help prints
 * man-page sections, that a challenge reports the names the workstation answered along with the
 * status, and that --test mode and a failed start behave as expected.
 */
#include "tools/subauthtest/subauth_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "runtime/auth/settings.h"

namespace qv::subauth {
namespace {

// A runtime that records what the command asked of it.
struct Calls {
  // These counters show how many times the command started and stopped the runtime.
  int starts = 0, stops = 0;
  std::string user, domain, workstation;
  bool tested = false;
  // startStatus is returned by start, and result is returned by both authenticate and test.
  QVSTATUS startStatus = QV_OK;
  QVSTATUS result = QV_OK;
} g_calls;

Runtime Recording() {
  Runtime r;
  r.start = [] {
    ++g_calls.starts;
    return g_calls.startStatus;
  };
  r.stop = [] { ++g_calls.stops; };
  r.authenticate = [](char* user, char* domain, const char* ws) {
    g_calls.user = user;
    g_calls.domain = domain;
    g_calls.workstation = ws;
    // The user buffer is overwritten so the test can check that the command prints the name as
    // answered, not as typed.
    std::strcpy(user, "ALICE");  // the workstation's answer replaces the names
    return g_calls.result;
  };
  r.test = [](const char* ws) {
    g_calls.tested = true;
    g_calls.workstation = ws;
    return g_calls.result;
  };
  return r;
}

int Invoke(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
  std::ostringstream o, e;
  int rc = RunCommand(args, Recording(), o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return rc;
}

class SubauthCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = Calls{};
    // Reset here because a --port argument changes this global for every later test.
    KelClientPort = QV_DEFAULT_CLIENT_PORT;
  }
};

TEST_F(SubauthCommandTest, UsageErrorsStartNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"wks7"},
      {"--test"},
      {"--test", "wks7", "alice"},
      {"wks7", "alice", "CORP", "extra"},
      {"--port", "0", "wks7", "alice"},
      {"--port", "70000", "wks7", "alice"},
      {"--port"},
      {"--bogus", "wks7", "alice"},
      {"wks7", std::string(32, 'u')},
  };
  for (const auto& args : cases) {
    std::string err;
    EXPECT_EQ(Invoke(args, nullptr, &err), 2) << testing::PrintToString(args);
    EXPECT_FALSE(err.empty());
  }
  // Across all the usage cases, the runtime was never started.
  EXPECT_EQ(g_calls.starts, 0);
}

TEST_F(SubauthCommandTest, HelpIsAManPage) {
  std::string out;
  EXPECT_EQ(Invoke({"--help"}, &out), 0);
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"}) {
    EXPECT_NE(out.find(section), std::string::npos) << section;
  }
}

TEST_F(SubauthCommandTest, ChallengeReportsTheAnsweredNamesAndTheResult) {
  std::string out;
  EXPECT_EQ(Invoke({"--port", "4000", "wks7", "alice", "CORP"}, &out), 0);
  EXPECT_EQ(g_calls.user, "alice");
  EXPECT_EQ(g_calls.domain, "CORP");
  EXPECT_EQ(g_calls.workstation, "wks7");
  EXPECT_EQ(KelClientPort, 4000u);
  EXPECT_NE(out.find("user: ALICE\n"), std::string::npos);
  EXPECT_NE(out.find("result: 0x00000000 The operation completed successfully"), std::string::npos)
      << out;
  // The runtime is stopped exactly once after a completed challenge.
  EXPECT_EQ(g_calls.stops, 1);

  g_calls.result = QVS_AM_ACCESS_DENIED;
  EXPECT_EQ(Invoke({"wks7", "alice"}, &out), 1);
  EXPECT_NE(out.find("result: 0xC0002716"), std::string::npos);
  // Leaving out the domain passes an empty string to authenticate.
  EXPECT_EQ(g_calls.domain, "");
}

TEST_F(SubauthCommandTest, TestModeAndStartFailure) {
  EXPECT_EQ(Invoke({"--test", "wks7"}), 0);
  EXPECT_TRUE(g_calls.tested);

  g_calls = Calls{};
  g_calls.startStatus = QVS_AM_AUTHCLIENT_FAILED;
  std::string err;
  EXPECT_EQ(Invoke({"wks7", "alice"}, nullptr, &err), 1);
  EXPECT_NE(err.find("0xC0002713"), std::string::npos);
  // An empty user shows that authenticate was never called after the start failed.
  EXPECT_EQ(g_calls.user, "");
}

}  // namespace
}  // namespace qv::subauth
