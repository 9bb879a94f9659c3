// The Remote, Network and Advanced pages, the sheet's construction and the
// group picker.
#include <gtest/gtest.h>

#include "admin/panel/model/group_picker.h"
#include "admin/panel/model/model_fixture.h"
#include "admin/panel/model/sheet.h"

namespace qv::panel {
namespace {

using testing::ModelTest;
using testing::Shown;
using qv::reg::testing::SetDwordValue;
using qv::reg::testing::SetTextValue;

TEST_F(ModelTest, RemoteQuestionsChecksAndApplyOrder) {
  RemotePage page(asker, false);
  page.ChooseChallenge(kChallengeAll);
  page.ToggleNoUsernameInEventLog(true);
  // Turning on username validation asks 244 first; No leaves it off and keeps the event-log option
  // as it was set.
  asker.answers = {false};
  page.ToggleValidateUsernames(true);
  EXPECT_EQ(asker.asked, (std::vector<Shown>{{244, Icon::kError, {}}}));
  EXPECT_FALSE(page.values().validateUsernames);
  EXPECT_TRUE(page.values().noUsernameInEventLog);
  asker.answers = {true};
  // Yes turns validation on and forces the event-log option off and disabled.
  page.ToggleValidateUsernames(true);
  EXPECT_TRUE(page.values().validateUsernames);
  EXPECT_FALSE(page.values().noUsernameInEventLog);  // forced off
  EXPECT_FALSE(page.enabling().noUsernameInEventLog);

  page.ToggleBanner(true);
  EXPECT_TRUE(page.enabling().bannerText);
  // A banner switched on with no text blocks Leave with 240 and puts the focus on the banner text.
  LeaveResult left = page.Leave();
  EXPECT_FALSE(left.ok);
  EXPECT_EQ(left.focus, "bannerText");
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{240}));
  page.SetBannerText("Authorised users only.\r\nAll access is logged.");

  // The security host registers (RAS keys present), then the first write
  // into the missing DIALGATE key fails and ends the apply.
  SetTextValue(qv::admin::kRasKey, "x", "1");
  SetTextValue(qv::admin::kRemoteAccessParametersKey, "x", "1");
  DeleteKey(kDialGateKey);
  asker.Clear();
  EXPECT_FALSE(page.Apply());
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{274}));
  // The host's DllPath stays written although the apply failed, and no restart is pending.
  EXPECT_EQ(Text(qv::admin::kRasSecurityHostKey, "DllPath"), qv::admin::kDialGateHostPath);
  EXPECT_FALSE(page.restartPending());
  // Without the RAS key the first step fails.
  SetTextValue(kDialGateKey, "x", "1");
  DeleteKey(qv::admin::kRasSecurityHostKey);
  DeleteKey(qv::admin::kRasKey);
  asker.Clear();
  EXPECT_FALSE(page.Apply());
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{202}));
  SetTextValue(qv::admin::kRasKey, "x", "1");
  asker.Clear();
  // With both keys back the whole apply succeeds with no message; Enabled holds the type, 2 for
  // All users, while the two flags are stored as the texts "1" and "0".
  ASSERT_TRUE(page.Apply());
  EXPECT_TRUE(asker.told.empty());
  EXPECT_EQ(Dword(kDialGateKey, "Enabled"), 2);
  EXPECT_EQ(Text(kDialGateKey, "ValidateUsernames"), "1");
  EXPECT_EQ(Text(kDialGateKey, "NoUsernameInEventLog"), "0");
  // The banner's CRLF line breaks are stored unchanged.
  EXPECT_EQ(Text(kDialGateKey, "BannerText"), "Authorised users only.\r\nAll access is logged.");
  EXPECT_TRUE(page.restartPending());
  EXPECT_FALSE(page.Changed());
  // After a successful apply nothing is pending, so QueryCancel returns true without a question.
  EXPECT_TRUE(page.QueryCancel());
  // The default domain is cut to 32 characters; the edit also makes the page changed, so the next
  // QueryCancel asks 210.
  page.SetDefaultDomain(std::string(40, 'D'));
  EXPECT_EQ(page.values().defaultDomain.size(), 32u);
  asker.answers = {false};
  EXPECT_FALSE(page.QueryCancel());
  EXPECT_EQ(asker.AskedNumbers().back(), 210);
}

