// The Local page: reserve password rules, the "All users" question, the
// logon-module chain and the restart that follows.
#include <gtest/gtest.h>

#include "admin/panel/model/local_page.h"
#include "admin/panel/model/model_fixture.h"
#include "admin/panel/model/sheet.h"
#include "logon/challenge/challenge.h"

namespace qv::panel {
namespace {

using testing::ModelTest;
using testing::Shown;
using qv::reg::testing::SetDwordValue;
using qv::reg::testing::SetTextValue;

class LocalPageTest : public ModelTest {
 protected:
  LocalPage::Context context{false, true, true};
};

TEST_F(LocalPageTest, ReservePasswordRules) {
  struct Case {
    const char* password;
    const char* confirm;
    int message;  // 0: accepted
  };
  // Each rejected case traces one rule: letters only and digits only fail the letter-and-digit
  // rule, "ab12c" fails the length of 6 to 12, and a confirmation differing in its last character
  // gets 213 instead of 214.
  const Case cases[] = {
      {"abcdef", "abcdef", 214},       {"123456", "123456", 214},
      {"ab12c", "ab12c", 214},         {"abc123", "abc124", 213},
      {"abc123", "abc123", 0},         {"Zz9Zz9Zz9Zz9", "Zz9Zz9Zz9Zz9", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Cleared per case so each failure expects exactly one told message, not those left by earlier
    // cases.
    asker.Clear();
    LocalPage page(asker, context);
    // A group is set and the reserve option is on, so the password is the only thing Leave can
    // reject here.
    page.ChooseChallenge(kChallengeUsersIn);
    page.SetGroup("CORP\\staff");
    page.ToggleReserve(true);
    page.EditPassword(c.password, c.confirm);
    LeaveResult left = page.Leave();
    // A rejection keeps the page up, puts the focus on the password control and blanks both
    // fields, so both must be retyped.
    EXPECT_EQ(left.ok, c.message == 0);
    if (c.message == 0) {
      EXPECT_TRUE(asker.told.empty());
      continue;
    }
    std::vector<std::string> args;
    // Only 214 carries arguments, the length bounds that Format places into its text below.
    if (c.message == 214) args = {"6", "12"};
    EXPECT_EQ(asker.told, (std::vector<Shown>{{c.message, Icon::kError, args}}));
    EXPECT_EQ(left.focus, "password");
    EXPECT_EQ(page.values().password, "");
    EXPECT_EQ(page.values().confirm, "");
  }
  EXPECT_EQ(Format(214, {"6", "12"}),
            "Reserve Password must be 6 to 12 characters\nand contain at least one letter and one digit.");
  // A thirteenth character cannot be typed.
  LocalPage page(asker, context);
  // Thirteen typed characters are cut to twelve; the mismatched confirm does not matter here
  // because Leave is never called.
  page.EditPassword("abcdef1234567", "x");
  EXPECT_EQ(page.values().password, "abcdef123456");
}

TEST_F(LocalPageTest, AllUsersDemandsTheReservePassword) {
  {
    LocalPage page(asker, context);
    page.ChooseChallenge(kChallengeUsersIn);
    // Answering No to question 220 leaves the previous type and the reserve option as they were.
    asker.answers = {false};
    page.ChooseChallenge(kChallengeAll);
    EXPECT_EQ(asker.asked, (std::vector<Shown>{{220, Icon::kError, {}}}));
    EXPECT_EQ(page.values().type, kChallengeUsersIn);
    EXPECT_FALSE(page.values().reserve);
  }
  asker.Clear();
  LocalPage page(asker, context);
  // Yes switches to All users and forces the reserve option on; the password field becomes
  // editable but is still empty, so Leave rejects it with 214.
  asker.answers = {true};
  page.ChooseChallenge(kChallengeAll);
  EXPECT_EQ(page.values().type, kChallengeAll);
  EXPECT_TRUE(page.values().reserve);
  EXPECT_TRUE(page.enabling().password);
  EXPECT_FALSE(page.Leave().ok);
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{214}));
  // OFF switches the option off and forgets what was typed.
  page.EditPassword("abc123", "abc123");
  page.ChooseChallenge(kChallengeOff);
  EXPECT_FALSE(page.values().reserve);
  EXPECT_FALSE(page.passwordTyped());
  // Under OFF the reserve check box is disabled as well as unticked.
  EXPECT_FALSE(page.enabling().reserve);
}

TEST_F(LocalPageTest, StoredReservePasswordOpensWithTheLogonModulesReader) {
  InstallModule(qv::admin::kLogonGateModule);
  LocalPage page(asker, context);
  page.ChooseChallenge(kChallengeUsersIn);
  page.SetGroup("CORP\\staff");
  page.ToggleReserve(true);
  page.EditPassword("pa55word", "pa55word");
  ASSERT_TRUE(page.Leave().ok);
  ASSERT_TRUE(page.Apply()) << asker.ToldNumbers().size();
  char text[32] = {};
  // The logon module's own reader returns 1 and copies the stored text into the buffer, showing
  // the page wrote what that module reads.
  ASSERT_EQ(qv::logon::IsReservePasswordOn(text), 1);
  EXPECT_STREQ(text, "pa55word");
  // The page shows blanks for the stored password, and the key is root-only.
  EXPECT_EQ(page.values().password, std::string(12, ' '));
  // Apply replaces the loaded snapshot, so no change is pending afterwards.
  EXPECT_FALSE(page.Changed());
  // Off deletes it.
  page.ToggleReserve(false);
  ASSERT_TRUE(page.Apply());
  // Switching off writes ReserveOption as the text "0" and removes the password value rather than
  // blanking it.
  EXPECT_EQ(Text(kLogonGateKey, "ReserveOption"), "0");
  EXPECT_FALSE(ValueExists(kLogonGateKey, "ReservePassword"));
}

TEST_F(LocalPageTest, SwitchedOnPutsTheModuleInTheChainAndOffersARestart) {
  // The record and both modules exist, with msgina.dll as the current GinaDLL, so the built sheet
  // has a Local page that starts at OFF.
  WriteRecord();
  InstallModule(qv::admin::kLogonGateModule);
  InstallModule("msgina.dll");
  SetTextValue(qv::admin::kWinlogonKey, "GinaDLL", "msgina.dll");
  std::unique_ptr<Sheet> sheet = Sheet::BuildChecked(asker, {});
  ASSERT_NE(sheet->local(), nullptr);
  LocalPage& page = *sheet->local();
  EXPECT_EQ(page.values().type, kChallengeOff);
  page.ChooseChallenge(kChallengeUsersIn);
  // The sheet's Apply runs the page's checks first: Users in without a group fails with 277.
  EXPECT_FALSE(sheet->Apply());  // no group yet
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{277}));
  page.SetGroup("CORP\\staff");
  asker.Clear();
  ASSERT_TRUE(sheet->Apply());
  // Switching on puts logongate.dll at the head of the chain and keeps the previous module in
  // QVNextGina; Enabled holds the type, 1 for Users in.
  EXPECT_EQ(Text(qv::admin::kWinlogonKey, "GinaDLL"), "logongate.dll");
  EXPECT_EQ(Text(qv::admin::kWinlogonKey, "QVNextGina"), "msgina.dll");
  EXPECT_EQ(Dword(kLogonGateKey, "Enabled"), 1);
  EXPECT_EQ(Text(kLogonGateKey, "ChallengeGroup"), "CORP\\staff");
  EXPECT_EQ(Text(kLogonGateKey, "UseKelProxy"), "0");
  EXPECT_TRUE(page.restartPending());
  // Dialog 116: "Don't Restart Now", then "Restart Now".
  asker.answers = {false};
  // One scripted answer is used per question: No asks once and does not reboot, then the next
  // AfterOk asks again and Yes calls the reboot hook once.
  sheet->AfterOk();
  EXPECT_EQ(asker.AskedNumbers(), (std::vector<int>{kRestartText}));
  EXPECT_EQ(reboots, 0);
  asker.answers = {true};
  sheet->AfterOk();
  EXPECT_EQ(reboots, 1);
  // "/noQVRestart": nothing asked.
  asker.Clear();
  std::unique_ptr<Sheet> quiet = Sheet::BuildChecked(asker, SheetOptions::Parse("authpanel /noQVRestart"));
  quiet->local()->ChooseChallenge(kChallengeOff);
  ASSERT_TRUE(quiet->Apply());
  // Switching off puts back the module the first sheet saved in QVNextGina.
  EXPECT_EQ(Text(qv::admin::kWinlogonKey, "GinaDLL"), "msgina.dll");
  EXPECT_TRUE(quiet->local()->restartPending());
  quiet->AfterOk();
  EXPECT_TRUE(asker.asked.empty());
}

