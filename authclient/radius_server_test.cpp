// The RADIUS back end through the library's entries, against FreeRADIUS on
// loopback with its TOTP module and a challenge policy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "authclient/radius_config.h"
#include "authclient/radius_fixture.h"
#include "authclient/testsupport.h"
#include "kelclient.h"

namespace kel::test {
namespace {

// The host:port form that UseRadius writes and LastAnswered is compared with.
std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }

class RadiusServerTest : public ::testing::Test {
 protected:
  // One FreeRADIUS for the whole suite. When it cannot start, server_ stays null and SetUp skips
  // every test with the saved reason.
  static void SetUpTestSuite() {
    server_ = new FreeRadius();
    if (!server_->Start(&start_error_)) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Each test gets a fresh library state, a configuration with short timeouts that points at the
  // shared server, and a new handle.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "FreeRADIUS cannot run here: " << start_error_;
    ASSERT_EQ(KelInitialize(), 1);
    UseRadius({{Local(server_->port()), "testing123"}}, "shell-attribute 11\ntimeout 1\nretries 1\ndead-time 0\n");
    ASSERT_EQ(QV_Init(&h), ACM_OK);
  }
  // h stays 0 when SetUp stopped before QV_Init.
  void TearDown() override {
    if (h) QV_Close(h);
    KelCleanup();
  }
  // Runs `body` with the counter of the current time step, again when the
  // step changed meanwhile (a boundary crossed makes its codes stale).
  template <typename F>
  void AtOneStep(F body) {
    // At most three attempts. The counter is read before body runs; if it moved by the end, the
    // handle is reopened so the next attempt starts a fresh exchange. A fatal failure returns at
    // once.
    for (int attempt = 0; attempt < 3; ++attempt) {
      int64_t c = NowCounter();
      body(c);
      if (NowCounter() == c || HasFatalFailure()) return;
      QV_Close(h);
      ASSERT_EQ(QV_Init(&h), ACM_OK);
    }
  }

  static FreeRadius* server_;
  static std::string start_error_;
  TempRoot root;
  KEL_HANDLE h = 0;
};

FreeRadius* RadiusServerTest::server_ = nullptr;
std::string RadiusServerTest::start_error_;

TEST_F(RadiusServerTest, RightAndWrongPasscodes) {
  char shell[KEL_SHELL_SIZE] = {};
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_OK);
  EXPECT_EQ(KelGetShell(h, shell), 1);
  EXPECT_STREQ(shell, "shell-of-alice");
  EXPECT_EQ(radius::LastAnswered(), Local(server_->port()));
  // A wrong PIN is a reject, and the shell from the earlier accept is gone.
  EXPECT_EQ(QV_Check(h, ("9999" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_ACCESS_DENIED);
  EXPECT_EQ(KelGetShell(h, shell), 0);
  // An unknown user is a reject, not a server error.
  EXPECT_EQ(QV_Check(h, "1234000000", "nobody"), ACM_ACCESS_DENIED);
  // An empty passcode gives a syntax error rather than a reject.
  EXPECT_EQ(QV_Check(h, "", "alice"), ACM_SYNTAX_ERR_3);
  uint32_t now = 0;
  EXPECT_EQ(KelGetTime(h, &now), ACM_OK);
  EXPECT_NEAR(double(now), double(::time(nullptr)), 5.0);  // no server time given: the local clock
}

TEST_F(RadiusServerTest, NasIdentifierAndClientAddressReachTheServer) {
  // Attribute 25 is Class, so the shell comes from Class instead of Filter-Id; the server's policy
  // builds it from the client address and the NAS identifier.
  UseRadius({{Local(server_->port()), "testing123"}}, "shell-attribute 25\nnas-identifier door-7\n");
  ASSERT_EQ(KelSetUserClientAddress(h, 0xC0000207), ACM_OK);
  char shell[KEL_SHELL_SIZE] = {};
  AtOneStep([&](int64_t c) { ASSERT_EQ(QV_Check(h, ("1234" + RadiusCode(c)).c_str(), "alice"), ACM_OK); });
  ASSERT_EQ(KelGetShell(h, shell), 1);
  EXPECT_STREQ(shell, "from 192.0.2.7 via door-7");
}

TEST_F(RadiusServerTest, NextTokencode) {
  AtOneStep([&](int64_t c) {
    // A stale code with the right PIN asks for the next one.
    ASSERT_EQ(QV_Check(h, ("1234" + RadiusCode(c - 1)).c_str(), "nextuser"), ACM_NEXT_CODE_REQUIRED);
    // While a next tokencode is awaited, a PIN is the wrong step.
    EXPECT_EQ(QV_Pin(h, "1234"), ACM_WRONG_STATE);
    EXPECT_EQ(QV_Next(h, RadiusCode(c).c_str()), ACM_OK);
    char shell[KEL_SHELL_SIZE] = {};
    EXPECT_EQ(KelGetShell(h, shell), 1);
  });
  AtOneStep([&](int64_t c) {
    ASSERT_EQ(QV_Check(h, ("1234" + RadiusCode(c - 1)).c_str(), "nextuser"), ACM_NEXT_CODE_REQUIRED);
    EXPECT_EQ(QV_Next(h, RadiusCode(c - 1).c_str()), ACM_NEXT_CODE_REJECTED);  // the same code again
    EXPECT_EQ(QV_Next(h, RadiusCode(c).c_str()), ACM_WRONG_STATE);             // the exchange is over
    EXPECT_EQ(QV_Check(h, ("9999" + RadiusCode(c - 1)).c_str(), "nextuser"), ACM_ACCESS_DENIED);
    EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(c)).c_str(), "nextuser"), ACM_OK);  // in step again
  });
}

