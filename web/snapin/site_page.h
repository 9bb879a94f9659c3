// The web site page: the agent's status on the site, the protection of its
// root, and the site's cookie and security options.
#pragma once

#include <cstdint>
#include <string>

#include "platform/metabase/metabase.h"
#include "web/snapin/messages.h"

namespace lantra::snapin {

using qv::mb::HRESULT;

struct SitePage {
  bool enabled = false;       // status 3
  bool protect = false;       // LantraSecured of the site's root
  bool protect_inherited = false;
  int32_t AbsoluteExpire = 0;
  int32_t ExpireAfter = 0;
  int32_t RequireSecure = 0;
  int32_t RedirectSecure = 0;
  int32_t DisableOnFail = 0;
  int32_t GroupSecurity = 0;
  int32_t SendDomain = 0;
  int32_t NoCacheClient = 0;
  std::string TemplatesPath;  // up to 127 characters
  bool secure_port = false;   // the site has a secure binding
};

inline constexpr size_t kMaxTemplatesPath = 127;

// 0, or kMetabaseError with *hr.
int LoadSitePage(const std::string& site, SitePage* page, HRESULT* hr);

// The page's controls. Each returns false, leaving the page as it was,
// when the control is disabled in the page's present state.
// Checking the redirect box asks kAskRedirect; No leaves it unchecked.
bool SetRedirectSecure(SitePage* page, bool on, Prompter& prompter);
// Unchecking the disable box asks kAskKeepServing; No leaves it checked.
bool SetDisableOnFail(SitePage* page, bool on, Prompter& prompter);
bool SetRequireSecure(SitePage* page, bool on);
// Every option but the status needs the feature enabled.
bool OptionsEnabled(const SitePage& page);

// Applies the page: the expiration range (kBadExpiration), the domain secret
// (kNoDomainSecret), then saves the settings (which moves LastSavedTime so
// that running agents reload), the protection when `protect_changed` (with
// `recursive`), and the status. Returns 0 or the message shown.
int ApplySitePage(const std::string& site, const SitePage& page, bool protect_changed, bool recursive,
                  Prompter& prompter, HRESULT* hr);

}  // namespace lantra::snapin
