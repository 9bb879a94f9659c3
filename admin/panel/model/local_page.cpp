/*
 * Models the Local page. It loads the logon-gate settings into values_ and keeps loaded_ as the
 * last saved copy. Handlers edit values_, some warning or asking through the Asker. Leave
 * validates the group and the reserve password. Apply puts the logon module into or takes it out
 * of the chain and PAM profile, then writes each setting. typed_ marks a reserve password entered
 * this session and counts as a change by itself. restartPending_ is set when a successful Apply
 * flips whether the challenge is in force.
 */
#include "admin/panel/model/local_page.h"

#include <cctype>
#include <cstring>

#include "admin/panel/model/settings_values.h"
#include "admin/registrations/module_files.h"
#include "admin/registrations/reg_values.h"
#include "admin/registrations/registrations.h"
#include "logon/reserve/reserve_cipher.h"

namespace qv::panel {
namespace {

constexpr size_t kMinPassword = 6;
// What the fields show while a stored password is on (it is never shown).
const std::string kStoredMask(LocalPage::kMaxPassword, ' ');

bool SameSettings(const LocalPage::Values& a, const LocalPage::Values& b) {
  // Password fields are left out; typed_ stands in for them in Changed.
  return a.type == b.type && a.group == b.group && a.proxy == b.proxy && a.sendDomainName == b.sendDomainName &&
         a.screenSaver == b.screenSaver && a.reserve == b.reserve && a.allowNoToken == b.allowNoToken;
}

bool Acceptable(const std::string& password) {
  bool letter = false, digit = false;
  for (unsigned char c : password) {
    letter = letter || std::isalpha(c);
    digit = digit || std::isdigit(c);
  }
  // Accepts 6 to 12 characters with at least one letter and one digit. For example, "abc123"
  // passes and "abcdef" fails.
  return password.size() >= kMinPassword && password.size() <= LocalPage::kMaxPassword && letter && digit;
}

void Wipe(std::string& s) {
  // Writing through volatile keeps the zeroing from being dropped as a dead store before clear.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// `GinaDLL` names our module.
bool ChainNamesUs() {
  return admin::EqualsIgnoringCase(ReadText(admin::kWinlogonKey, "GinaDLL", 260), admin::kLogonGateModule);
}

}  // namespace

LocalPage::LocalPage(Asker& asker, const Context& context) : asker_(asker), context_(context) { Load(); }

LocalPage::~LocalPage() {
  Wipe(values_.password);
  Wipe(values_.confirm);
}

void LocalPage::Load() {
  values_ = {};
  values_.proxy = ReadOnOff(kLogonGateKey, "UseKelProxy");
  // If the logon-module check reports the module not in force, the stored type is ignored and the
  // page shows OFF.
  values_.type = context_.localInForce ? static_cast<int>(ReadDword(kLogonGateKey, "Enabled")) : kChallengeOff;
  values_.group = ReadText(kLogonGateKey, "ChallengeGroup");
  values_.sendDomainName = ReadOnOff(kLogonGateKey, "SendDomainName");
  values_.screenSaver = ReadOnOff(kLogonGateKey, "ScreenSaver");
  values_.allowNoToken = ReadOnOff(kLogonGateKey, "AllowUsersWithoutToken");
  values_.reserve = ReadOnOff(kLogonGateKey, "ReserveOption");
  // Both fields get the same mask so they match until edited.
  if (values_.reserve) values_.password = values_.confirm = kStoredMask;
  // Computed once at load: the proxy choice is locked only on a non-member machine whose proxy
  // setting is off.
  proxyDisabled_ = !context_.domainMember && !values_.proxy;
  loaded_ = values_;
  // Apply compares against this to decide whether a restart is due.
  loadedInForce_ = values_.type != kChallengeOff;
}

void LocalPage::OnShown() {
  // Repeated activations show the warnings only the first time.
  if (shown_) return;
  shown_ = true;
  if (!context_.recordPresent && !values_.proxy) asker_.Tell(278, Icon::kWarning);
  if (!context_.domainMember && values_.proxy) asker_.Tell(279, Icon::kWarning);
}

LocalPage::Enabling LocalPage::enabling() const {
  Enabling e;
  bool on = values_.type != kChallengeOff;
  e.groupVisible = NeedsGroup(values_.type);
  e.options = e.serviceBox = e.direct = e.screenSaver = e.reserve = on;
  e.proxy = on && !proxyDisabled_;
  // Sending the domain name applies only to the direct road.
  e.sendDomainName = on && !values_.proxy;
  e.password = on && values_.reserve;
  return e;
}

bool LocalPage::Changed() const { return typed_ || !SameSettings(values_, loaded_); }

void LocalPage::SetType(int type) {
  values_.type = type;
  if (type == kChallengeOff) {
    // Turning the challenge OFF drops the reserve password and clears typed_, so nothing stale is
    // sealed later.
    values_.reserve = false;
    typed_ = false;
    Wipe(values_.password);
    Wipe(values_.confirm);
  }
}

void LocalPage::ChooseChallenge(int type) {
  if (type == values_.type) return;
  // "All users" needs Yes to question 220. If reserve was off, it is forced on and marked typed,
  // so Leave then demands a new password.
  if (type == kChallengeAll) {
    if (!asker_.AskYesNo(220, Icon::kError, false)) return;  // the previous choice stays
    if (!values_.reserve) {
      values_.reserve = true;
      typed_ = true;
    }
  }
  SetType(type);
}

void LocalPage::SetGroup(const std::string& group) { values_.group = group; }

void LocalPage::ChooseRoad(bool proxy) {
  // Re-choosing the current road neither changes anything nor repeats a warning.
  if (proxy == values_.proxy) return;
  values_.proxy = proxy;
  if (!proxy && !context_.recordPresent) asker_.Tell(278, Icon::kWarning);
  if (proxy && !context_.domainMember) asker_.Tell(279, Icon::kWarning);
}

void LocalPage::ToggleSendDomainName(bool on) { values_.sendDomainName = on; }
void LocalPage::ToggleScreenSaver(bool on) { values_.screenSaver = on; }
void LocalPage::ToggleAllowNoToken(bool on) { values_.allowNoToken = on; }

void LocalPage::ToggleReserve(bool on) {
  values_.reserve = on;
  // Turning reserve on requires a fresh password; turning it off drops typed_.
  typed_ = on;
}

void LocalPage::EditPassword(const std::string& password, const std::string& confirm) {
  // Each field is cut to 12 characters. Any edit sets typed_, even one that leaves the text
  // unchanged.
  values_.password = password.substr(0, kMaxPassword);
  values_.confirm = confirm.substr(0, kMaxPassword);
  typed_ = true;
}

LeaveResult LocalPage::Leave() {
  if (!Changed()) return {};
  if (NeedsGroup(values_.type) && values_.group.empty()) {
    asker_.Tell(277, Icon::kError);
    return {false, "group"};
  }
  // A mismatch is reported before quality, so 213 wins over 214. Message 214 gets "6" and "12" as
  // inserts. Either failure wipes both fields.
  if (values_.reserve && typed_) {
    int message = 0;
    if (values_.password != values_.confirm) {
      message = 213;
    } else if (!Acceptable(values_.password)) {
      message = 214;
    }
    if (message != 0) {
      asker_.Tell(message, Icon::kError,
                  message == 214 ? std::vector<std::string>{std::to_string(kMinPassword), std::to_string(kMaxPassword)}
                                 : std::vector<std::string>{});
      Wipe(values_.password);
      Wipe(values_.confirm);
      return {false, "password"};
    }
  }
  return {};
}

bool LocalPage::Apply() {
  if (!Changed()) return true;
  const bool inForce = values_.type != kChallengeOff;
  const bool notAtTop = admin::LogonGateNotAtTop();
  // When the module is not at the top of the chain, the chain and PAM profile are left alone.
  // Taking it out only tells 281.
  if (notAtTop) {
    if (!inForce) asker_.Tell(281, Icon::kInformation, admin::ChainMessageInserts());
  } else {
    bool ok = true;
    // Taking out touches the chain only while it names our module: another
    // module's registration is never deleted.
    if (inForce || ChainNamesUs()) ok = admin::SetLogonModuleChain(inForce);
    // The PAM profile is set only after the chain step succeeds. Either failure tells 204 before
    // any setting is written.
    ok = ok && admin::SetLogonPamProfile(inForce, nullptr);
    if (!ok) {
      asker_.Tell(204, Icon::kError);
      return false;
    }
  }
  if (!WriteOnOff(kLogonGateKey, "UseKelProxy", values_.proxy)) return Refuse(asker_, 262);
  if (!WriteOnOff(kLogonGateKey, "SendDomainName", values_.sendDomainName)) return Refuse(asker_, 254);
  if (!WriteDword(kLogonGateKey, "Enabled", static_cast<uint32_t>(values_.type))) return Refuse(asker_, 274);
  if (!WriteText(kLogonGateKey, "ChallengeGroup", values_.group)) return Refuse(asker_, 275);
  if (!WriteOnOff(kLogonGateKey, "ScreenSaver", values_.screenSaver)) return Refuse(asker_, 205);
  if (!WriteOnOff(kLogonGateKey, "AllowUsersWithoutToken", values_.allowNoToken)) return Refuse(asker_, 274);
  bool reserveOk = WriteOnOff(kLogonGateKey, "ReserveOption", values_.reserve);
  // Reserve off removes any stored password.
  if (reserveOk && !values_.reserve) DeleteValue(kLogonGateKey, "ReservePassword");
  if (reserveOk && values_.reserve && typed_) {
    // Sealing goes into a fixed stack buffer that is zeroed afterwards, whether or not sealing and
    // writing succeeded.
    uint8_t stored[reserve::kStoredSize];
    reserveOk = reserve::SealPassword(values_.password.c_str(), true, stored) &&
                WriteSecret(kLogonGateKey, "ReservePassword", stored, sizeof stored);
    std::memset(stored, 0, sizeof stored);
  }
  if (!reserveOk) {
    // Earlier writes stay. loaded_ is not updated, so the page still counts as changed.
    values_.reserve = false;
    return Refuse(asker_, 206);
  }
  // Set only when the chain was handled and the in-force state differs from the last load or
  // apply. Once set it stays.
  if (!notAtTop && !restartPending_ && inForce != loadedInForce_) restartPending_ = true;
  // After sealing, the typed password is replaced by the mask in both fields.
  if (values_.reserve && typed_) values_.password = values_.confirm = kStoredMask;
  typed_ = false;
  loaded_ = values_;
  loadedInForce_ = inForce;
  return true;
}

// An unchanged page closes without asking; otherwise No is the default answer.
bool LocalPage::QueryCancel() { return !Changed() || asker_.AskYesNo(209, Icon::kQuestion, true); }

}  // namespace qv::panel