TEST_F(RadiusServerTest, NewPinChosenByTheUser) {
  AtOneStep([&](int64_t c) {
    // pinuser has no PIN, so the tokencode alone is the passcode.
    ASSERT_EQ(QV_Check(h, RadiusCode(c).c_str(), "pinuser"), ACM_NEW_PIN_REQUIRED);
    KEL_PIN_PARAMS p{};
    ASSERT_EQ(KelGetPinParams(h, &p), 1);
    // These values match what the server's prompt for pinuser sets out: 4 to 8 digits, chosen by
    // the user, none proposed.
    EXPECT_EQ(p.cMinPinLen, 4);
    EXPECT_EQ(p.cMaxPinLen, 8);
    EXPECT_EQ(p.bSelectable, 1);
    EXPECT_EQ(p.bAlphanumeric, 0);
    EXPECT_STREQ(p.szSystemPin, "");
    EXPECT_EQ(QV_Pin(h, "24680"), ACM_NEW_PIN_ACCEPTED);  // asked twice, answered twice
    // No PIN parameters once the exchange is over.
    EXPECT_EQ(KelGetPinParams(h, &p), 0);
  });
  AtOneStep([&](int64_t c) {
    ASSERT_EQ(QV_Check(h, RadiusCode(c).c_str(), "pinuser"), ACM_NEW_PIN_REQUIRED);
    // Two digits are below the minimum of 4.
    EXPECT_EQ(QV_Pin(h, "12"), ACM_NEW_PIN_REJECTED);
  });
  AtOneStep([&](int64_t c) {
    ASSERT_EQ(QV_Check(h, RadiusCode(c).c_str(), "pinuser"), ACM_NEW_PIN_REQUIRED);
    EXPECT_EQ(QV_Pin(h, ""), ACM_NEW_PIN_REJECTED);  // leaves new-PIN mode
    EXPECT_EQ(QV_Pin(h, "2468"), ACM_WRONG_STATE);
  });
}

TEST_F(RadiusServerTest, NewPinProposedByTheServer) {
  AtOneStep([&](int64_t c) {
    ASSERT_EQ(QV_Check(h, RadiusCode(c).c_str(), "syspinuser"), ACM_NEW_PIN_REQUIRED);
    char pin[KEL_SYSTEM_PIN_SIZE] = {};
    // The proposed PIN is read from the handle and sent back unchanged.
    ASSERT_EQ(KelGetSystemPin(h, pin), 1);
    EXPECT_STREQ(pin, kSystemPin);
    EXPECT_EQ(QV_Pin(h, pin), ACM_NEW_PIN_ACCEPTED);
  });
}

