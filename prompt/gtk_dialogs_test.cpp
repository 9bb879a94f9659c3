// The prompt dialogs drawn by the GTK back end on a private X server, driven
// with xdotool like a user would; each leaves a screenshot in
// build/<preset>/screenshots/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/gtk/testing/x_session.h"
#include "platform/ui/ui.h"
#include "prompt/dialogs.h"
#include "prompt/token_list.h"
#include "promptui.h"

namespace qv::prompt {
namespace {

using qv::ui::testing::XSession;

constexpr char kPasscodeCaption[] = "Vexa Quillon Authentication";

class GtkDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!x_.Start(why)) GTEST_SKIP() << why;
    setenv("TAVRIK_UI", "gtk", 1);
    // A dialog that the test fails to drive ends by itself.
    setenv("TAVRIK_UI_TIMEOUT", "60", 1);
    ASSERT_STREQ(qv::ui::CurrentBackend().Name(), "gtk");
  }
  void TearDown() override {
    unsetenv("TAVRIK_UI");
    unsetenv("TAVRIK_UI_TIMEOUT");
  }

  // The newest window titled `title` (of `count`), focused; fails the test
  // when none appears.
  std::string Window(const std::string& title, int count = 1) {
    std::string id = x_.WaitForWindow(title, count);
    EXPECT_FALSE(id.empty()) << "no window \"" << title << "\"";
    if (!id.empty()) x_.Focus(id);
    return id;
  }

  void Shot(const std::string& name) { EXPECT_FALSE(x_.Screenshot(name).empty()) << name; }

  static PROMPT_DATA Block(uint8_t flags) {
    PROMPT_DATA b;
    std::memset(&b, 0, sizeof b);
    b.wVersion = 1;
    b.bFlags = flags;
    b.iSoftToken = -1;
    std::strcpy(b.szUsername, "alice");
    return b;
  }

  XSession& x_ = XSession::Shared();
};

std::vector<uint8_t> TokenList(const std::vector<std::vector<const char*>>& entries) {
  std::vector<uint8_t> bytes(entries.size() * kTokenEntrySize, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* entry = bytes.data() + i * kTokenEntrySize;
    const size_t offsets[] = {4, 28, 52, 76};
    for (size_t k = 0; k < 4; ++k) std::strcpy(reinterpret_cast<char*>(entry + offsets[k]), entries[i][k]);
  }
  return bytes;
}

TEST_F(GtkDialogs, PasscodeOpensOnTheSoftTokenWithTheDefaultToken) {
  PROMPT_DATA b = Block(PROMPT_FLAG_TOPMOST | PROMPT_FLAG_TIMEOUTS);
  b.dwTokenType = PROMPT_TOKEN_CARD_AND_SOFT;
  b.dwTokenCount = 2;
  b.dwDefaultToken = 1;
  std::vector<uint8_t> list =
      TokenList({{"first", "000111", "sel-1", ""}, {"second", "000222", "sel-2", ""}});
  b.cbTokenList = static_cast<uint32_t>(list.size());
  StoreTokenList(b, std::move(list));

  auto result = std::async(std::launch::async, [&b] { return qvAuthDlg(&b); });
  ASSERT_FALSE(Window(kPasscodeCaption).empty());
  Shot("101_passcode_soft_token");
  x_.Type("4711");
  x_.Keys("Return");
  EXPECT_EQ(result.get(), PROMPT_RESULT_OK);
  EXPECT_EQ(b.dwTokenType, static_cast<uint32_t>(PROMPT_TOKEN_SOFT));
  EXPECT_EQ(b.iSoftToken, 1);
  EXPECT_STREQ(b.szNewPin, "4711");
  EXPECT_STREQ(b.szPasscode, "");
  FreeTokenList(b);
}

