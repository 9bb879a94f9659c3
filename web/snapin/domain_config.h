// The domain configuration dialog: domain cookies, their name, the legacy
// cookies, and the other hosts of the domain.
#pragma once

#include <string>
#include <vector>

#include "platform/metabase/metabase.h"
#include "web/snapin/messages.h"

namespace lantra::snapin {

struct DomainPage {
  bool UseDomain = false;
  std::string DomainName;  // up to 63 characters
  std::string CookieName;  // up to 30; empty: the default name
  bool CompatibleCookies = false;
  bool MultipleDomains = false;
  std::vector<std::string> DomainHosts;
  bool secret_set = false;  // the site has a cookie secret
};

inline constexpr size_t kMaxDomainName = 63;
inline constexpr size_t kMaxCookieName = 30;
inline constexpr char kReservedCookieNameText[] = "vexa-local";
inline constexpr char kDefaultCookieNameText[] = "Default Cookie Name";

int LoadDomainPage(const std::string& site, DomainPage* page, qv::mb::HRESULT* hr);

// 0, or kReservedCookieName (shown; the caller keeps the previous name).
int CheckCookieName(const std::string& name, Prompter& prompter);

// The URL of another host: "http://" or "https://", a host of letters,
// digits, "-", "_" and ".", optionally ":" and a port; trailing slashes are
// dropped and a ":" not followed by digits is cut off. False when invalid.
bool NormalizeHostUrl(const std::string& in, std::string* out);

// The domain name (given a leading "." when it has none) against the host
// names of the site's bindings, then of its secure bindings: one whose
// resolved name ends with the domain passes. Shows kLookupFailed or
// kHostNameFailed for a failed look-up and asks kAskUnverifiedDomain when
// nothing passes. Returns true to go on.
bool CheckDomainName(const std::string& site, std::string* domain, Prompter& prompter);

// OK of the dialog: the checks above when UseDomain is set, then the
// settings are saved. Returns 0 or the message that stopped it (for the
// question, kAskUnverifiedDomain after No).
int ApplyDomainPage(const std::string& site, DomainPage page, Prompter& prompter, qv::mb::HRESULT* hr);

}  // namespace lantra::snapin
