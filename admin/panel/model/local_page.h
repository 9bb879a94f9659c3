// The Local page: the logon module's challenge (SOFTWARE\Tavrik\LOGONGATE)
// and its place in the logon-module chain.
#pragma once

#include <string>

#include "admin/panel/model/asker.h"
#include "admin/panel/model/page.h"

namespace qv::panel {

class LocalPage {
 public:
  // One field per control.
  struct Values {
    int type = 0;                 // challenge list: 0 OFF .. 3 All users except
    std::string group;            // group field (set through the group picker)
    bool proxy = false;           // "Use Vexa &KEL/Server Authentication By Proxy" (else Directly)
    bool sendDomainName = false;  // "Send &Domain and Username to KEL/Server"
    bool screenSaver = false;     // "&Enable Screen Locker Security"
    bool reserve = false;         // "Enable &Reserve Password"
    bool allowNoToken = false;    // AllowUsersWithoutToken: challenged accounts without a token pass (logged)
    std::string password;         // "&Password:" (twelve blanks while a stored one is on)
    std::string confirm;          // "C&onfirm:"
  };
  struct Enabling {
    bool groupVisible = false;    // group field and "Select..."
    bool options = false;         // the options box
    bool serviceBox = false;      // "Authentication Service" box
    bool direct = false;
    bool proxy = false;
    bool sendDomainName = false;
    bool screenSaver = false;
    bool reserve = false;
    bool password = false;        // both fields and their labels
  };
  struct Context {
    bool localInForce = false;    // the logon-module check's flag
    bool recordPresent = false;   // authconf.rec exists
    bool domainMember = false;
  };
  static constexpr size_t kMaxPassword = 12;  // both fields

  LocalPage(Asker& asker, const Context& context);
  ~LocalPage();
  LocalPage(const LocalPage&) = delete;
  LocalPage& operator=(const LocalPage&) = delete;

  const Values& values() const { return values_; }
  Enabling enabling() const;
  bool Changed() const;
  bool passwordTyped() const { return typed_; }
  bool restartPending() const { return restartPending_; }

  // Warnings 278/279 due at opening; call each time the page becomes
  // active (they are shown the first time only).
  void OnShown();

  // Event handlers.
  void ChooseChallenge(int type);            // "All users" asks 220
  void SetGroup(const std::string& group);   // the group picker's result
  void ChooseRoad(bool proxy);               // warnings 278 / 279
  void ToggleSendDomainName(bool on);
  void ToggleScreenSaver(bool on);
  void ToggleAllowNoToken(bool on);
  void ToggleReserve(bool on);
  // Any edit of either field; each is cut to 12 characters.
  void EditPassword(const std::string& password, const std::string& confirm);

  // Kill-active validation (277, 213, 214).
  LeaveResult Leave();
  // Writes the page when changed; false at the first failure (its message told).
  bool Apply();
  // Cancel: 209 when changed; true when the sheet may close.
  bool QueryCancel();

 private:
  void Load();
  void SetType(int type);

  Asker& asker_;
  Context context_;
  Values values_;
  Values loaded_;
  bool typed_ = false;
  bool proxyDisabled_ = false;
  bool restartPending_ = false;
  bool loadedInForce_ = false;
  bool shown_ = false;
};

}  // namespace qv::panel
