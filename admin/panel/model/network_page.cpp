/*
 * Models the Network page: it loads the challenge settings from the network key, tracks edits
 * against a loaded snapshot, checks them on Leave and writes them on Apply. Certificate state
 * comes from the certificate agent through RefreshCertificate, which Load runs before choosing the
 * type and which Import and Delete run again after their flows. A type other than OFF is loaded
 * only when a certificate is installed. CertificateAsker passes the certificate flows' numbered
 * errors on to the page's Asker.
 */
#include "admin/panel/model/network_page.h"

#include "admin/panel/model/certificate_asker.h"
#include "admin/panel/model/settings_values.h"
#include "admin/panel/model/texts.h"
#include "qvcert.h"

namespace qv::panel {
namespace {

bool Same(const NetworkPage::Values& a, const NetworkPage::Values& b) {
  return a.type == b.type && a.group == b.group && a.lifetime == b.lifetime && a.sendDomainName == b.sendDomainName &&
         a.mode == b.mode;
}

// Turns a null C string from the certificate info into an empty string.
std::string Text(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

void CertificateAsker::Tell(uint32_t number, const std::string& text) {
  // 268 to 271 carry the service error's text in their %s.
  const std::string prefix = Format(static_cast<int>(number));
  // For 268 to 271 the first Format(number).size() characters of the service text are dropped and
  // the rest fills the message's argument; shorter texts and all other numbers are told without
  // arguments.
  if (number >= 268 && number <= 271 && text.size() >= prefix.size()) {
    asker_.Tell(static_cast<int>(number), Icon::kError, {text.substr(prefix.size())});
  } else {
    asker_.Tell(static_cast<int>(number), Icon::kError);
  }
}

NetworkPage::NetworkPage(Asker& asker) : asker_(asker) { Load(); }

void NetworkPage::Load() {
  uint32_t enabled = ReadDword(kNetworkKey, "Enabled");
  enabled_ = enabled != 0;
  RefreshCertificate();
  values_ = {};
  // installed_ was just set by RefreshCertificate; without a certificate the type loads as OFF
  // even when Enabled is set, while enabled_ still follows the stored value.
  values_.type = installed_ && enabled_ ? static_cast<int>(enabled) : kChallengeOff;
  values_.group = ReadText(kNetworkKey, "ChallengeGroup");
  values_.lifetime = static_cast<int>(ReadDword(kNetworkKey, "SessionCertLifetime"));
  values_.sendDomainName = ReadDword(kNetworkKey, "SendDomainName") != 0;
  values_.mode = static_cast<int>(ReadDword(kNetworkKey, "TestMode"));
  // Snapshot compared by Changed; only a fully successful Apply replaces it.
  loaded_ = values_;
  loadedEnabled_ = enabled_;
}

void NetworkPage::RefreshCertificate() {
  // Reset first, so any early return leaves the no-certificate state: text 1016 as the name and
  // empty properties.
  installed_ = false;
  certName_ = Format(1016);
  properties_ = {};
  uint8_t* cert = nullptr;
  uint32_t length = 0;
  if (CMAgentGetDCCert(&cert, &length) != QV_OK || cert == nullptr) return;
  installed_ = true;
  CMCertInfo* info = nullptr;
  // If the info cannot be read, the certificate still counts as installed but the name stays text
  // 1016.
  if (CMGetCertInfo(cert, length, &info) == QV_OK && info != nullptr) {
    properties_ = {Text(info->subject), Text(info->issuer),  Text(info->notBefore),
                   Text(info->notAfter), Text(info->version), Text(info->serial)};
    static const std::string kCommonName = "Common Name=";
    size_t at = properties_.subject.find(kCommonName);
    // Takes everything after "Common Name=" to the end of the subject, e.g. "O=Corp, Common
    // Name=dc1" gives "dc1"; without that marker the whole subject is used.
    certName_ = at == std::string::npos ? properties_.subject : properties_.subject.substr(at + kCommonName.size());
    CMDestroyCertInfo(info);
  }
  CMDestroyCert(cert, length);
}

void NetworkPage::OnShown() {
  // Latched, so the test-mode warning can appear on the first activation only.
  if (shown_) return;
  shown_ = true;
  if (values_.type != kChallengeOff && values_.mode != 0) asker_.Tell(273, Icon::kWarning);
}

NetworkPage::Enabling NetworkPage::enabling() const {
  Enabling e;
  e.view = e.remove = e.challenge = installed_;
  e.groupVisible = NeedsGroup(values_.type);
  e.options = values_.type != kChallengeOff;
  return e;
}

bool NetworkPage::Changed() const { return enabled_ != loadedEnabled_ || !Same(values_, loaded_); }

void NetworkPage::ChooseChallenge(int type) {
  bool was = enabled_;
  values_.type = type;
  enabled_ = type != kChallengeOff;
  // Warns only on a switch from off to on while a test mode is set.
  if (!was && enabled_ && values_.mode != 0) asker_.Tell(273, Icon::kWarning);
}

void NetworkPage::SetGroup(const std::string& group) { values_.group = group; }
void NetworkPage::SetLifetime(int hours) { values_.lifetime = hours; }
void NetworkPage::ToggleSendDomainName(bool on) { values_.sendDomainName = on; }

void NetworkPage::ChooseMode(int mode) {
  // Choosing the current mode again tells nothing.
  if (mode == values_.mode) return;
  values_.mode = mode;
  asker_.Tell(273, Icon::kWarning);
}

bool NetworkPage::View(CertificateProperties* out) const {
  if (!installed_) return false;
  *out = properties_;
  return true;
}

bool NetworkPage::Import(const ImportChoice& choice) {
  CertificateAsker ui(asker_, choice);
  admin::ImportCertificate(ui);
  RefreshCertificate();
  return installed_;
}

bool NetworkPage::Delete() {
  CertificateAsker ui(asker_, {});
  bool deleted = false;
  admin::DeleteCertificate(ui, &deleted);
  // The certificate state is refreshed even when nothing was deleted.
  RefreshCertificate();
  if (!deleted) return false;
  values_.type = kChallengeOff;
  enabled_ = false;
  // With the sheet's callback every page is applied; without it, only this page.
  return applyAll_ ? applyAll_() : Apply();
}

LeaveResult NetworkPage::Leave() {
  if (!Changed()) return {};
  // The group check runs before the range check, so a call tells at most one message.
  if (NeedsGroup(values_.type) && values_.group.empty()) {
    asker_.Tell(277, Icon::kError);
    return {false, "group"};
  }
  if (values_.lifetime < 0 || values_.lifetime > kMaxLifetime) {
    asker_.Tell(250, Icon::kError, {"0", std::to_string(kMaxLifetime)});
    // An out-of-range lifetime is put back to the loaded value, e.g. 101 returns to 8.
    values_.lifetime = loaded_.lifetime;
    return {false, "lifetime"};
  }
  return {};
}

bool NetworkPage::Apply() {
  if (!Changed()) return true;
  // Writes stop at the first failure, each with its own message; later values stay unwritten and
  // the snapshot is kept, so Changed stays true. Enabled is written again next and ends up holding
  // the type, e.g. 3 for All users except.
  if (!WriteDword(kNetworkKey, "Enabled", enabled_ ? 1 : 0)) return Refuse(asker_, 251);
  if (!WriteDword(kNetworkKey, "Enabled", static_cast<uint32_t>(values_.type))) return Refuse(asker_, 274);
  if (!WriteText(kNetworkKey, "ChallengeGroup", values_.group)) return Refuse(asker_, 275);
  if (!WriteDword(kNetworkKey, "SessionCertLifetime", static_cast<uint32_t>(values_.lifetime))) return Refuse(asker_, 253);
  if (!WriteDword(kNetworkKey, "SendDomainName", values_.sendDomainName ? 1 : 0)) return Refuse(asker_, 254);
  if (!WriteDword(kNetworkKey, "TestMode", static_cast<uint32_t>(values_.mode))) return Refuse(asker_, 272);
  loaded_ = values_;
  loadedEnabled_ = enabled_;
  return true;
}

// An unchanged page closes without asking; otherwise the answer to question 255 decides.
bool NetworkPage::QueryCancel() { return !Changed() || asker_.AskYesNo(255, Icon::kQuestion, true); }

}  // namespace qv::panel