// Shared between the callback and the waits: Done counts completions under the mutex and wakes
// every waiter.
std::mutex g_mutex;
std::condition_variable g_done;
int g_calls = 0;
void Done(KEL_HANDLE) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_calls;
  g_done.notify_all();
}

TEST_F(RadiusServerTest, AsynchronousEntriesAndUserData) {
  int marker = 0;
  KEL_HANDLE a = 0;
  g_calls = 0;
  // Waits up to 20 s for the count to reach n; a false result fails the ASSERT.
  auto wait = [](int n) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_done.wait_for(lock, std::chrono::seconds(20), [&] { return g_calls >= n; });
  };
  // Initialization is asynchronous too; its callback is the first counted call.
  ASSERT_EQ(KelInit(&a, &marker, Done), ACM_REQUEST_PENDING);
  ASSERT_TRUE(wait(1));
  AtOneStep([&](int64_t c) {
    // Counts are relative to before, because AtOneStep may run this body more than once.
    int before = g_calls;
    ASSERT_EQ(KelSetUsername(a, "nextuser"), ACM_OK);
    ASSERT_EQ(KelSetPasscode(a, ("1234" + RadiusCode(c - 1)).c_str()), ACM_OK);
    ASSERT_EQ(KelCheck(a, Done), ACM_REQUEST_PENDING);
    ASSERT_TRUE(wait(before + 1));
    int status = -1;
    ASSERT_EQ(KelGetAuthenticationStatus(a, &status), 1);
    ASSERT_EQ(status, ACM_NEXT_CODE_REQUIRED);
    ASSERT_EQ(KelSetNextPasscode(a, RadiusCode(c).c_str()), ACM_OK);
    ASSERT_EQ(KelSendNextPasscode(a, Done), ACM_REQUEST_PENDING);
    ASSERT_TRUE(wait(before + 2));
    ASSERT_EQ(KelGetAuthenticationStatus(a, &status), 1);
    EXPECT_EQ(status, ACM_OK);
  });
  void* data = nullptr;
  EXPECT_EQ(KelGetUserData(a, &data), 1);
  // The user data given to KelInit comes back unchanged.
  EXPECT_EQ(data, &marker);
  int before = g_calls;
  // Close is asynchronous as well; waiting for its callback keeps marker and the counters alive
  // until it has run.
  ASSERT_EQ(KelClose(a, Done), ACM_REQUEST_PENDING);
  ASSERT_TRUE(wait(before + 1));
}

TEST_F(RadiusServerTest, ChallengeAnsweredAfterItsTimeOutIsANewCheck) {
  // A pending challenge expires after a second; the 1.1 s sleep passes that limit.
  UseRadius({{Local(server_->port()), "testing123"}}, "challenge-timeout 1\n");
  AtOneStep([&](int64_t c) {
    ASSERT_EQ(QV_Check(h, ("1234" + RadiusCode(c - 1)).c_str(), "nextuser"), ACM_NEXT_CODE_REQUIRED);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Sent without the State: the server sees a passcode without its PIN.
    EXPECT_EQ(QV_Next(h, RadiusCode(c).c_str()), ACM_NEXT_CODE_REJECTED);
    // That reject ended the exchange.
    EXPECT_EQ(QV_Next(h, RadiusCode(c).c_str()), ACM_WRONG_STATE);
  });
}

