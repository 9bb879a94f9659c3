// The authentication extension: the passcode pages and their answers, the
// cookies written after a log-in, log-off, and the hand-off between hosts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "kelclient.h"
#include "web/host.h"
#include "web/settings.h"
#include "web/state_store.h"
#include "web/templates.h"

namespace lantra {

// The key under which a hand-off token (its signed bytes, exactly) is held,
// and for how long: while it may still be valid (its lifetime, stamped up to
// the skew ahead).
std::string HandOffKey(const std::string& token);
int64_t HandOffHoldSeconds();

class CLantraExtension {
 public:
  const char* title() const { return "Vexa Web Access Authentication CGI Extension"; }
  // Where taken hand-off tokens are held (default: this process's memory);
  // `store` outlives the extension.
  void set_state_store(StateStore* store) { store_ = store ? store : &local_store_; }
  // Runs the command named by the query string (Default without one).
  void HttpExtensionProc(host::ExtensionRequest& request);

 private:
  struct Params {
    std::string username = "~", referrer = "~", passcode = "~", nextprn = "~", newpin = "~";
    int pintype = 0;
  };
  void Default(host::ExtensionRequest& r, Params& p);
  void Logoff(host::ExtensionRequest& r, const std::string& referrer);
  void DomainAuth(host::ExtensionRequest& r, const std::string& data);

  void PassCode(host::ExtensionRequest& r, LANTRA_SETTINGS& s, const Params& p);
  void NextPRN(host::ExtensionRequest& r, LANTRA_SETTINGS& s, const Params& p);
  void NewPIN(host::ExtensionRequest& r, LANTRA_SETTINGS& s, const Params& p);
  void PromptforPIN(host::ExtensionRequest& r, LANTRA_SETTINGS& s, KEL_HANDLE handle, const KEL_PIN_PARAMS& rules,
                    const std::string& message, const Params& p);
  void PromptUser(host::ExtensionRequest& r, LANTRA_SETTINGS& s, int index, KEL_HANDLE handle,
                  const std::string& message, const std::string& user, const std::string& return_url, int max_pin = 0,
                  int min_pin = 0, int alphanumeric = 0, const char* system_pin = "",
                  const char* message_kind = kMessageError);
  void PromptSysgen(host::ExtensionRequest& r, LANTRA_SETTINGS& s, KEL_HANDLE handle, const char* system_pin,
                    const std::string& return_url);
  void CreateCookie(host::ExtensionRequest& r, LANTRA_SETTINGS& s, const std::string& user, const std::string& nonce,
                    const char* shell, const std::string& return_url);
  std::string SetV44Cookie(host::ExtensionRequest& r, LANTRA_SETTINGS& s, const std::string& user,
                           const std::string& nonce, const char* shell, bool domain, bool cross_site);

  LocalStateStore local_store_;
  StateStore* store_ = &local_store_;
};

// Where the browser may be sent back to: a path of this site, or an
// absolute http(s) URL of this host or of a configured host; "/" otherwise.
// Reads the host list under the record's lock.
std::string SafeReturnUrl(const std::string& url, const std::string& server_name, LANTRA_SETTINGS& s);

}  // namespace lantra
