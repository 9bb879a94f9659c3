/*
 * Holds the Remote page's edit state. Load reads every dial-gate value into values_ and keeps a
 * copy in loaded_; the Toggle and Set methods edit values_ only, and Changed compares the two
 * copies. Leave checks the fields Apply needs, then Apply writes the values in a fixed order and
 * stops at the first failed write. After a full write, loaded_ takes values_, so Changed turns
 * false. If whether RAS security is on has changed, a restart is marked as pending, and the sheet
 * reads that after OK.
 */
#include "admin/panel/model/remote_page.h"

#include "admin/panel/model/settings_values.h"
#include "admin/registrations/registrations.h"

namespace qv::panel {
namespace {

// Compares every Values field one by one. A field added to Values but not here would never count
// as a change.
bool Same(const RemotePage::Values& a, const RemotePage::Values& b) {
  return a.type == b.type && a.group == b.group && a.noUsernameInEventLog == b.noUsernameInEventLog &&
         a.validateUsernames == b.validateUsernames && a.domainPromptDisabled == b.domainPromptDisabled &&
         a.defaultDomain == b.defaultDomain && a.bannerEnabled == b.bannerEnabled && a.bannerText == b.bannerText &&
         a.sendDomainName == b.sendDomainName;
}

}  // namespace

RemotePage::RemotePage(Asker& asker, bool rasSecurityOn) : asker_(asker) { Load(rasSecurityOn); }

void RemotePage::Load(bool rasSecurityOn) {
  // Starts from defaults, so every field comes from this load alone.
  values_ = {};
  // With RAS security off, the stored Enabled value is ignored and the challenge loads as off,
  // whatever number is stored.
  values_.type = rasSecurityOn ? static_cast<int>(ReadDword(kDialGateKey, "Enabled")) : kChallengeOff;
  values_.group = ReadText(kDialGateKey, "ChallengeGroup");
  values_.noUsernameInEventLog = ReadOnOff(kDialGateKey, "NoUsernameInEventLog");
  values_.bannerEnabled = ReadOnOff(kDialGateKey, "BannerEnabled");
  values_.domainPromptDisabled = ReadOnOff(kDialGateKey, "DomainPromptDisabled");
  values_.sendDomainName = ReadOnOff(kDialGateKey, "SendDomainName");
  values_.validateUsernames = ReadOnOff(kDialGateKey, "ValidateUsernames");
  // The limit adds one for the terminator, so a stored greeting of up to kMaxBannerText characters
  // reads back; a longer one reads as empty.
  values_.bannerText = ReadText(kDialGateKey, "BannerText", kMaxBannerText + 1);
  values_.defaultDomain = ReadText(kDialGateKey, "DefaultDomain", kMaxDefaultDomain + 1);
  // The two flags exclude each other: with validation on, the event-log flag loads off whatever is
  // stored.
  if (values_.validateUsernames) values_.noUsernameInEventLog = false;
  // The snapshot is taken after the forced clear above, so that clear alone does not count as an
  // edit.
  loaded_ = values_;
  loadedSecurityOn_ = rasSecurityOn;
}

// Derived from current values on each call. For example, type kChallengeAll with validateUsernames
// false enables the event-log box, while any other type, or validation on, disables it.
RemotePage::Enabling RemotePage::enabling() const {
  Enabling e;
  bool on = values_.type != kChallengeOff;
  e.groupVisible = NeedsGroup(values_.type);
  e.noUsernameInEventLog = values_.type == kChallengeAll && !values_.validateUsernames;
  e.bannerText = on && values_.bannerEnabled;
  e.defaultDomain = on && values_.domainPromptDisabled;
  // These four follow only whether any challenge is on.
  e.validateUsernames = e.domainPromptDisabled = e.bannerEnabled = e.sendDomainName = on;
  return e;
}

bool RemotePage::Changed() const { return !Same(values_, loaded_); }

void RemotePage::ChooseChallenge(int type) { values_.type = type; }
void RemotePage::SetGroup(const std::string& group) { values_.group = group; }

void RemotePage::ToggleValidateUsernames(bool on) {
  // Only switching from off to on asks question 244. A No answer returns with nothing changed, and
  // turning the option off never asks.
  if (on && !values_.validateUsernames && !asker_.AskYesNo(244, Icon::kError, false)) return;
  values_.validateUsernames = on;
  if (on) values_.noUsernameInEventLog = false;
}

void RemotePage::ToggleNoUsernameInEventLog(bool on) {
  // The box cannot be ticked while validation is on.
  values_.noUsernameInEventLog = on && !values_.validateUsernames;
}
void RemotePage::ToggleDomainPromptDisabled(bool on) { values_.domainPromptDisabled = on; }
void RemotePage::SetDefaultDomain(const std::string& domain) {
  // Longer input is cut to kMaxDefaultDomain characters rather than rejected.
  values_.defaultDomain = domain.substr(0, kMaxDefaultDomain);
}
void RemotePage::ToggleBanner(bool on) { values_.bannerEnabled = on; }
void RemotePage::SetBannerText(const std::string& text) { values_.bannerText = text.substr(0, kMaxBannerText); }
void RemotePage::ToggleSendDomainName(bool on) { values_.sendDomainName = on; }

// With no change, it returns the default result without checking. The group check comes first, so
// when both fields fail only 277 shows, and the returned name is that field's.
LeaveResult RemotePage::Leave() {
  if (!Changed()) return {};
  if (NeedsGroup(values_.type) && values_.group.empty()) {
    asker_.Tell(277, Icon::kError);
    return {false, "group"};
  }
  if (values_.bannerEnabled && values_.bannerText.empty()) {
    asker_.Tell(240, Icon::kError);
    return {false, "bannerText"};
  }
  return {};
}

// If a write fails, values already written stay written and loaded_ is not updated. Changed then
// stays true, and the next Apply writes everything again.
bool RemotePage::Apply() {
  if (!Changed()) return true;
  const bool on = values_.type != kChallengeOff;
  // The security-host registration follows whether any challenge is on, and is set before the
  // values it gates.
  if (!admin::SetRasSecurityHost(on)) return Refuse(asker_, 202);
  if (!WriteDword(kDialGateKey, "Enabled", static_cast<uint32_t>(values_.type))) return Refuse(asker_, 274);
  if (!WriteText(kDialGateKey, "ChallengeGroup", values_.group)) return Refuse(asker_, 275);
  if (!WriteOnOff(kDialGateKey, "NoUsernameInEventLog", values_.noUsernameInEventLog)) return Refuse(asker_, 241);
  if (!WriteOnOff(kDialGateKey, "BannerEnabled", values_.bannerEnabled)) return Refuse(asker_, 237);
  if (!WriteText(kDialGateKey, "BannerText", values_.bannerText)) return Refuse(asker_, 238);
  if (!WriteOnOff(kDialGateKey, "DomainPromptDisabled", values_.domainPromptDisabled)) return Refuse(asker_, 242);
  if (!WriteText(kDialGateKey, "DefaultDomain", values_.defaultDomain)) return Refuse(asker_, 243);
  if (!WriteOnOff(kDialGateKey, "SendDomainName", values_.sendDomainName)) return Refuse(asker_, 254);
  if (!WriteOnOff(kDialGateKey, "ValidateUsernames", values_.validateUsernames)) return Refuse(asker_, 245);
  // Set once a security on/off change is applied. It stays set even if a later Apply turns
  // security back.
  if (!restartPending_ && on != loadedSecurityOn_) restartPending_ = true;
  loaded_ = values_;
  loadedSecurityOn_ = on;
  return true;
}

// Closes without asking when nothing changed; otherwise the answer to question 210 decides.
bool RemotePage::QueryCancel() { return !Changed() || asker_.AskYesNo(210, Icon::kQuestion, true); }

}  // namespace qv::panel
