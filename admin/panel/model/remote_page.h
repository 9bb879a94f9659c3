// The Remote page: the dial-in security dialog's challenge
// (SOFTWARE\Tavrik\DIALGATE) and its security-host registration.
#pragma once

#include <string>

#include "admin/panel/model/asker.h"
#include "admin/panel/model/page.h"

namespace qv::panel {

class RemotePage {
 public:
  struct Values {
    int type = 0;
    std::string group;
    bool noUsernameInEventLog = false;   // "&Do Not Resolve Username in Event Log Messages"
    bool validateUsernames = false;      // "&Enable \"Invalid Username\" Prompt During Authentication"
    bool domainPromptDisabled = false;   // "Disable &Prompting for Domain Name"
    std::string defaultDomain;           // "De&fault Domain:" (at most 32)
    bool bannerEnabled = false;          // "Enable &Logon Greeting"
    std::string bannerText;              // greeting (multi-line, at most 1000)
    bool sendDomainName = false;         // "Send Domain and &Username to Vexa KEL/Server"
  };
  struct Enabling {
    bool groupVisible = false;
    bool noUsernameInEventLog = false;
    bool validateUsernames = false;
    bool domainPromptDisabled = false;
    bool defaultDomain = false;
    bool bannerEnabled = false;
    bool bannerText = false;
    bool sendDomainName = false;
  };
  static constexpr size_t kMaxDefaultDomain = 32;
  static constexpr size_t kMaxBannerText = 1000;

  RemotePage(Asker& asker, bool rasSecurityOn);

  const Values& values() const { return values_; }
  Enabling enabling() const;
  bool Changed() const;
  bool restartPending() const { return restartPending_; }
  // RAS security as last applied (the Advanced page's time-outs follow it).
  bool securityOn() const { return loadedSecurityOn_; }

  void ChooseChallenge(int type);
  void SetGroup(const std::string& group);
  void ToggleValidateUsernames(bool on);   // on asks 244; No unticks
  void ToggleNoUsernameInEventLog(bool on);
  void ToggleDomainPromptDisabled(bool on);
  void SetDefaultDomain(const std::string& domain);
  void ToggleBanner(bool on);
  void SetBannerText(const std::string& text);
  void ToggleSendDomainName(bool on);

  LeaveResult Leave();   // 277, 240
  bool Apply();          // 202, 274, 275, 241, 237, 238, 242, 243, 254, 245
  bool QueryCancel();    // 210

 private:
  void Load(bool rasSecurityOn);

  Asker& asker_;
  Values values_;
  Values loaded_;
  bool restartPending_ = false;
  bool loadedSecurityOn_ = false;
};

}  // namespace qv::panel