TEST_F(GtkDialogs, PasscodeForACardWithAnEditableName) {
  PROMPT_DATA b = Block(PROMPT_FLAG_EDIT_USERNAME | PROMPT_FLAG_TIMEOUTS);
  b.szUsername[0] = '\0';
  auto result = std::async(std::launch::async, [&b] { return qvAuthDlg(&b); });
  ASSERT_FALSE(Window(kPasscodeCaption).empty());
  // The focus starts on the empty name; Tab goes on to the code.
  x_.Type("bob");
  x_.Keys("Tab");
  x_.Type("12345678");
  Shot("101_passcode_card");
  x_.Keys("Return");
  EXPECT_EQ(result.get(), PROMPT_RESULT_OK);
  EXPECT_STREQ(b.szUsername, "bob");
  EXPECT_STREQ(b.szPasscode, "12345678");
  EXPECT_EQ(b.dwTokenType, static_cast<uint32_t>(PROMPT_TOKEN_CARD));
}

TEST_F(GtkDialogs, TimeOutWithAMessageBoxOpenClosesBoth) {
  // The dialog's timer (6 s) runs on under the box, which it closes: the
  // box's own time-out would come 3 s later. The margins are wide.
  setenv("TAVRIK_UI_TIMEOUT", "6", 1);
  PROMPT_DATA b = Block(PROMPT_FLAG_TOPMOST | PROMPT_FLAG_TIMEOUTS);
  auto result = std::async(std::launch::async, [&b] { return qvAuthDlg(&b); });
  ASSERT_FALSE(Window(kPasscodeCaption).empty());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  x_.Keys("Return");  // OK with no code: "Enter a code in the field."
  // The box has the dialog's caption too: two windows of that title.
  EXPECT_FALSE(x_.WaitForWindow(kPasscodeCaption, 2).empty()) << "no message box over the dialog";
  Shot("101_passcode_message_box");
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(5500)), std::future_status::ready)
      << "the box outlived the dialog's time-out";
  EXPECT_EQ(result.get(), PROMPT_RESULT_TIMEOUT);
  EXPECT_TRUE(x_.WaitForNoWindow(kPasscodeCaption));
}

PROMPT_DATA PinBlock(uint8_t flags, int selectable) {
  PROMPT_DATA b;
  std::memset(&b, 0, sizeof b);
  b.wVersion = 1;
  b.bFlags = flags;
  b.bMinPinLen = 4;
  b.bMaxPinLen = 8;
  b.bPinSelectable = static_cast<uint8_t>(selectable);
  std::strcpy(b.szSystemPin, "887766");
  return b;
}

TEST_F(GtkDialogs, ServerPinNoStaysYesTakesIt) {
  PROMPT_DATA b = PinBlock(PROMPT_FLAG_TOPMOST | PROMPT_FLAG_TIMEOUTS, 1);
  auto result = std::async(std::launch::async, [&b] { return qvPinDlg(&b); });
  ASSERT_FALSE(Window("New PIN").empty());
  Shot("102_new_pin_server_choice");
  x_.Keys("Return");
  ASSERT_FALSE(Window(kPasscodeCaption).empty());
  Shot("102_new_pin_are_you_sure");
  x_.Keys("alt+n");  // No: back in the dialog
  ASSERT_TRUE(x_.WaitForFocus("New PIN"));
  x_.Keys("Return");
  ASSERT_FALSE(Window(kPasscodeCaption).empty());
  x_.Keys("alt+y");
  // Dialog 104 shows the server's PIN over dialog 102 (both titled "New PIN").
  ASSERT_FALSE(Window("New PIN", 2).empty());
  Shot("104_system_pin");
  x_.Keys("Return");
  EXPECT_EQ(result.get(), PROMPT_RESULT_OK);
  EXPECT_STREQ(b.szNewPin, "887766");
}

TEST_F(GtkDialogs, ShortCreatedPinClearsBothFieldsAndRefocuses) {
  PROMPT_DATA b = PinBlock(PROMPT_FLAG_TIMEOUTS, 2);
  auto result = std::async(std::launch::async, [&b] { return qvPinDlg(&b); });
  ASSERT_FALSE(Window("New PIN").empty());
  // Letters are refused with a beep: only the digits arrive.
  x_.Type("1a2");
  x_.Keys("Tab");
  x_.Type("12");
  Shot("102_new_pin_create");
  x_.Keys("Return");
  ASSERT_FALSE(Window(kPasscodeCaption).empty());
  Shot("102_new_pin_too_short");
  x_.Keys("Return");
  ASSERT_TRUE(x_.WaitForFocus("New PIN"));
  // Both fields are empty again and the PIN field has the focus.
  x_.Type("56789");
  x_.Keys("Tab");
  x_.Type("56789");
  x_.Keys("Return");
  EXPECT_EQ(result.get(), PROMPT_RESULT_OK);
  EXPECT_STREQ(b.szNewPin, "56789");
}