TEST_F(LocalPageTest, OffBelowAnotherModuleLeavesTheChain) {
  InstallModule(qv::admin::kLogonGateModule);
  SetTextValue(qv::admin::kWinlogonKey, "GinaDLL", "other.dll");
  SetDwordValue(kLogonGateKey, "Enabled", 2);
  qv::admin::testing::LoadedLogonGate loaded;
  // Another module holds GinaDLL and Enabled is 2, so the page opens at All users.
  LocalPage page(asker, {true, true, true});
  EXPECT_EQ(page.values().type, kChallengeAll);
  page.ChooseChallenge(kChallengeOff);
  ASSERT_TRUE(page.Apply());
  // OFF cannot unlink the gate from a chain it does not head: only information 281 with four
  // arguments is told, GinaDLL stays other.dll, Enabled becomes 0 and no restart is needed.
  ASSERT_EQ(asker.told.size(), 1u);
  EXPECT_EQ(asker.told[0].number, 281);
  EXPECT_EQ(asker.told[0].icon, Icon::kInformation);
  EXPECT_EQ(asker.told[0].args.size(), 4u);
  EXPECT_EQ(Text(qv::admin::kWinlogonKey, "GinaDLL"), "other.dll");
  EXPECT_EQ(Dword(kLogonGateKey, "Enabled"), 0);
  EXPECT_FALSE(page.restartPending());
}

TEST_F(LocalPageTest, RoadWarningsAndMissingKey) {
  // Neither the record nor a domain: the proxy road is disabled; the direct
  // one warns once the page is up.
  LocalPage page(asker, {false, false, false});
  page.ChooseChallenge(kChallengeUsersIn);
  EXPECT_FALSE(page.enabling().proxy);
  EXPECT_TRUE(page.enabling().sendDomainName);
  // OnShown latches, so the 278 warning is told on its first call only.
  page.OnShown();
  page.OnShown();  // shown again: no second warning
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{278}));
  asker.Clear();
  // ChooseRoad(true) here tells 279 and disables the send-domain-name option.
  page.ChooseRoad(true);
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{279}));
  EXPECT_FALSE(page.enabling().sendDomainName);
  // The key is opened, never created: its writes fail with their message.
  InstallModule(qv::admin::kLogonGateModule);
  DeleteKey(kLogonGateKey);
  page.SetGroup("\\\\WS1\\staff");
  asker.Clear();
  // The key was deleted after the page loaded; Apply fails with 262 and keeps the old snapshot, so
  // Changed stays true.
  EXPECT_FALSE(page.Apply());
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{262}));
  EXPECT_TRUE(page.Changed());
}

}  // namespace
}  // namespace qv::panel