TEST_F(RadiusServerTest, FailOverToTheNextServerAndBack) {
  // A second server owned by the test and stopped by its destructor.
  FreeRadius second;
  std::string error;
  ASSERT_TRUE(second.Start(&error)) << error;
  UseRadius({{Local(server_->port()), "testing123"}, {Local(second.port()), "testing123"}},
            "timeout 1\nretries 0\ndead-time 0\n");
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_OK);
  EXPECT_EQ(radius::LastAnswered(), Local(server_->port()));

  // With the first server stopped, the check succeeds through the second.
  server_->Stop();
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_OK);
  EXPECT_EQ(radius::LastAnswered(), Local(second.port()));

  // Once the first server is back, it is preferred again as the first in configured order.
  ASSERT_TRUE(server_->Start(&error)) << error;
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_OK);
  EXPECT_EQ(radius::LastAnswered(), Local(server_->port()));

  // A challenge is answered by the server that sent it, or not at all.
  AtOneStep([&](int64_t c) {
    ASSERT_EQ(QV_Check(h, ("1234" + RadiusCode(c - 1)).c_str(), "nextuser"), ACM_NEXT_CODE_REQUIRED);
    server_->Stop();
    EXPECT_EQ(QV_Next(h, RadiusCode(c).c_str()), ACM_INVALID_SERVER);
    // Restarted inside the body, so a retried attempt and later tests still have a server.
    ASSERT_TRUE(server_->Start(&error)) << error;
  });
}

TEST_F(RadiusServerTest, NoServerReachableIsAnInvalidServer) {
  // Ports found free and closed again, so nothing answers at either.
  UseRadius({{Local(FreeUdpPort()), "testing123"}, {Local(FreeUdpPort()), "testing123"}},
            "timeout 1\nretries 1\n");
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_INVALID_SERVER);
  // The one-call entry gives the same result.
  EXPECT_EQ(KelClientCheck("alice", ("1234" + RadiusCode(NowCounter())).c_str(), nullptr), ACM_INVALID_SERVER);

  // Nor a configuration that may not be used.
  std::string path = UseRadius({{Local(server_->port()), "testing123"}});
  // A configuration file readable by others is refused.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_INVALID_SERVER);
  // A missing configuration file gives the same result.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_INVALID_SERVER);
}

TEST_F(RadiusServerTest, SettingsAreReadOnceAndAChangeIsSeenWithinASecond) {
  std::string path = UseRadius({{Local(server_->port()), "testing123"}});
  // Without this variable the default recheck interval applies; the 1.1 s sleeps are meant to pass
  // it.
  unsetenv("TAVRIK_SETTINGS_RECHECK_MS");
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_OK);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_INVALID_SERVER);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_OK);
}

TEST_F(RadiusServerTest, WrongSharedSecretIsNeverAnAccept) {
  // With the wrong secret no reply passes verification, so the check ends as a server error, never
  // as an accept or a reject.
  UseRadius({{Local(server_->port()), "not-the-secret"}}, "timeout 1\nretries 0\n");
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_INVALID_SERVER);
}

TEST_F(RadiusServerTest, ReplyWithoutMessageAuthenticatorIsRefused) {
  RadiusOptions options;
  // Replies from this server lack the Message-Authenticator and are refused whether the passcode
  // is right or wrong.
  options.message_authenticator = false;
  FreeRadius bare(options);
  std::string error;
  ASSERT_TRUE(bare.Start(&error)) << error;
  UseRadius({{Local(bare.port()), "testing123"}}, "timeout 1\nretries 0\n");
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_INVALID_SERVER);
  EXPECT_EQ(QV_Check(h, "1234000000", "alice"), ACM_INVALID_SERVER);
}

TEST_F(RadiusServerTest, EmbeddedServerStaysTheDefault) {
  // The RADIUS server keeps running but is no longer asked.
  UseEmbedded();
  // No token store in this root: the embedded server answers, not RADIUS.
  EXPECT_EQ(QV_Check(h, ("1234" + RadiusCode(NowCounter())).c_str(), "alice"), ACM_INVALID_SERVER);
  PutUser("alice", "1234");
  // A fixed clock for the embedded server's codes; the fake time is cleared at the end so it does
  // not reach later tests.
  SetTime(kTime);
  EXPECT_EQ(QV_Check(h, ("1234" + Code()).c_str(), "alice"), ACM_OK);
  unsetenv("TAVRIK_FAKE_TIME");
}

}  // namespace
}  // namespace kel::test
