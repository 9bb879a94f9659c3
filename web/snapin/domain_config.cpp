/*
 * Loads, checks and saves a site's domain-cookie settings, moving fields between the stored
 * settings record and DomainPage. LoadDomainPage strips the trailing '=' that ApplyDomainPage
 * appends to the cookie name, so names round-trip between the two. ApplyDomainPage stops at the
 * first failed check, in this order: reserved cookie name, lengths, host URLs, then domain
 * verification when UseDomain is set. It shows that failure through the Prompter; only when all
 * checks pass does it reload, overwrite and save the record. Domain verification resolves each
 * binding's host forward and back through the current resolver.
 */
#include "web/snapin/domain_config.h"

#include <strings.h>

#include <cctype>
#include <memory>
#include <new>

#include "platform/host/host.h"
#include "platform/resolver/resolver.h"
#include "web/bindings.h"
#include "web/metabase_ops.h"

namespace lantra::snapin {

using namespace qv::mb;

namespace {

// The nothrow allocation yields null on failure, which callers turn into E_OUTOFMEMORY instead of
// an exception.
std::unique_ptr<LANTRA_SETTINGS> NewSettings() {
  return std::unique_ptr<LANTRA_SETTINGS>(new (std::nothrow) LANTRA_SETTINGS);
}

// Case-insensitive suffix test with no label boundary of its own; because callers give the domain
// a leading dot, "a.example.com" matches ".example.com" but "badexample.com" does not.
bool EndsWith(const std::string& name, const std::string& domain) {
  return name.size() >= domain.size() &&
         strcasecmp(name.c_str() + name.size() - domain.size(), domain.c_str()) == 0;
}

// "address:port:host" -> host (may be empty).
std::string BindingHost(const std::string& binding) {
  Binding b;
  return ParseBinding(binding, &b) ? b.host : std::string();
}

enum class Verdict { kPass, kNoMatch, kLookupFailed, kHostNameFailed };

// An empty host stands for this computer's name. A host already ending with the domain passes with
// no lookup; otherwise a dotted IPv4 literal is used as is or the name is resolved forward, and
// the address's reverse name must end with the domain.
Verdict CheckHost(std::string host, const std::string& domain, int* error) {
  if (host.empty() && !qv::host::GetComputerName(&host)) {
    *error = -1;
    return Verdict::kHostNameFailed;
  }
  if (EndsWith(host, domain)) return Verdict::kPass;
  auto& resolver = qv::resolver::Current();
  uint32_t address = 0;
  if (!qv::resolver::ParseDottedIPv4(host.c_str(), &address)) {
    if (resolver.Forward(host.c_str(), &address, error) != qv::resolver::Result::kOk) return Verdict::kLookupFailed;
  }
  char name[256];
  // A failed reverse lookup is not reported separately; it ends as kNoMatch, like a name outside
  // the domain.
  if (resolver.Reverse(address, name, sizeof name, error) == qv::resolver::Result::kOk && EndsWith(name, domain)) {
    return Verdict::kPass;
  }
  return Verdict::kNoMatch;
}

}  // namespace

int LoadDomainPage(const std::string& site, DomainPage* page, HRESULT* hr) {
  auto s = NewSettings();
  *hr = s ? Lantra_LoadSettings(nullptr, site.c_str(), s.get()) : E_OUTOFMEMORY;
  if (Failed(*hr)) return kMetabaseError;
  page->UseDomain = s->UseDomain;
  page->DomainName = s->DomainName;
  page->CookieName = s->CookieName;
  // Stored names end in '=', so "SID=" is shown as "SID"; an empty name stays empty.
  if (!page->CookieName.empty() && page->CookieName.back() == '=') page->CookieName.pop_back();
  page->CompatibleCookies = s->CompatibleCookies;
  page->MultipleDomains = s->MultipleDomains;
  page->DomainHosts = s->DomainHosts;
  page->secret_set = s->secret[0] != 0;
  return 0;
}

int CheckCookieName(const std::string& name, Prompter& prompter) {
  if (name == kReservedCookieNameText) {
    prompter.Show(kReservedCookieName, MessageText(kReservedCookieName));
    return kReservedCookieName;
  }
  return 0;
}

bool NormalizeHostUrl(const std::string& in, std::string* out) {
  std::string url = in;
  size_t start = url.rfind("http://", 0) == 0 ? 7 : url.rfind("https://", 0) == 0 ? 8 : 0;
  if (start == 0) return false;
  while (url.size() > start && url.back() == '/') url.pop_back();
  size_t i = start;
  auto host_char = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; };
  while (i < url.size() && host_char(static_cast<unsigned char>(url[i]))) ++i;
  if (i == start) return false;
  if (i < url.size() && url[i] == ':') {
    size_t port = i + 1, j = port;
    while (j < url.size() && std::isdigit(static_cast<unsigned char>(url[j]))) ++j;
    if (j == port) {
      url.resize(i);  // ":" without digits is cut off
    } else if (j != url.size()) {
      return false;
    }
  } else if (i != url.size()) {
    return false;
  }
  *out = url;
  return true;
}

