// The exported entries of libauthclient.so, against a store in a private root.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "authclient/storefile.h"
#include "authclient/testsupport.h"
#include "kelclient.h"

// Passed to posix_spawn below so that the stress processes inherit this process's environment.
extern char** environ;

namespace kel::test {
namespace {

// These checks pin the size and field offsets of the PIN parameter block, so any change to its
// layout fails at compile time instead of at run time across the library boundary.
static_assert(sizeof(KEL_PIN_PARAMS) == 28);
static_assert(offsetof(KEL_PIN_PARAMS, cMaxPinLen) == 1);
static_assert(offsetof(KEL_PIN_PARAMS, bSelectable) == 2);
static_assert(offsetof(KEL_PIN_PARAMS, bAlphanumeric) == 3);
static_assert(offsetof(KEL_PIN_PARAMS, szSystemPin) == 4);

// Each test starts with the clock pinned to kTime, the library initialized and one synchronous
// handle open in h. TearDown ignores QV_Close's result, so tests that close or expire h themselves
// still tear down cleanly.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTime(kTime);
    ASSERT_EQ(KelInitialize(), 1);
    ASSERT_EQ(QV_Init(&h), ACM_OK);
    ASSERT_NE(h, 0u);
  }
  void TearDown() override {
    QV_Close(h);
    KelCleanup();
  }
  // Declared before h, so the private root is made before SetUp runs and removed only after
  // TearDown has closed the handle.
  TempRoot root;
  KEL_HANDLE h = 0;
};

// A passcode is the PIN followed by the current tokencode. Repeating the same passcode is denied
// and also clears the shell. The unknown user is not counted against this user, so the failure
// count ends at 1, from the replay alone.
TEST_F(ClientTest, PasscodeAcceptedWithShellAndServerTime) {
  PutUser("alice", "1234");
  uint32_t t = 0;
  EXPECT_EQ(KelGetTime(h, &t), ACM_OK);
  EXPECT_EQ(t, static_cast<uint32_t>(kTime));
  char shell[KEL_SHELL_SIZE] = "x";
  // The buffer is preset so that a 0 result can be told apart from a call that wrote nothing.
  EXPECT_EQ(KelGetShell(h, shell), 0);  // nobody authenticated yet
  EXPECT_EQ(QV_Check(h, ("1234" + Code()).c_str(), "alice"), ACM_OK);
  EXPECT_EQ(KelGetShell(h, shell), 1);
  EXPECT_STREQ(shell, "shell-of-alice");
  EXPECT_EQ(QV_Check(h, ("1234" + Code()).c_str(), "alice"), ACM_ACCESS_DENIED);  // replay
  EXPECT_EQ(KelGetShell(h, shell), 0);
  EXPECT_EQ(QV_Check(h, ("1234" + Code()).c_str(), "nobody"), ACM_ACCESS_DENIED);
  EXPECT_EQ(QV_Check(h, nullptr, "alice"), ACM_SYNTAX_ERR_3);
  EXPECT_EQ(QV_Check(0, "1", "alice"), ACM_INVALID_HANDLE);
  EXPECT_EQ(GetUser("alice").fails, 1);
}