TEST_F(GtkDialogs, NextTokencodeAndTokenPassword) {
  PROMPT_DATA b = Block(PROMPT_FLAG_TOPMOST | PROMPT_FLAG_TIMEOUTS);
  auto next = std::async(std::launch::async, [&b] { return qvNextDlg(&b); });
  ASSERT_FALSE(Window("Next Tokencode").empty());
  x_.Type("246810");
  Shot("103_next_tokencode");
  x_.Keys("Return");
  EXPECT_EQ(next.get(), PROMPT_RESULT_OK);
  EXPECT_STREQ(b.szNextCode, "246810");

  std::string password;
  auto unlock = std::async(std::launch::async, [&] { return TokenPasswordDialog(b, true, password); });
  ASSERT_FALSE(Window("Enter Password").empty());
  x_.Type("x9y8");  // numeric only
  Shot("105_token_password");
  x_.Keys("Return");
  EXPECT_EQ(unlock.get(), PROMPT_RESULT_OK);
  EXPECT_EQ(password, "98");
}

TEST_F(GtkDialogs, EscapeCancelsAndAnotherThreadCloses) {
  PROMPT_DATA b = Block(PROMPT_FLAG_TIMEOUTS);
  auto cancelled = std::async(std::launch::async, [&b] { return qvNextDlg(&b); });
  ASSERT_FALSE(Window("Next Tokencode").empty());
  x_.Keys("Escape");
  EXPECT_EQ(cancelled.get(), PROMPT_RESULT_CANCEL);

  std::promise<qv::ui::ThreadKey> key;
  auto closed = std::async(std::launch::async, [&] {
    key.set_value(qv::ui::CurrentThreadKey());
    return qvAuthDlg(&b);
  });
  qv::ui::ThreadKey thread = key.get_future().get();
  ASSERT_FALSE(Window(kPasscodeCaption).empty());
  EXPECT_GE(qv::ui::CloseThreadWindows(thread), 1);
  EXPECT_EQ(closed.get(), PROMPT_RESULT_CANCEL);
  EXPECT_TRUE(x_.WaitForNoWindow(kPasscodeCaption));
}

TEST_F(GtkDialogs, MouseMovementOverTheDialogRestartsItsTimer) {
  // 6 s to answer; a movement halfway gives 6 s again. The margins are wide:
  // the dialog must outlive its first deadline, then end by the second.
  setenv("TAVRIK_UI_TIMEOUT", "6", 1);
  PROMPT_DATA b = Block(PROMPT_FLAG_TIMEOUTS);
  auto result = std::async(std::launch::async, [&b] { return qvNextDlg(&b); });
  std::string window = Window("Next Tokencode");
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  x_.Xdotool("mousemove --window " + window + " 20 20");
  x_.Xdotool("mousemove --window " + window + " 40 30");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_FALSE(x_.WaitForWindow("Next Tokencode", 1, 0).empty()) << "closed at the first deadline";
  EXPECT_EQ(result.get(), PROMPT_RESULT_TIMEOUT);
}

TEST_F(GtkDialogs, TimedMessageBoxClosesItself) {
  setenv("TAVRIK_UI_TIMEOUT", "3", 1);
  auto answer = std::async(std::launch::async, [] {
    return qv::ui::ShowMessageBox("Quillon Authentication", "Access Denied.", 0x240010, 60);
  });
  ASSERT_FALSE(Window("Quillon Authentication").empty());
  Shot("timed_message_box");
  EXPECT_EQ(answer.get(), qv::ui::kIdTimedOut);
  EXPECT_TRUE(x_.WaitForNoWindow("Quillon Authentication"));
}

}  // namespace
}  // namespace qv::prompt