// The dot is added in place, so the saved DomainName carries it. Plain then secure bindings are
// tried until one passes; failed lookups are shown without stopping the loop, and unreadable
// bindings are skipped.
bool CheckDomainName(const std::string& site, std::string* domain, Prompter& prompter) {
  if (domain->empty() || (*domain)[0] != '.') domain->insert(0, ".");
  for (bool secure : {false, true}) {
    std::vector<std::string> bindings;
    HRESULT hr = secure ? Lantra_GetSecureBindings(nullptr, site.c_str(), &bindings)
                        : Lantra_GetServerBindings(nullptr, site.c_str(), &bindings);
    if (Failed(hr)) continue;
    for (const std::string& b : bindings) {
      int error = 0;
      switch (CheckHost(BindingHost(b), *domain, &error)) {
        case Verdict::kPass:
          return true;
        case Verdict::kLookupFailed:
          prompter.Show(kLookupFailed, MessageText(kLookupFailed, error));
          break;
        case Verdict::kHostNameFailed:
          prompter.Show(kHostNameFailed, MessageText(kHostNameFailed, error));
          break;
        case Verdict::kNoMatch:
          break;
      }
    }
  }
  return prompter.Ask(kAskUnverifiedDomain, MessageText(kAskUnverifiedDomain));
}

int ApplyDomainPage(const std::string& site, DomainPage page, Prompter& prompter, HRESULT* hr) {
  *hr = S_OK;
  if (int m = CheckCookieName(page.CookieName, prompter)) return m;
  // Checked before the dot is added, so a 63-character name becomes 64 after CheckDomainName and
  // is cut back to 63 just below.
  if (page.DomainName.size() > kMaxDomainName || page.CookieName.size() > kMaxCookieName) {
    *hr = E_INVALIDARG;
    prompter.Show(kMetabaseError, MessageText(kMetabaseError, *hr));
    return kMetabaseError;
  }
  // Host URLs are validated even when UseDomain is off; the first bad one aborts with nothing
  // saved.
  std::vector<std::string> hosts;
  for (const std::string& h : page.DomainHosts) {
    std::string url;
    if (!NormalizeHostUrl(h, &url)) {
      prompter.Show(kBadUrl, MessageText(kBadUrl));
      return kBadUrl;
    }
    hosts.push_back(url);
  }
  if (page.UseDomain && !CheckDomainName(site, &page.DomainName, prompter)) return kAskUnverifiedDomain;
  if (page.DomainName.size() > kMaxDomainName) page.DomainName.resize(kMaxDomainName);
  auto s = NewSettings();
  *hr = s ? Lantra_LoadSettings(nullptr, site.c_str(), s.get()) : E_OUTOFMEMORY;
  if (!Failed(*hr)) {
    s->UseDomain = page.UseDomain;
    page.DomainName.copy(s->DomainName, kMaxDomainName);
    s->DomainName[page.DomainName.size()] = '\0';
    // A 30-character name becomes 31 with '='; the copy leaves room for the terminating NUL.
    std::string token = page.CookieName.empty() ? "" : page.CookieName + "=";
    token.copy(s->CookieName, sizeof s->CookieName - 1);
    s->CookieName[token.size()] = '\0';
    s->CompatibleCookies = page.CompatibleCookies;
    s->MultipleDomains = page.MultipleDomains;
    s->DomainHosts = hosts;
    *hr = Lantra_SaveSettings(nullptr, site.c_str(), s.get());
  }
  if (Failed(*hr)) {
    prompter.Show(kMetabaseError, MessageText(kMetabaseError, *hr));
    return kMetabaseError;
  }
  return 0;
}

}  // namespace lantra::snapin
