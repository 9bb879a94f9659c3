// The Network page: the domain controller's challenge
// (SOFTWARE\Tavrik\QVNetwork) and its certificate.
#pragma once

#include <functional>
#include <string>

#include "admin/panel/model/asker.h"
#include "admin/panel/model/page.h"

namespace qv::panel {

// The six texts of dialog 135 ("Server Certificate Properties").
struct CertificateProperties {
  std::string subject, issuer, startDate, endDate, version, serialNumber;
};

// What an import asks besides questions: the certificate file (false when
// the file dialog was cancelled) and the key file's password (dialog 125).
struct ImportChoice {
  std::function<bool(std::string* path)> chooseFile;
  std::function<std::string()> password;
};

class NetworkPage {
 public:
  struct Values {
    int type = 0;                 // challenge list
    std::string group;
    int lifetime = 0;             // "Session Certificate &lifetime:" (hours, 0..100)
    bool sendDomainName = false;  // "Send Domain and &Username to Vexa KEL/Server"
    int mode = 0;                 // 0 Normal, 1 Silent test, 2 Interactive test
  };
  struct Enabling {
    bool view = false;            // "&View..."
    bool remove = false;          // "&Delete"
    bool challenge = false;       // the challenge box and list
    bool groupVisible = false;
    bool options = false;         // options, mode, lifetime, send domain
  };
  static constexpr int kMaxLifetime = 100;

  explicit NetworkPage(Asker& asker);

  const Values& values() const { return values_; }
  Enabling enabling() const;
  bool Changed() const;
  bool enabled() const { return enabled_; }
  bool certificateInstalled() const { return installed_; }
  // The name field: the certificate's common name, or text 1016.
  const std::string& certificateName() const { return certName_; }

  // Warning 273 when opened with a type and a test mode; call each time the
  // page becomes active (shown the first time only).
  void OnShown();

  void ChooseChallenge(int type);          // 273 when switched on in a test mode
  void SetGroup(const std::string& group);
  void SetLifetime(int hours);             // checked when leaving
  void ToggleSendDomainName(bool on);
  void ChooseMode(int mode);               // 273 on every change
  // "&View...": the certificate's properties; false without a certificate.
  bool View(CertificateProperties* out) const;
  // "&Import...": the import flow; returns the installed flag after it.
  bool Import(const ImportChoice& choice);
  // "&Delete": the deletion flow; on deletion the type becomes OFF and the
  // sheet applies every page. True when that apply succeeded (the sheet's
  // Cancel becomes Close).
  bool Delete();
  // The sheet's "apply every page" for Delete.
  void SetApplyAll(std::function<bool()> applyAll) { applyAll_ = std::move(applyAll); }

  LeaveResult Leave();   // 277, 250
  bool Apply();          // 251, 274, 275, 253, 254, 272
  bool QueryCancel();    // 255

 private:
  void Load();
  void RefreshCertificate();

  Asker& asker_;
  Values values_;
  Values loaded_;
  bool enabled_ = false;
  bool loadedEnabled_ = false;
  bool installed_ = false;
  std::string certName_;
  CertificateProperties properties_;
  std::function<bool()> applyAll_;
  bool shown_ = false;
};

}  // namespace qv::panel