TEST_F(ModelTest, NetworkLifetimeRangeAndApply) {
  SetDwordValue(kNetworkKey, "SessionCertLifetime", 8);
  SetDwordValue(kNetworkKey, "TestMode", 1);
  // Lifetime 8 and test mode 1 are stored, but with no certificate the type loads as OFF, so
  // OnShown's test-mode warning stays silent.
  NetworkPage page(asker);
  // Without a certificate the challenge stays off and cannot be chosen.
  EXPECT_FALSE(page.certificateInstalled());
  EXPECT_EQ(page.certificateName(), "No Server certificate installed.");
  EXPECT_FALSE(page.enabling().challenge);
  EXPECT_EQ(page.values().lifetime, 8);
  page.OnShown();
  EXPECT_TRUE(asker.told.empty());  // the type is OFF

  // 101 is above kMaxLifetime: Leave tells 250 with the bounds 0 and 100 and puts the lifetime
  // back to 8.
  page.SetLifetime(101);
  LeaveResult left = page.Leave();
  EXPECT_FALSE(left.ok);
  EXPECT_EQ(left.focus, "lifetime");
  EXPECT_EQ(asker.told, (std::vector<Shown>{{250, Icon::kError, {"0", "100"}}}));
  EXPECT_EQ(Format(250, asker.told[0].args), "Session Certificate lifetime must be between 0 and 100 hours.");
  EXPECT_EQ(page.values().lifetime, 8);

  asker.Clear();
  page.ChooseMode(2);
  // The second ChooseMode(2) repeats the current mode and tells nothing.
  page.ChooseMode(2);
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{273}));
  // Going from OFF to a type while mode 2 is set warns again.
  page.ChooseChallenge(kChallengeAllExcept);
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{273, 273}));
  page.SetGroup("CORP\\contractors");
  page.SetLifetime(0);
  ASSERT_TRUE(page.Leave().ok);
  ASSERT_TRUE(page.Apply());
  // Enabled holds the type, 3; SendDomainName was never set and is written as 0.
  EXPECT_EQ(Dword(kNetworkKey, "Enabled"), 3);
  EXPECT_EQ(Dword(kNetworkKey, "SessionCertLifetime"), 0);
  EXPECT_EQ(Dword(kNetworkKey, "TestMode"), 2);
  EXPECT_EQ(Dword(kNetworkKey, "SendDomainName"), 0);
  EXPECT_EQ(Text(kNetworkKey, "ChallengeGroup"), "CORP\\contractors");
}

TEST_F(ModelTest, AdvancedWritesEverythingAndChecksTimeouts) {
  SetTextValue(kClientKey, "PrimaryInterfaceIP", "10.1.2.3");
  SetDwordValue(kClientKey, "TraceDest", 5);
  SetDwordValue(kDialGateKey, "RegTimeOut", 30);
  SetTextValue(kClientKey, "NodeSecret", "s");
  AdvancedPage page(asker, [] { return true; });
  page.OnShown();
  EXPECT_TRUE(page.enabling().timeouts);
  EXPECT_TRUE(page.enabling().clearNodeSecret);
  // InitTimeOut is absent: the page cannot be left until it is in range.
  LeaveResult left = page.Leave();
  EXPECT_FALSE(left.ok);
  EXPECT_EQ(left.focus, "initTimeOut");
  EXPECT_EQ(asker.told, (std::vector<Shown>{{kRangeText, Icon::kWarning, {"1", "180"}}}));
  // The range check uses a warning icon with the bounds 1 and 180; 181 still fails and 180 passes.
  page.SetInitTimeOut(181);
  EXPECT_FALSE(page.Leave().ok);
  page.SetInitTimeOut(180);
  ASSERT_TRUE(page.Leave().ok);
  ASSERT_TRUE(page.Apply());
  EXPECT_EQ(Text(kClientKey, "PrimaryInterfaceIP"), "10.1.2.3");
  EXPECT_EQ(Dword(kDialGateKey, "InitTimeOut"), 180);
  EXPECT_EQ(Dword(kDialGateKey, "RegTimeOut"), 30);
  EXPECT_EQ(Dword(kClientKey, "EventLogControl"), 0);
  EXPECT_EQ(Dword(kClientKey, "TraceLevel"), 0);
  EXPECT_EQ(Dword(kClientKey, "Tracedest"), 5);
  // Every apply writes all six, changed or not.
  DeleteKey(kClientKey);
  SetTextValue(kClientKey, "x", "1");
  // The client key was recreated with only one value, yet the apply writes every value from the
  // page again, not only the changed ones.
  ASSERT_TRUE(page.Apply());
  EXPECT_EQ(Dword(kClientKey, "EventLogControl"), 0);
  EXPECT_EQ(Dword(kClientKey, "TraceLevel"), 0);
  EXPECT_EQ(Dword(kClientKey, "TraceDest"), 5);
  EXPECT_EQ(Text(kClientKey, "PrimaryInterfaceIP"), "10.1.2.3");
  // A missing key: 208 for the time-outs.
  DeleteKey(kDialGateKey);
  asker.Clear();
  EXPECT_FALSE(page.Apply());
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{208}));
  // The node secret: No keeps it, Yes deletes it.
  SetTextValue(kClientKey, "NodeSecret", "s");
  // No answers are scripted, so question 225 gets No and the secret stays.
  page.ClearNodeSecret();
  EXPECT_TRUE(ValueExists(kClientKey, "NodeSecret"));
  asker.answers = {true};
  // Yes deletes the secret and disables the clear button.
  page.ClearNodeSecret();
  EXPECT_FALSE(ValueExists(kClientKey, "NodeSecret"));
  EXPECT_FALSE(page.enabling().clearNodeSecret);
  EXPECT_EQ(asker.AskedNumbers(), (std::vector<int>{225, 225}));
}

