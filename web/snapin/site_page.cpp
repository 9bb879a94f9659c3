/*
 * Moves one site's settings between the metabase and a SitePage: LoadSitePage fills the page, the
 * Set functions change it under the dialog's enable rules, and ApplySitePage writes it back.
 * Applying reloads the stored settings and overlays only the page's fields, so the other settings
 * fields are saved as they were read. Every metabase failure on apply is shown through the
 * Prompter as kMetabaseError with the failing HRESULT.
 */
#include "web/snapin/site_page.h"

#include <memory>
#include <new>
#include <vector>

#include "web/bindings.h"
#include "web/metabase_ops.h"

namespace lantra::snapin {

using namespace qv::mb;

int LoadSitePage(const std::string& site, SitePage* page, HRESULT* hr) {
  uint32_t status = 0;
  *hr = Lantra_GetStatus(nullptr, site.c_str(), &status);
  auto s = std::unique_ptr<LANTRA_SETTINGS>(new (std::nothrow) LANTRA_SETTINGS);
  if (!s) *hr = E_OUTOFMEMORY;
  if (!Failed(*hr)) *hr = Lantra_LoadSettings(nullptr, site.c_str(), s.get());
  std::vector<std::string> secure;
  if (!Failed(*hr)) *hr = Lantra_GetSecureBindings(nullptr, site.c_str(), &secure);
  // A not-found answer counts as success, so a site with no secure bindings still loads, with
  // secure_port false.
  if (*hr == MB_E_DATA_NOT_FOUND) *hr = S_OK;
  if (Failed(*hr)) return kMetabaseError;
  uint32_t mark = Lantra_GetProtected(nullptr, (site + "/Root").c_str());
  // Only status 3 counts as enabled, matching the 3 or 1 that ApplySitePage writes.
  page->enabled = status == 3;
  page->protect = (mark & 1) != 0;
  // A mark of 3 sets both flags. A mark of 2 sets neither, because the inherited flag needs bit 1
  // as well.
  page->protect_inherited = (mark & 1) && (mark & 2);
  page->AbsoluteExpire = s->AbsoluteExpire;
  page->ExpireAfter = s->ExpireAfter;
  page->RequireSecure = s->RequireSecure;
  page->RedirectSecure = s->RedirectSecure;
  page->DisableOnFail = s->DisableOnFail;
  page->GroupSecurity = s->GroupSecurity;
  page->SendDomain = s->SendDomain;
  page->NoCacheClient = s->NoCacheClient;
  page->TemplatesPath = s->TemplatesPath;
  // As the agent reads it: the port of the first secure binding.
  Binding first;
  // Only the first secure binding is tried. If it fails to parse, secure_port stays false even
  // when later bindings would parse.
  page->secure_port = !secure.empty() && ParseBinding(secure.front(), &first);
  return 0;
}

bool OptionsEnabled(const SitePage& page) { return page.enabled; }

bool SetRequireSecure(SitePage* page, bool on) {
  // Require-secure needs both the enabled feature and a secure binding.
  if (!OptionsEnabled(*page) || !page->secure_port) return false;
  page->RequireSecure = on;
  return true;
}

bool SetRedirectSecure(SitePage* page, bool on, Prompter& prompter) {
  if (!OptionsEnabled(*page) || !page->secure_port || !page->RequireSecure) return false;
  // Only turning the box on from off asks. A No returns true with the page unchanged, because the
  // control was enabled and the user declined.
  if (on && !page->RedirectSecure && !prompter.Ask(kAskRedirect, MessageText(kAskRedirect))) return true;
  page->RedirectSecure = on;
  return true;
}

bool SetDisableOnFail(SitePage* page, bool on, Prompter& prompter) {
  if (!OptionsEnabled(*page)) return false;
  // Only turning the box off from on asks, and a No keeps it checked.
  if (!on && page->DisableOnFail && !prompter.Ask(kAskKeepServing, MessageText(kAskKeepServing))) return true;
  page->DisableOnFail = on;
  return true;
}

int ApplySitePage(const std::string& site, const SitePage& page, bool protect_changed, bool recursive,
                  Prompter& prompter, HRESULT* hr) {
  *hr = S_OK;
  // This check runs before any metabase access, so nothing is written. 0 and 1441 are rejected,
  // while 1 and 1440 pass.
  if (page.ExpireAfter < 1 || page.ExpireAfter > 1440) {
    prompter.Show(kBadExpiration, MessageText(kBadExpiration));
    return kBadExpiration;
  }
  auto s = std::unique_ptr<LANTRA_SETTINGS>(new (std::nothrow) LANTRA_SETTINGS);
  if (!s) *hr = E_OUTOFMEMORY;
  if (!Failed(*hr)) *hr = Lantra_LoadSettings(nullptr, site.c_str(), s.get());
  // This tests the stored UseDomain and secret, not the page. Domain cookies with an empty secret
  // stop the apply before anything is saved.
  if (!Failed(*hr) && s->UseDomain && s->secret[0] == 0) {
    prompter.Show(kNoDomainSecret, MessageText(kNoDomainSecret));
    return kNoDomainSecret;
  }
  if (!Failed(*hr)) {
    // An overlong path fails *hr, so the save below is skipped and kMetabaseError is shown, even
    // though the fields are still copied.
    if (page.TemplatesPath.size() > kMaxTemplatesPath) *hr = E_INVALIDARG;
    s->AbsoluteExpire = page.AbsoluteExpire;
    s->ExpireAfter = page.ExpireAfter;
    s->RequireSecure = page.RequireSecure;
    s->RedirectSecure = page.RedirectSecure;
    s->DisableOnFail = page.DisableOnFail;
    s->GroupSecurity = page.GroupSecurity;
    s->SendDomain = page.SendDomain;
    s->NoCacheClient = page.NoCacheClient;
    page.TemplatesPath.copy(s->TemplatesPath, kMaxTemplatesPath);
    // copy() writes no terminator, so one is placed after the copied characters, at index 127 at
    // most.
    s->TemplatesPath[std::min(page.TemplatesPath.size(), kMaxTemplatesPath)] = '\0';
  }
  if (!Failed(*hr)) *hr = Lantra_SaveSettings(nullptr, site.c_str(), s.get());
  // The root's protection is written only when the caller reports a change. It uses the same flags
  // as ApplyNodePage: 2 × recursive + protect.
  if (!Failed(*hr) && protect_changed) {
    *hr = Lantra_SetProtected(nullptr, (site + "/Root").c_str(), 2u * recursive + page.protect);
  }
  // The status is written last, so any earlier failure leaves the site's status as it was.
  if (!Failed(*hr)) *hr = Lantra_SetStatus(nullptr, site.c_str(), page.enabled ? 3 : 1);
  if (Failed(*hr)) {
    // The failing HRESULT fills the %x of the message.
    prompter.Show(kMetabaseError, MessageText(kMetabaseError, *hr));
    return kMetabaseError;
  }
  return 0;
}

}  // namespace lantra::snapin
