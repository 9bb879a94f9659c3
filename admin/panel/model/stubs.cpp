// Placeholder bodies while the pages are written.
#include "admin/panel/model/texts.h"
#include "admin/panel/model/group_picker.h"
#include "admin/panel/model/sheet.h"
#include "admin/panel/model/system_hooks.h"

namespace qv::panel {

Asker::~Asker() = default;
// The restart question is a yes/no on kRestartText with the question icon.
bool Asker::AskRestart() { return AskYesNo(kRestartText, Icon::kQuestion, true); }
// Progress text is discarded here.
void Asker::Progress(const std::string&) {}

const char* ChallengeName(int type) {
  static const char* kNames[] = {"OFF", "Users in", "All users", "All users except"};
  // Types 0 to 3 index the four names. Any other type, negative ones included, gives an empty
  // name.
  return type >= 0 && type < 4 ? kNames[type] : "";
}

// The page bodies below keep no edits: Changed is false, Leave succeeds, Apply returns false, and
// QueryCancel allows the close.
LocalPage::LocalPage(Asker& asker, const Context& context) : asker_(asker), context_(context) {}
LocalPage::Enabling LocalPage::enabling() const { return {}; }
bool LocalPage::Changed() const { return false; }
void LocalPage::OnShown() {}
void LocalPage::ChooseChallenge(int) {}
void LocalPage::SetGroup(const std::string&) {}
void LocalPage::ChooseRoad(bool) {}
void LocalPage::ToggleSendDomainName(bool) {}
void LocalPage::ToggleScreenSaver(bool) {}
void LocalPage::ToggleReserve(bool) {}
void LocalPage::EditPassword(const std::string&, const std::string&) {}
LeaveResult LocalPage::Leave() { return {}; }
bool LocalPage::Apply() { return false; }
bool LocalPage::QueryCancel() { return true; }

// The security flag is dropped, so securityOn() returns the member's default of false.
RemotePage::RemotePage(Asker& asker, bool) : asker_(asker) {}
RemotePage::Enabling RemotePage::enabling() const { return {}; }
bool RemotePage::Changed() const { return false; }
void RemotePage::ChooseChallenge(int) {}
void RemotePage::SetGroup(const std::string&) {}
void RemotePage::ToggleValidateUsernames(bool) {}
void RemotePage::ToggleNoUsernameInEventLog(bool) {}
void RemotePage::ToggleDomainPromptDisabled(bool) {}
void RemotePage::SetDefaultDomain(const std::string&) {}
void RemotePage::ToggleBanner(bool) {}
void RemotePage::SetBannerText(const std::string&) {}
void RemotePage::ToggleSendDomainName(bool) {}
LeaveResult RemotePage::Leave() { return {}; }
bool RemotePage::Apply() { return false; }
bool RemotePage::QueryCancel() { return true; }

NetworkPage::NetworkPage(Asker& asker) : asker_(asker) {}
NetworkPage::Enabling NetworkPage::enabling() const { return {}; }
bool NetworkPage::Changed() const { return false; }
void NetworkPage::OnShown() {}
void NetworkPage::ChooseChallenge(int) {}
void NetworkPage::SetGroup(const std::string&) {}
void NetworkPage::SetLifetime(int) {}
void NetworkPage::ToggleSendDomainName(bool) {}
void NetworkPage::ChooseMode(int) {}
// View, Import and Delete all report failure, so the certificate stays uninstalled.
bool NetworkPage::View(CertificateProperties*) const { return false; }
bool NetworkPage::Import(const ImportChoice&) { return false; }
bool NetworkPage::Delete() { return false; }
LeaveResult NetworkPage::Leave() { return {}; }
bool NetworkPage::Apply() { return false; }
bool NetworkPage::QueryCancel() { return true; }

// The callback is stored, but none of the bodies here call it.
AdvancedPage::AdvancedPage(Asker& asker, std::function<bool()> rasSecurityOn)
    : asker_(asker), rasSecurityOn_(std::move(rasSecurityOn)) {}
AdvancedPage::Enabling AdvancedPage::enabling() const { return {}; }
bool AdvancedPage::Changed() const { return false; }
void AdvancedPage::OnShown() {}
void AdvancedPage::SetIpAddress(const std::string&) {}
void AdvancedPage::SetIpAddress(int, int, int, int) {}
void AdvancedPage::ChooseEventLog(int) {}
void AdvancedPage::SetTraceLevel(int) {}
void AdvancedPage::SetTraceDest(int) {}
void AdvancedPage::SetInitTimeOut(int) {}
void AdvancedPage::SetRegTimeOut(int) {}
void AdvancedPage::ClearNodeSecret() {}
LeaveResult AdvancedPage::Leave() { return {}; }
bool AdvancedPage::Apply() { return false; }

MainPage::MainPage(Asker& asker, const ComponentStatuses& statuses, bool recordPresent)
    : asker_(asker), statuses_(statuses), recordPresent_(recordPresent) {}
// Every status line of Main is empty, and TestAuthentication reports failure.
std::string MainPage::VersionLine() const { return ""; }
std::string MainPage::LocalLine() const { return ""; }
std::string MainPage::RemoteLine() const { return ""; }
std::string MainPage::WebLine() const { return ""; }
std::string MainPage::NetworkLine() const { return ""; }
bool MainPage::TestAuthentication() { return false; }

// The Web console has an empty target and never starts.
std::string WebPage::ConsoleTarget() { return ""; }
bool WebPage::StartConsole() { return false; }

GroupSource::~GroupSource() = default;
GroupSource& SystemGroupSource() {
  static GroupSource* none = nullptr;
  return *none;
}
GroupPicker::GroupPicker(Asker& asker, GroupSource& source) : asker_(asker), source_(source) {}
void GroupPicker::SelectEntry(int) {}
std::string GroupPicker::Result(int) const { return ""; }
std::string GroupPicker::ResultForTypedName(const std::string&) { return ""; }

// A function-local static gives one SystemHooks for the process, created on first use. ResetHooks
// assigns a default-built value over it.
SystemHooks& Hooks() {
  static SystemHooks hooks;
  return hooks;
}
void ResetHooks() { Hooks() = {}; }

// Same parsing as the sheet's: a plain substring search for both switches.
SheetOptions SheetOptions::Parse(const std::string& commandLine) {
  SheetOptions o;
  o.webFirst = commandLine.find("/Lantra") != std::string::npos;
  o.noRestart = commandLine.find("/noQVRestart") != std::string::npos;
  return o;
}
SheetOptions SheetOptions::Parse(int argc, const char* const* argv) {
  std::string line;
  // An argument count of zero gives an empty line, so both switches stay off.
  for (int i = 0; i < argc; ++i) line += std::string(i ? " " : "") + argv[i];
  return Parse(line);
}
// Nobody counts as a panel administrator here.
bool IsPanelAdministrator() { return false; }
const char* PageCaption(PageKind) { return ""; }
const char* Sheet::Caption() { return ""; }
// Both builders return no sheet, so callers must handle a null result.
std::unique_ptr<Sheet> Sheet::Build(Asker&, const SheetOptions&) { return nullptr; }
std::unique_ptr<Sheet> Sheet::BuildChecked(Asker&, const SheetOptions&) { return nullptr; }
Sheet::Sheet(Asker& asker, const SheetOptions& options) : asker_(asker), options_(options) {}
// The default destructor shuts no certificate store down.
Sheet::~Sheet() = default;
PageKind Sheet::firstPage() const { return PageKind::kMain; }
bool Sheet::Has(PageKind) const { return false; }
bool Sheet::Changed() const { return false; }
// Apply reports failure without touching *refused; QueryCancel always allows the close.
bool Sheet::Apply(PageKind*) { return false; }
bool Sheet::QueryCancel() { return true; }
// AfterOk asks nothing and restarts nothing.
void Sheet::AfterOk() {}

}  // namespace qv::panel
