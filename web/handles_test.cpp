/*
 * Exercises the web log-in handle functions against the authentication client library loaded at
 * run time, with a test clock and a test user store. SetUp binds the library, installs its
 * interface with LantraSetClient and stores user alice with PIN 1234. TearDown shuts the library
 * down through LantraKelExpireCallback, so the entries of handles still open are freed the same
 * way as on a time-out. Liveness and try counts are read straight from the library's user data,
 * not through the functions under test.
 */
#include "web/handles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "authclient/testsupport.h"
#include "web/client.h"
#include "web/timebase.h"

namespace lantra {
namespace {

using kel::test::Code;

// By path: a sanitizer's dlopen does not search the test's run path.
std::string ClientLibrary(const char* name = "libauthclient.so") {
  // With QV_BUILD_DIR unset, the library is looked for under the working directory, as
  // ./lib/libauthclient.so.
  const char* build = std::getenv("QV_BUILD_DIR");
  return std::string(build ? build : ".") + "/lib/" + name;
}
using kel::test::PutUser;

class HandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::test::SetTime(kel::test::kTime);
    ASSERT_EQ(kel::BindClient(ClientLibrary().c_str(), &binding_), QV_OK);
    ASSERT_EQ(binding_.api.KelInitialize(), 1);
    LantraSetClient(&binding_.api);
    // time_delta is shared by all tests; zero here lets a test see whether opening a handle set
    // it.
    time_delta = 0;
    PutUser("alice", "1234");
  }
  void TearDown() override {
    binding_.api.KelShutdown(LantraKelExpireCallback);
    LantraSetClient(nullptr);
    kel::UnbindClient(&binding_);
    time_delta = 0;
  }
  bool Live(KEL_HANDLE h) {
    void* data = nullptr;
    // Live only when the library knows the handle and the handle still carries an entry.
    return binding_.api.KelGetUserData(h, &data) == 1 && data;
  }
  int Tries(KEL_HANDLE h) {
    void* data = nullptr;
    binding_.api.KelGetUserData(h, &data);
    // -1 tells a handle with no entry apart from one with zero tries.
    return data ? static_cast<LANTRA_AUTH*>(data)->tries : -1;
  }

  kel::test::TempRoot root_;
  kel::ClientBinding binding_;
  char shell_[KEL_SHELL_SIZE] = {};
};

TEST_F(HandlesTest, PasscodeAcceptedClosesTheHandleAndFixesTheTimeBase) {
  KEL_HANDLE h = 0;
  ASSERT_EQ(LantraKelInit(&h), ACM_OK);
  ASSERT_NE(h, 0u);
  EXPECT_NE(time_delta.load(), 0);
  EXPECT_EQ(time_delta.load(), static_cast<int32_t>(kel::test::kTime - LocalTime() - 100000));
  EXPECT_EQ(LantraKelCheck(&h, ("1234" + Code()).c_str(), "alice", shell_), ACM_OK);
  // An accepted passcode ends the log-in: the handle is closed and the caller's number zeroed.
  EXPECT_EQ(h, 0u);
}

// Guesses from one browser address ban that user there, not elsewhere.
TEST_F(HandlesTest, GuessesAreCountedByTheBrowsersAddress) {
  kel::test::PutSettings(kel::StoreSettings{.next_after = 100, .disable_after = 100, .window = 1, .far_window = 10});
  KEL_HANDLE h = 0;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(LantraKelCheck(&h, "99990000", "alice", shell_, "198.51.100.9"), ACM_ACCESS_DENIED);
  EXPECT_EQ(LantraKelCheck(&h, ("1234" + Code()).c_str(), "alice", shell_, "198.51.100.9"), ACM_ACCESS_DENIED);
  // The same correct passcode from another address is accepted, so the refusal above holds only at
  // the first address.
  EXPECT_EQ(LantraKelCheck(&h, ("1234" + Code()).c_str(), "alice", shell_, "198.51.100.10"), ACM_OK);
}

TEST_F(HandlesTest, ThreeWrongPasscodesCloseAndAClosedHandleReopens) {
  KEL_HANDLE h = 4242;  // not live
  EXPECT_EQ(LantraKelCheck(&h, "99990000", "alice", shell_), ACM_ACCESS_DENIED);
  // A number the library does not know makes the check open a fresh handle and count the failure
  // on it.
  ASSERT_NE(h, 4242u);
  KEL_HANDLE first = h;
  EXPECT_EQ(Tries(h), 1);
  EXPECT_EQ(LantraKelCheck(&h, "99990000", "alice", shell_), ACM_ACCESS_DENIED);
  EXPECT_EQ(h, first);
  EXPECT_EQ(LantraKelCheck(&h, "99990000", "alice", shell_), ACM_ACCESS_DENIED);
  // The third failure reaches kMaxTries: the handle is closed and its number zeroed.
  EXPECT_EQ(h, 0u);
  EXPECT_FALSE(Live(first));
  PutUser("alice", "1234");  // clears the failure count
  EXPECT_EQ(LantraKelCheck(&h, "99990000", "alice", shell_), ACM_ACCESS_DENIED);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(Tries(h), 1);
}