TEST_F(ModelTest, SheetWithoutRecordOnADomainMember) {
  JoinDomain();
  InstallModule(qv::admin::kLogonGateModule);
  std::unique_ptr<Sheet> sheet = Sheet::BuildChecked(asker, SheetOptions::Parse("authpanel /Lantra"));
  ASSERT_NE(sheet, nullptr);
  // These statuses are message numbers; NetworkLine turns 1015 into the missing-record text, while
  // Local still reports available.
  EXPECT_EQ(sheet->main().statuses().remote, 1009u);
  EXPECT_EQ(sheet->main().statuses().web, 1010u);
  EXPECT_EQ(sheet->main().statuses().network, 1015u);
  EXPECT_EQ(sheet->main().LocalLine(), "Local: Security features available.");
  EXPECT_EQ(sheet->main().NetworkLine(), "Network: Cannot find AUTHCONF.REC.");
  // Remote, Web and Network, whose statuses are non-zero, get no page; with no Web page the sheet
  // opens on Main.
  EXPECT_EQ(sheet->pages(), (std::vector<PageKind>{PageKind::kMain, PageKind::kLocal, PageKind::kAdvanced}));
  EXPECT_EQ(sheet->firstPage(), PageKind::kMain);  // no Web page to show first
  EXPECT_TRUE(sheet->domainMember());
  // The proxy road is offered; the direct one warns without the record.
  LocalPage& local = *sheet->local();
  local.ChooseChallenge(kChallengeUsersIn);
  EXPECT_TRUE(local.enabling().proxy);
  // On a domain member ChooseRoad(true) tells nothing; going back to the direct road warns 278
  // because the record is missing.
  local.ChooseRoad(true);
  local.ChooseRoad(false);
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{278}));
  // Not a domain member and no record: Local too is out.
  DeleteKey("SOFTWARE\\Tavrik\\Accounts\\Domains\\CORP");
  // Without the domain's key the machine is no longer a member; with no record as well, Local gets
  // status 1008 and no page.
  std::unique_ptr<Sheet> bare = Sheet::BuildChecked(asker, {});
  EXPECT_EQ(bare->main().statuses().local, 1008u);
  EXPECT_EQ(bare->pages(), (std::vector<PageKind>{PageKind::kMain, PageKind::kAdvanced}));
}

TEST_F(ModelTest, NetworkStoreThatCannotStartLeavesThePageOut) {
  WriteRecord();
  SetDwordValue(kNetworkKey, "Dazar", 1);
  SetTextValue(qv::admin::kMsv10Key, "Auth0", "dcfilter");
  InstallModule("dcfilter.dll");
  std::unique_ptr<Sheet> sheet = Sheet::BuildChecked(asker, {});
  // With this setup, building the sheet reports status 1014, leaves out the Network page and tells
  // error 266 with one argument.
  EXPECT_EQ(sheet->main().statuses().network, 1014u);
  EXPECT_FALSE(sheet->Has(PageKind::kNetwork));
  ASSERT_EQ(asker.told.size(), 1u);
  EXPECT_EQ(asker.told[0].number, 266);
  EXPECT_EQ(asker.told[0].icon, Icon::kError);
  EXPECT_EQ(asker.told[0].args.size(), 1u);
}