// Expected answers: 1 for a stored user, matched without regard to case and even when disabled. 0
// for a user whose seed is empty or who is not stored. -1 when no store exists yet, and for an
// empty, null or over-long name.
TEST_F(ClientTest, UserHasTokenBeforeAnyPasscode) {
  EXPECT_EQ(KelUserHasToken("alice"), -1);  // no store yet
  PutUser("alice", "1234");
  PutUser("bob", "1234");
  // substr with length 0 empties the seed, leaving a user record that has no token.
  StoreSql("UPDATE users SET seed = substr(seed, 1, 0) WHERE name = 'bob'");  // added, never assigned
  PutUser("fred", "1234");
  StoreSql("UPDATE users SET disabled = 1 WHERE name = 'fred'");
  const struct {
    const char* user;
    int has;
  } cases[] = {
      {"alice", 1}, {"ALICE", 1}, {"fred", 1}, {"bob", 0}, {"nobody", 0}, {"", -1}, {nullptr, -1},
      {"a-name-longer-than-sixty-four-characters-is-no-name-the-store-keeps", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(KelUserHasToken(c.user), c.has) << (c.user ? c.user : "NULL");
  EXPECT_EQ(GetUser("alice").fails, 0);  // asking is no failed passcode
}

// A store that does not exist yet, and a record whose step was altered directly to 45, both make
// the library answer ACM_INVALID_SERVER rather than a denial.
TEST_F(ClientTest, MissingOrCorruptStoreIsAnInvalidServer) {
  EXPECT_EQ(QV_Check(h, ("1234" + Code()).c_str(), "alice"), ACM_INVALID_SERVER);
  PutUser("alice", "1234");
  StoreSql("UPDATE users SET step = 45 WHERE name = 'alice'");
  EXPECT_EQ(QV_Check(h, ("1234" + Code()).c_str(), "alice"), ACM_INVALID_SERVER);
}

// Runs once for each PIN mode from 0 to 2, moving the clock 600 seconds further each time so that
// no earlier tokencode is reused; mode 2, for instance, runs at kTime + 1200. The user has no PIN
// and must set one.
TEST_F(ClientTest, NewPinInEachSelectableMode) {
  for (int mode = 0; mode <= 2; ++mode) {
    SCOPED_TRACE(mode);
    const int64_t t = kTime + mode * 600;
    SetTime(t);
    // The PinRules values come back as the PIN parameters checked below: minimum 4, maximum 8, the
    // mode as bSelectable, and false as bAlphanumeric 0.
    PutUser("carol", "", true, PinRules{4, 8, mode, false});
    KEL_PIN_PARAMS p;
    // Before any exchange has started there are no PIN parameters to read, so the call returns 0.
    EXPECT_EQ(KelGetPinParams(h, &p), 0);
    ASSERT_EQ(QV_Check(h, Code(0, t).c_str(), "carol"), ACM_NEW_PIN_REQUIRED);
    ASSERT_EQ(KelGetPinParams(h, &p), 1);
    EXPECT_EQ(p.cMinPinLen, 4);
    EXPECT_EQ(p.cMaxPinLen, 8);
    EXPECT_EQ(p.bSelectable, mode);
    EXPECT_EQ(p.bAlphanumeric, 0);
    EXPECT_EQ(KelGetUserSelectable(h), mode);
    std::string system_pin = p.szSystemPin;
    // Only mode 2 offers no system PIN, and any system PIN offered is at most 15 characters.
    EXPECT_EQ(system_pin.empty(), mode == 2);
    EXPECT_LE(system_pin.size(), 15u);

    // A rejected PIN ends the new-PIN exchange, so a second attempt is out of state and the
    // parameters are gone.
    EXPECT_EQ(QV_Pin(h, "12"), ACM_NEW_PIN_REJECTED);  // too short: the exchange ends
    EXPECT_EQ(QV_Pin(h, "123456"), ACM_WRONG_STATE);
    EXPECT_EQ(KelGetPinParams(h, &p), 0);

    ASSERT_EQ(QV_Check(h, Code(1, t).c_str(), "carol"), ACM_NEW_PIN_REQUIRED);
    ASSERT_EQ(KelGetPinParams(h, &p), 1);
    // Mode 2 has no system PIN, so the test picks its own. Mode 1 could choose one but takes the
    // system PIN, and mode 0 must.
    std::string pin = mode == 2 ? "24680" : p.szSystemPin;
    if (mode == 0) {
      // In mode 0 a chosen PIN is rejected, which ends the exchange, so a third tokencode is
      // needed to start another.
      EXPECT_EQ(QV_Pin(h, "24680"), ACM_NEW_PIN_REJECTED);  // only the system PIN
      ASSERT_EQ(QV_Check(h, Code(2, t).c_str(), "carol"), ACM_NEW_PIN_REQUIRED);
      ASSERT_EQ(KelGetPinParams(h, &p), 1);
      pin = p.szSystemPin;
    }
    EXPECT_EQ(QV_Pin(h, pin.c_str()), ACM_NEW_PIN_ACCEPTED);

    // The tokencode of the exchange once more, with the new PIN; then never again.
    int used = mode == 0 ? 2 : 1;
    EXPECT_EQ(QV_Check(h, (pin + Code(used, t)).c_str(), "carol"), ACM_OK);
    EXPECT_EQ(QV_Check(h, (pin + Code(used, t)).c_str(), "carol"), ACM_ACCESS_DENIED);
  }
}

// An empty PIN is refused and ends the exchange, after which the minimum length reads -1, yet the
// store still marks the user as needing a new PIN.
TEST_F(ClientTest, EmptyPinLeavesNewPinMode) {
  PutUser("dave", "1234", true);
  ASSERT_EQ(QV_Check(h, ("1234" + Code()).c_str(), "dave"), ACM_NEW_PIN_REQUIRED);
  EXPECT_EQ(QV_Pin(h, ""), ACM_NEW_PIN_REJECTED);
  EXPECT_EQ(KelGetMinPinLen(h), -1);
  EXPECT_TRUE(GetUser("dave").new_pin);  // the user still has to change it
}

// Three wrong PINs, each with a valid tokencode, are enough here to demand a next tokencode on the
// next correct passcode. Asking for one before that demand is a wrong-state error.
TEST_F(ClientTest, NextTokencodeAfterFailures) {
  PutUser("erin", "1234");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QV_Check(h, ("9999" + Code()).c_str(), "erin"), ACM_ACCESS_DENIED);
  EXPECT_EQ(QV_Next(h, Code(1).c_str()), ACM_WRONG_STATE);
  ASSERT_EQ(QV_Check(h, ("1234" + Code()).c_str(), "erin"), ACM_NEXT_CODE_REQUIRED);
  // Code(2) is not the next tokencode after Code(), so it is rejected; the test then starts a
  // fresh exchange with Code(1), whose successor Code(2) is accepted.
  EXPECT_EQ(QV_Next(h, Code(2).c_str()), ACM_NEXT_CODE_REJECTED);
  ASSERT_EQ(QV_Check(h, ("1234" + Code(1)).c_str(), "erin"), ACM_NEXT_CODE_REQUIRED);
  EXPECT_EQ(QV_Next(h, Code(2).c_str()), ACM_OK);
  char shell[KEL_SHELL_SIZE];
  EXPECT_EQ(KelGetShell(h, shell), 1);
  SetTime(kTime + 90);
  // The token ran two steps ahead; the server follows it.
  EXPECT_EQ(QV_Check(h, ("1234" + Code(2, kTime + 90)).c_str(), "erin"), ACM_OK);
}

// A waiting handle saved, closed and made again under its number (as
// another process would) goes on where it stopped.
TEST_F(ClientTest, ASavedHandleGoesOnUnderItsNumber) {
  // One user waits in the new-PIN exchange (mode 1) and the other in the next-tokencode exchange,
  // so both kinds of waiting state are carried across a save.
  PutUser("carol", "", true, PinRules{4, 8, 1, false});
  PutUser("erin", "1234");
  // Saves the state into a buffer of the largest size, trims it to the length written, closes the
  // handle and restores it under the same number with a new user-data pointer. The checks confirm
  // the restored handle reports that new pointer.
  auto carry = [&] {
    std::vector<unsigned char> state(KEL_HANDLE_STATE_MAX);
    uint32_t length = 0;
    EXPECT_EQ(KelSaveHandle(h, state.data(), static_cast<uint32_t>(state.size()), &length), ACM_OK);
    state.resize(length);
    EXPECT_EQ(QV_Close(h), ACM_OK);
    EXPECT_EQ(KelRestoreHandle(h, state.data(), length, &state), ACM_OK);
    void* data = nullptr;
    EXPECT_EQ(KelGetUserData(h, &data), 1);
    EXPECT_EQ(data, &state);
  };

  ASSERT_EQ(QV_Check(h, Code().c_str(), "carol"), ACM_NEW_PIN_REQUIRED);
  KEL_PIN_PARAMS before, after;
  ASSERT_EQ(KelGetPinParams(h, &before), 1);
  carry();
  ASSERT_EQ(KelGetPinParams(h, &after), 1);
  // The PIN parameters, the system PIN included, are byte-for-byte the same after the restore.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(QV_Pin(h, before.szSystemPin), ACM_NEW_PIN_ACCEPTED);

  // Code(5), five steps ahead of the clock, demands a next tokencode. After the restore the handle
  // still reports that status and accepts Code(6).
  ASSERT_EQ(QV_Check(h, ("1234" + Code(5)).c_str(), "erin"), ACM_NEXT_CODE_REQUIRED);
  carry();
  int status = 0;
  EXPECT_EQ(KelGetAuthenticationStatus(h, &status), 1);
  EXPECT_EQ(status, ACM_NEXT_CODE_REQUIRED);
  EXPECT_EQ(QV_Next(h, Code(6).c_str()), ACM_OK);
  char shell[KEL_SHELL_SIZE];
  EXPECT_EQ(KelGetShell(h, shell), 1);
  EXPECT_STREQ(shell, "shell-of-erin");
}

TEST_F(ClientTest, SavingAndRestoringRefuseWhatTheyCannotTake) {
  PutUser("erin", "1234");
  ASSERT_EQ(QV_Check(h, ("1234" + Code(5)).c_str(), "erin"), ACM_NEXT_CODE_REQUIRED);
  unsigned char state[KEL_HANDLE_STATE_MAX];
  uint32_t length = 0, needed = 0;
  EXPECT_EQ(KelSaveHandle(h, state, sizeof state, nullptr), ACM_SYNTAX_ERR_3);
  EXPECT_EQ(KelSaveHandle(h, state, 4, &needed), ACM_SYNTAX_ERR_3);
  ASSERT_EQ(KelSaveHandle(h, state, sizeof state, &length), ACM_OK);
  EXPECT_EQ(needed, length);
  EXPECT_EQ(KelSaveHandle(h ^ 1, state, sizeof state, &length), ACM_INVALID_HANDLE);

  const KEL_HANDLE free_number = (h ^ 0x10) & 0x7fffffffu;
  ASSERT_EQ(KelGetUserData(free_number, nullptr), 0);
  EXPECT_EQ(KelRestoreHandle(h, state, length, nullptr), ACM_INVALID_HANDLE);  // live here already
  EXPECT_EQ(KelRestoreHandle(0, state, length, nullptr), ACM_SYNTAX_ERR_3);
  // A number with the top bit set is refused as a syntax error, not as an unknown handle.
  EXPECT_EQ(KelRestoreHandle(0x80000000u | h, state, length, nullptr), ACM_SYNTAX_ERR_3);
  EXPECT_EQ(KelRestoreHandle(free_number, nullptr, length, nullptr), ACM_SYNTAX_ERR_3);
  // Every shorter length is refused, from 0 up to one byte short, as is one byte too many on the
  // next line.
  for (uint32_t cut = 0; cut < length; ++cut) EXPECT_EQ(KelRestoreHandle(free_number, state, cut, nullptr), ACM_SYNTAX_ERR_3) << cut;
  EXPECT_EQ(KelRestoreHandle(free_number, state, length + 1, nullptr), ACM_SYNTAX_ERR_3);  // a byte too many
  unsigned char other_version[KEL_HANDLE_STATE_MAX];
  std::memcpy(other_version, state, length);
  // Changing byte 3, which the test treats as the format version, makes otherwise valid state
  // unacceptable.
  other_version[3] = 2;
  EXPECT_EQ(KelRestoreHandle(free_number, other_version, length, nullptr), ACM_SYNTAX_ERR_3);
  EXPECT_EQ(KelGetUserData(free_number, nullptr), 0);  // nothing was made
  EXPECT_EQ(KelRestoreHandle(free_number, state, length, nullptr), ACM_OK);
  EXPECT_EQ(QV_Close(free_number), ACM_OK);
}

TEST_F(ClientTest, DisabledTokenDeniesUntilReset) {
  // With disable_after 2, two failures disable the token. One uses a tokencode 40 steps back,
  // outside both windows, and the other a wrong tokencode. After that even a correct passcode is
  // denied.
  PutSettings(StoreSettings{.next_after = 5, .disable_after = 2, .window = 1, .far_window = 10});
  PutUser("fred", "1234");
  EXPECT_EQ(QV_Check(h, ("1234" + Code(-40)).c_str(), "fred"), ACM_ACCESS_DENIED);
  EXPECT_EQ(QV_Check(h, "1234000000", "fred"), ACM_ACCESS_DENIED);
  EXPECT_TRUE(GetUser("fred").disabled);
  EXPECT_EQ(QV_Check(h, ("1234" + Code()).c_str(), "fred"), ACM_ACCESS_DENIED);
}

// Records what a callback saw.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<KEL_HANDLE> handles;
  std::vector<int> statuses, live;
  std::vector<std::thread::id> threads;
  // Waits up to 30 seconds for at least n records. It returns false on timeout, so a missing
  // callback fails the assertion instead of hanging the test.
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return handles.size() >= n; });
  }
};
// Callbacks receive only a handle, so they find the recorder through this global; each test points
// it at its own Seen before any callback can run.
Seen* g_seen = nullptr;