TEST_F(HandlesTest, StepsInTheWrongModeGive101) {
  // Three failures put the token in next-tokencode mode.
  KEL_HANDLE h = 0;
  for (int i = 0; i < 3; ++i) LantraKelCheck(&h, "99990000", "alice", shell_);
  ASSERT_EQ(LantraKelCheck(&h, ("1234" + Code()).c_str(), "alice", shell_), ACM_NEXT_CODE_REQUIRED);
  KEL_HANDLE waiting = h;
  // A PIN step on a handle that waits for the next tokencode is refused with kHandleNotLive, and
  // the handle is closed.
  EXPECT_EQ(LantraKelPin(&h, "5678", "alice"), kHandleNotLive);
  EXPECT_EQ(h, 0u);
  EXPECT_FALSE(Live(waiting));

  ASSERT_EQ(LantraKelCheck(&h, ("1234" + Code(1)).c_str(), "alice", shell_), ACM_NEXT_CODE_REQUIRED);
  EXPECT_EQ(LantraKelNext(&h, Code(3).c_str(), "alice", shell_), ACM_NEXT_CODE_REJECTED);
  EXPECT_NE(h, 0u);
  // After one rejected next tokencode the handle stays open; repeating the step closes it and
  // answers kHandleNotLive.
  EXPECT_EQ(LantraKelNext(&h, Code(3).c_str(), "alice", shell_), kHandleNotLive);
  EXPECT_EQ(h, 0u);
  KEL_HANDLE none = 0;
  // A zero number gives kHandleNotLive from the next-tokencode step.
  EXPECT_EQ(LantraKelNext(&none, Code(3).c_str(), "alice", shell_), kHandleNotLive);
}

TEST_F(HandlesTest, NextTokencodeAndNewPinSucceed) {
  KEL_HANDLE h = 0;
  for (int i = 0; i < 3; ++i) LantraKelCheck(&h, "99990000", "alice", shell_);
  ASSERT_EQ(LantraKelCheck(&h, ("1234" + Code()).c_str(), "alice", shell_), ACM_NEXT_CODE_REQUIRED);
  // The tokencode after the current one completes the log-in and closes the handle.
  EXPECT_EQ(LantraKelNext(&h, Code(1).c_str(), "alice", shell_), ACM_OK);
  EXPECT_EQ(h, 0u);

  PutUser("bob", "", true, kel::PinRules{4, 8, 2, false});
  ASSERT_EQ(LantraKelCheck(&h, Code().c_str(), "bob", shell_), ACM_NEW_PIN_REQUIRED);
  // A rejected new PIN keeps the handle open for another try.
  EXPECT_EQ(LantraKelPin(&h, "12", "bob"), ACM_NEW_PIN_REJECTED);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(LantraKelPin(&h, "4321", "bob"), kHandleNotLive);  // no longer in new-PIN mode
}

TEST_F(HandlesTest, HandlesAreBoundToTheClientAddress) {
  KEL_HANDLE h = 0;
  ASSERT_EQ(LantraKelInit(&h, "192.0.2.1"), ACM_OK);
  KEL_HANDLE mine = h;
  EXPECT_EQ(LantraKelCheck(&h, "99990000", "alice", shell_, "192.0.2.2"), ACM_ACCESS_DENIED);
  EXPECT_NE(h, mine);  // another browser's number opened a fresh handle
  // The failure was counted on the fresh handle; the first handle's entry still shows no tries.
  EXPECT_EQ(Tries(mine), 0);
  // Even the handle's own number is not live when used from another address.
  EXPECT_EQ(LantraKelPin(&mine, "1234", "alice", "192.0.2.2"), kHandleNotLive);
}

TEST_F(HandlesTest, ExpiryFreesTheEntry) {
  KEL_HANDLE h = 0;
  ASSERT_EQ(LantraKelInit(&h), ACM_OK);
  // Called directly, as the library would call it on a time-out, for a handle no request holds:
  // the entry is freed at once.
  LantraKelExpireCallback(h);
  EXPECT_FALSE(Live(h));
  EXPECT_EQ(LantraKelPin(&h, "1234", "alice"), kHandleNotLive);
  LantraKelExpireCallback(12345);  // not a handle: traced only
  // Expiry while a request holds the entry leaves it to the request.
  ASSERT_EQ(LantraKelInit(&h), ACM_OK);
  // Takes the entry as a request would, which marks it in use.
  LANTRA_AUTH* e = GetLantraAuth(&h);
  ASSERT_NE(e, nullptr);
  LantraKelExpireCallback(h);
  EXPECT_TRUE(e->expired);
  // The release sees the expired mark and frees the handle.
  ReleaseLantraAuth(e);
  EXPECT_FALSE(Live(h));
}

TEST_F(HandlesTest, NoHandleGives402AndLeavesTheTimeBase) {
  kel::ClientApi failing = binding_.api;
  // From here on, every handle opening through this client fails.
  failing.QV_Init = [](KEL_HANDLE*) { return ACM_NO_RESOURCES; };
  LantraSetClient(&failing);
  KEL_HANDLE h = 99;
  EXPECT_EQ(LantraKelInit(&h), kNoHandle);
  // The failed opening still zeroes the caller's number.
  EXPECT_EQ(h, 0u);
  // A check that cannot open a handle answers kNoHandle as well.
  EXPECT_EQ(LantraKelCheck(&h, "1", "alice", shell_), kNoHandle);
  // No handle was opened, so the time base stays unset.
  EXPECT_EQ(time_delta.load(), 0);
  LantraSetClient(&binding_.api);
  EXPECT_EQ(LantraKelInit(&h), ACM_OK);
  EXPECT_NE(time_delta.load(), 0);
}

}  // namespace
}  // namespace lantra