TEST_F(ModelTest, MainAndWebStartTheirPrograms) {
  MainPage main(asker, {}, false);
  // No record: warning 246 comes first, then passprobe is still started through the hook.
  EXPECT_TRUE(main.TestAuthentication());
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{246}));
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"passprobe"}}));
  startSucceeds = false;
  asker.Clear();
  MainPage withRecord(asker, {}, true);
  // With the record there is no 246; a failing start tells only 212.
  EXPECT_FALSE(withRecord.TestAuthentication());
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{212}));
  EXPECT_EQ(Format(1019, {"4.3"}), "Vexa KEL/Dazar v 4.3 for Linux");

  startSucceeds = true;
  started.clear();
  asker.Clear();
  WebPage web(asker);
  // Without webgated.conf there is nothing to open, so 248 is told and StartConsole returns false.
  EXPECT_FALSE(web.StartConsole());  // nothing to open
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{248}));
  WriteFile(root_ + "/etc/tavrik/webgated.conf",
            "admin_page /lantra-admin\nadmin_group tavrik-admin\nsite 1\n  listen 0.0.0.0:8080\n"
            "  document_root /srv/www\n");
  EXPECT_TRUE(web.StartConsole());
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"xdg-open", "http://127.0.0.1:8080/lantra-admin/"}}));
  SetTextValue(kLantraKey, "ISMPath", "/usr/share/tavrik/console.desktop");
  // A stored ISMPath becomes the console target.
  EXPECT_EQ(WebPage::ConsoleTarget(), "/usr/share/tavrik/console.desktop");
}

// Scripted group source: computer WS1 in domain CORP, which trusts PARTNER; PARTNER's listing
// fails, and auditors is the only group it knows.
class FakeGroups : public GroupSource {
 public:
  bool ComputerName(std::string* name) override {
    *name = "WS1";
    return readable;
  }
  bool IsDomainController() override { return controller; }
  std::string Domain() override { return "CORP"; }
  std::vector<std::string> TrustedDomains() override { return {"CORP", "PARTNER"}; }
  // Records each entry listed; CORP returns one group flagged true and one not.
  bool Groups(const std::string& entry, std::vector<PickerGroup>* groups) override {
    asked.push_back(entry);
    if (entry == "CORP") *groups = {{"Domain Admins", "Administrators of the domain", true}, {"Staff", "", false}};
    if (entry == "\\\\WS1") *groups = {{"tavrik-admin", "", false}};
    return entry != "PARTNER";
  }
  bool GroupExists(const std::string& entry, const std::string& name) override {
    return entry == "PARTNER" && name == "auditors";
  }
  bool readable = true;
  bool controller = false;
  std::vector<std::string> asked;
};

TEST_F(ModelTest, GroupPickerEntriesAndResults) {
  FakeGroups source;
  GroupPicker picker(asker, source);
  // The computer's entry comes first as \\WS1, then the trusted domains; the first entry is
  // selected at construction.
  EXPECT_EQ(picker.entries(), (std::vector<std::string>{"\\\\WS1", "CORP", "PARTNER"}));
  EXPECT_EQ(picker.selectedEntry(), 0);
  // A result joins the entry and the group name with a backslash.
  EXPECT_EQ(picker.Result(0), "\\\\WS1\\tavrik-admin");
  picker.SelectEntry(1);
  ASSERT_EQ(picker.groups().size(), 2u);
  EXPECT_EQ(picker.groups()[0].name, "Staff");  // local groups before global ones
  // Index 1 is Domain Admins after the sort; an index past the list gives an empty result.
  EXPECT_EQ(picker.Result(1), "CORP\\Domain Admins");
  EXPECT_EQ(picker.Result(2), "");
  picker.SelectEntry(2);  // lists nothing: a typed name is checked
  EXPECT_TRUE(picker.groups().empty());
  // With no listing, a typed name is checked with GroupExists; a name that already contains a
  // backslash is rejected.
  EXPECT_EQ(picker.ResultForTypedName("auditors"), "PARTNER\\auditors");
  EXPECT_EQ(picker.ResultForTypedName("nobody"), "");
  EXPECT_EQ(picker.ResultForTypedName("X\\auditors"), "");

  source.controller = true;
  GroupPicker onController(asker, source);
  // On a domain controller the domain leads the entries.
  EXPECT_EQ(onController.entries().front(), "CORP");
  source.readable = false;
  GroupPicker broken(asker, source);
  // An unreadable computer name leaves no entries and tells 276.
  EXPECT_TRUE(broken.entries().empty());
  EXPECT_EQ(asker.ToldNumbers(), (std::vector<int>{276}));
}

}  // namespace
}  // namespace qv::panel