// Queries the handle before taking the lock. It records live as 1 only when the handle still
// exists and its user data is the current recorder, so a stale or foreign handle shows as 0.
void Record(KEL_HANDLE handle) {
  int status = -1;
  void* data = nullptr;
  int live = KelGetUserData(handle, &data);
  KelGetAuthenticationStatus(handle, &status);
  std::lock_guard<std::mutex> lock(g_seen->m);
  g_seen->handles.push_back(handle);
  g_seen->statuses.push_back(status);
  g_seen->live.push_back(live && data == g_seen);
  g_seen->threads.push_back(std::this_thread::get_id());
  g_seen->cv.notify_all();
}

// User data starts as null, is set to the recorder, and reaches the timeout routine. The routine
// runs on a library thread while the handle is still live. Afterwards the handle disappears, which
// is polled for up to 1000 × 5 ms, and then closing it fails.
TEST_F(ClientTest, UserDataAndExpiryOnTheLibraryThread) {
  Seen seen;
  g_seen = &seen;
  void* data = nullptr;
  EXPECT_EQ(KelGetUserData(h, &data), 1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(KelSetUserData(h, &seen), ACM_OK);
  EXPECT_EQ(KelGetUserData(h, &data), 1);
  EXPECT_EQ(data, &seen);
  EXPECT_EQ(KelSetTimeout(h, 1, Record), ACM_OK);
  ASSERT_TRUE(seen.Wait(1));
  EXPECT_EQ(seen.handles[0], h);
  EXPECT_EQ(seen.live[0], 1);  // still live while the routine runs
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  for (int i = 0; i < 1000 && KelGetUserData(h, &data); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(KelGetUserData(h, &data), 0);
  EXPECT_EQ(QV_Close(h), ACM_INVALID_HANDLE);
  EXPECT_EQ(KelSetUserData(0, &seen), ACM_INVALID_HANDLE);
}

// Shutdown with a routine reports only the timed handle, synchronously before returning, so no
// wait is needed. It replaces the handle's own timeout routine, which must never run. Both the
// timed and the untimed handle are gone afterwards.
TEST_F(ClientTest, ShutdownExpiresTimedHandles) {
  Seen seen;
  g_seen = &seen;
  KEL_HANDLE untimed = 0;
  ASSERT_EQ(QV_Init(&untimed), ACM_OK);
  KelSetUserData(h, &seen);
  EXPECT_EQ(KelSetTimeout(h, 300, [](KEL_HANDLE) { ADD_FAILURE() << "own routine called"; }), ACM_OK);
  EXPECT_EQ(KelShutdown(Record), ACM_OK);
  ASSERT_EQ(seen.handles.size(), 1u);
  EXPECT_EQ(seen.handles[0], h);
  EXPECT_EQ(seen.live[0], 1);
  EXPECT_EQ(KelGetUserData(h, nullptr), 0);
  EXPECT_EQ(KelGetUserData(untimed, nullptr), 0);
}

// Each asynchronous call returns ACM_REQUEST_PENDING, and its result arrives as the next record,
// so record i holds the status of the i-th completed request.
TEST_F(ClientTest, AsynchronousRequestsCompleteThroughTheCallback) {
  PutUser("gina", "", true, PinRules{4, 6, 2, false});
  Seen seen;
  g_seen = &seen;
  KEL_HANDLE a = 0;
  ASSERT_EQ(KelInit(&a, &seen, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(1));
  EXPECT_EQ(seen.handles[0], a);
  EXPECT_EQ(seen.statuses[0], ACM_OK);
  EXPECT_EQ(seen.live[0], 1);
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());

  EXPECT_EQ(KelSetUsername(a, "gina"), ACM_OK);
  EXPECT_EQ(KelSetPasscode(a, Code().c_str()), ACM_OK);
  ASSERT_EQ(KelCheck(a, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(2));
  EXPECT_EQ(seen.statuses[1], ACM_NEW_PIN_REQUIRED);

  // The PIN set here survives the cancel that follows. The cancel ends the exchange with a denial,
  // and KelSendPin later sends this same PIN in the new exchange.
  EXPECT_EQ(KelSetPin(a, "1357"), ACM_OK);
  ASSERT_EQ(KelCancelPin(a, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(3));
  EXPECT_EQ(seen.statuses[2], ACM_ACCESS_DENIED);

  EXPECT_EQ(KelSetPasscode(a, Code(1).c_str()), ACM_OK);
  ASSERT_EQ(KelCheck(a, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(4));
  ASSERT_EQ(seen.statuses[3], ACM_NEW_PIN_REQUIRED);
  ASSERT_EQ(KelSendPin(a, Record), ACM_REQUEST_PENDING);  // the PIN set before
  ASSERT_TRUE(seen.Wait(5));
  EXPECT_EQ(seen.statuses[4], ACM_NEW_PIN_ACCEPTED);

  EXPECT_EQ(KelSetPasscode(a, ("1357" + Code(2)).c_str()), ACM_OK);
  ASSERT_EQ(KelCheck(a, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(6));
  EXPECT_EQ(seen.statuses[5], ACM_OK);

  ASSERT_EQ(KelClose(a, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(7));
  EXPECT_EQ(seen.statuses[6], ACM_OK);
  EXPECT_EQ(seen.live[6], 1);
  for (int i = 0; i < 1000 && KelGetUserData(a, nullptr); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(KelGetUserData(a, nullptr), 0);
  EXPECT_EQ(KelCheck(a, Record), ACM_INVALID_HANDLE);
}

TEST_F(ClientTest, AsynchronousNextTokencode) {
  PutUser("hal", "1234");
  // With next_after 1, the single wrong passcode below is enough for the correct one to demand a
  // next tokencode.
  PutSettings(StoreSettings{.next_after = 1, .disable_after = 10, .window = 1, .far_window = 10});
  Seen seen;
  g_seen = &seen;
  KEL_HANDLE a = 0;
  ASSERT_EQ(KelInit(&a, &seen, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(1));
  KelSetUsername(a, "hal");
  KelSetPasscode(a, "12340000000");
  ASSERT_EQ(KelCheck(a, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(2));
  EXPECT_EQ(seen.statuses[1], ACM_ACCESS_DENIED);
  KelSetPasscode(a, ("1234" + Code()).c_str());
  ASSERT_EQ(KelCheck(a, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(3));
  EXPECT_EQ(seen.statuses[2], ACM_NEXT_CODE_REQUIRED);
  KelSetNextPasscode(a, Code(1).c_str());
  ASSERT_EQ(KelSendNextPasscode(a, Record), ACM_REQUEST_PENDING);
  ASSERT_TRUE(seen.Wait(4));
  EXPECT_EQ(seen.statuses[3], ACM_OK);
  QV_Close(a);
}

// Wrong passcodes from two processes at once, on one user and on a user
// each from an address each: every failure of both was counted (no update
// lost, each answered after its commit was flushed, by whichever process).
TEST_F(ClientTest, TwoProcessesKeepTheStoreConsistent) {
  // next_after and disable_after are set to 1000, so 25 or 50 failures neither demand a next
  // tokencode nor disable anyone. The correct check at the end of each case must therefore still
  // succeed.
  SetClientDword("RegulationUserMaximum", 0);
  SetClientDword("RegulationAddressMaximum", 0);
  PutSettings(StoreSettings{.next_after = 1000, .disable_after = 1000, .window = 1, .far_window = 10});
  const char* build = std::getenv("QV_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string prog = std::string(build) + "/bin/authclient_stress";
  const int kChecks = 25;
  struct Case {
    std::vector<std::string> users, addresses;
  } cases[] = {{{"shared", "shared"}, {"", ""}}, {{"left", "right"}, {"10.0.0.1", "10.0.0.2"}}};
  for (const auto& c : cases) {
    PutUser(c.users[0], "1234");
    if (c.users[1] != c.users[0]) PutUser(c.users[1], "1234");
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
      std::string n = std::to_string(kChecks), user = c.users[i], address = c.addresses[i];
      // An empty address puts nullptr in the fourth slot, which ends argv early, so the stress
      // program gets no address argument.
      char* argv[] = {prog.data(), user.data(), n.data(), address.empty() ? nullptr : address.data(), nullptr};
      pid_t pid;
      ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
      pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    const int per_user = kChecks * (c.users[0] == c.users[1] ? 2 : 1);
    std::vector<RegulationRow> rows;
    ASSERT_EQ(RegulationList(StoreDir(), kTime, &rows, nullptr), StoreResult::kOk);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(GetUser(c.users[i]).fails, per_user) << c.users[i];
      if (c.addresses[i].empty()) continue;
      int counted = -1;
      for (const auto& r : rows)
        if (r.user == c.users[i] && r.address == c.addresses[i]) counted = r.count;
      EXPECT_EQ(counted, kChecks) << c.users[i];
    }
    EXPECT_EQ(QV_Check(h, ("1234" + Code()).c_str(), c.users[0].c_str()), ACM_OK);
  }
}

// Covers the one-call check and the start/continue/close conversation; the conversation uses
// Code(1) because Code() was consumed by the first check.
TEST_F(ClientTest, OneCallCheckAndConversation) {
  PutUser("ivan", "1234");
  char shell[KEL_SHELL_SIZE];
  EXPECT_EQ(KelClientCheck("ivan", ("1234" + Code()).c_str(), shell), ACM_OK);
  EXPECT_STREQ(shell, "shell-of-ivan");
  KEL_HANDLE c = 0;
  ASSERT_EQ(KelStartAuth(&c, "ivan"), ACM_OK);
  EXPECT_EQ(KelContinueAuth(c, ("1234" + Code(1)).c_str()), ACM_OK);
  EXPECT_EQ(KelCloseAuth(c), ACM_OK);
}

}  // namespace
}  // namespace kel::test
