/*
 * Reads and writes per-site settings, the cookie secret and protection flags in a metabase, for
 * sites under /LM/W3SVC/<number> on the local machine only. Public entry points resolve the site
 * key through SiteKeyPath and OpenSite, open it with OpenKeyRetry, and keep most values under the
 * site's "Lantra" subkey. MD_LAST_SAVED_TIME acts as a change stamp: every save and every
 * reloading secret write moves it forward, and Lantra_LoadSettings returns early while the
 * caller's record still holds the current stamp. Lantra_GetStatus creates the "Lantra" subkey and
 * its defaults on a site's first visit. Lantra_SetStatus adds or removes the filter keys, the
 * extension directory and the filter load order.
 */
#include "web/metabase_ops.h"

#include <openssl/rand.h>
#include <strings.h>

#include <cstring>

#include "platform/metabase/mbtext.h"
#include "web/bindings.h"
#include "web/properties.h"
#include "web/timebase.h"
#include "web/trace.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraMB";

using namespace qv::mb;
constexpr uint32_t kRead = METADATA_PERMISSION_READ;
constexpr uint32_t kReadWrite = METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;
// Property ids used only by Lantra_SetStatus when it sets up Root/Lantra as an application
// directory with execute access.
constexpr uint32_t MD_APP_ROOT = 2103;
constexpr uint32_t MD_APP_ISOLATED = 2104;
constexpr uint32_t MD_ACCESS_EXECUTE = 4;

// Null, empty or "localhost" in any case counts as local; any other name makes callers fail with
// E_INVALIDARG, or return 0 in Lantra_GetProtected.
bool LocalMachine(const char* machine) {
  return !machine || !*machine || strcasecmp(machine, "localhost") == 0;
}

// Copies the text and its terminating NUL only when both fit: with N = 8 at most 7 characters are
// accepted. On false, out is left untouched.
template <size_t N>
bool CopyText(const std::string& value, char (&out)[N]) {
  if (value.size() >= N) return false;
  std::memcpy(out, value.c_str(), value.size() + 1);
  return true;
}

// The stored DWORD is read back as signed; any result other than S_OK from the "Lantra" subkey
// yields the fallback.
int32_t ReadNumber(Key& key, uint32_t id, int32_t fallback) {
  uint32_t v;
  return key.GetDword("Lantra", id, &v) == S_OK ? static_cast<int32_t>(v) : fallback;
}

// Reads a text into a fixed field; a missing or over-long value takes the
// fallback (over-long ones are traced).
template <size_t N>
void ReadText(Key& key, uint32_t id, const char* name, const std::string& fallback, char (&out)[N]) {
  std::string v;
  if (key.GetString("Lantra", id, &v) == S_OK) {
    if (CopyText(v, out)) return;
    LANTRA_TRACE(8, "%s is longer than %zu characters; the default applies", name, N - 1);
  }
  CopyText(fallback, out);
}

// Rejects remote machines and paths that don't name a numbered site. *site receives the canonical
// "/LM/W3SVC/<n>" key even when the open then fails.
HRESULT OpenSite(const char* machine, const char* site_path, uint32_t access, Key* key,
                 std::string* site = nullptr) {
  std::string s;
  if (!LocalMachine(machine) || !SiteKeyPath(site_path, &s)) return E_INVALIDARG;
  if (site) *site = s;
  return OpenKeyRetry(s, access, key);
}

// Splits at every comma and keeps empty items and spaces: "a,,b" gives "a", "", "b"; "a," gives
// "a", ""; and "" gives one empty item.
std::vector<std::string> SplitOrder(const std::string& order) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i <= order.size()) {
    size_t c = order.find(',', i);
    if (c == std::string::npos) c = order.size();
    items.push_back(order.substr(i, c - i));
    i = c + 1;
  }
  return items;
}

// Strips spaces and tabs at both ends; an all-blank input gives "".
std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A new cookie secret. A first byte of 0 reads as "no secret" to the
// management pages: drawn again then.
HRESULT NewSecret(uint8_t out[kSecretSize]) {
  do {
    // A failure of the random generator is reported as E_OUTOFMEMORY.
    if (RAND_bytes(out, kSecretSize) != 1) return E_OUTOFMEMORY;
  } while (out[0] == 0);
  return S_OK;
}

// ORs every byte together; true when n is 0.
bool AllZero(const uint8_t* p, size_t n) {
  uint8_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= p[i];
  return any == 0;
}

// Stores the secret as kSecretSize bytes of binary MD_DOMAIN_DATA with the METADATA_SECURE
// attribute.
HRESULT WriteSecret(Key& site, const uint8_t secret[kSecretSize]) {
  return site.SetData("Lantra", Record{MD_DOMAIN_DATA, METADATA_SECURE, IIS_MD_UT_SERVER, BINARY_METADATA,
                                       std::string(reinterpret_cast<const char*>(secret), kSecretSize), {}});
}

// Only a value of exactly kSecretSize bytes counts. The copy just read is wiped before returning.
bool HasStoredSecret(Key& site) {
  Record r{MD_DOMAIN_DATA, 0, 0, BINARY_METADATA, {}, {}};
  bool stored = site.GetData("Lantra", &r) == S_OK && r.data.size() == kSecretSize;
  OPENSSL_cleanse(r.data.data(), r.data.size());
  return stored;
}

// Saves a new secret when the site has none; with `reload`, moves
// LastSavedTime on so that running processes load it.
HRESULT EnsureSecret(Key& site, bool* made, bool reload) {
  if (made) *made = false;
  if (HasStoredSecret(site)) return S_OK;
  // Without write rights for shared secrets, E_ACCESSDENIED is returned and *made stays false.
  if (!WritesSharedSecrets()) return E_ACCESSDENIED;
  uint8_t secret[kSecretSize];
  HRESULT hr = NewSecret(secret);
  if (!Failed(hr)) hr = WriteSecret(site, secret);
  OPENSSL_cleanse(secret, sizeof secret);
  uint32_t saved = 0;
  // The new stamp is the current time if that is later than the stored one, otherwise the stored
  // stamp plus 1: stored 500, now 500 gives 501. If the stamp read fails, saved stays 0.
  if (!Failed(hr) && reload) {
    site.GetDword("Lantra", MD_LAST_SAVED_TIME, &saved);
    int32_t now = static_cast<int32_t>(LocalTime());
    hr = site.SetDword("Lantra", MD_LAST_SAVED_TIME,
                       static_cast<uint32_t>(now > static_cast<int32_t>(saved) ? now : static_cast<int32_t>(saved) + 1));
  }
  if (!Failed(hr) && made) *made = true;
  return hr;
}

// Root gets MD_LANTRA_SECURED = 0, inheritable, so nodes below read as unprotected. The numeric
// defaults equal the fallbacks in Lantra_LoadSettings, for example 15 for ExpireAfter and 1 for
// DisableOnFail. Writing stops at the first failure, and values already written stay.
HRESULT WriteSiteDefaults(Key& site) {
  HRESULT hr;
  if (Failed(hr = site.SetDword("Root", MD_LANTRA_SECURED, 0, IIS_MD_UT_FILE, METADATA_INHERIT))) return hr;
  if (Failed(hr = site.SetString("Lantra", MD_KEY_TYPE, kSiteKeyType))) return hr;
  const struct {
    uint32_t id, value;
  } numbers[] = {{MD_USE_DOMAIN, 0},     {MD_ABSOLUTE_EXPIRE, 0}, {MD_EXPIRE_AFTER, 15},
                 {MD_REQUIRE_SECURE, 0}, {MD_REDIRECT_SECURE, 0}, {MD_DISABLE_ON_FAIL, 1},
                 {MD_NO_CACHE_CLIENT, 0}, {MD_GROUP_SECURITY, 0}, {MD_SEND_DOMAIN, 0},
                 {MD_LAST_SAVED_TIME, 1}, {MD_COMPATIBLE_COOKIES, 0}, {MD_MULTIPLE_DOMAINS, 0}};
  if (Failed(hr = site.SetString("Lantra", MD_DOMAIN_NAME, ""))) return hr;
  for (const auto& n : numbers) {
    if (Failed(hr = site.SetDword("Lantra", n.id, n.value))) return hr;
  }
  if (Failed(hr = site.SetString("Lantra", MD_COOKIE_NAME, kDefaultCookieName))) return hr;
  if (Failed(hr = site.SetString("Lantra", MD_TEMPLATES_PATH, InstallDir()))) return hr;
  return site.SetMultiSz("Lantra", MD_DOMAIN_HOSTS, {});
}

// The site counts as enabled whenever the Filters/<kFilterName> key can be read; its data is not
// examined.
bool Enabled(Key& site) {
  std::vector<Record> all;
  return site.GetAllData(std::string("Filters/") + kFilterName, 0, &all) == S_OK;
}

// out is cleared first, so a failed open returns with it empty. The list is read from the site key
// itself.
HRESULT ReadBindings(const char* machine, const char* site_path, uint32_t id, std::vector<std::string>* out) {
  out->clear();
  Key site;
  HRESULT hr = OpenSite(machine, site_path, kRead, &site);
  if (Failed(hr)) return hr;
  return site.GetMultiSz("", id, out);
}

}  // namespace

// After normalizing, the path must start with "/LM/W3SVC/" in any case and go on with 1 to 10
// digits. "/LM/W3SVC/12/Root" yields "/LM/W3SVC/12"; "/LM/W3SVC/" alone fails the size test, and
// "/LM/W3SVC/ab" fails the digit test.
bool SiteKeyPath(const char* path, std::string* site) {
  if (!path) return false;
  std::string norm;
  if (!qv::mb::NormalizePath(path, &norm) || norm.size() < 11 || strncasecmp(norm.c_str(), "/LM/W3SVC/", 10) != 0) {
    return false;
  }
  size_t end = norm.find('/', 10);
  std::string n = norm.substr(10, end == std::string::npos ? std::string::npos : end - 10);
  if (n.empty() || n.size() > 10 || n.find_first_not_of("0123456789") != std::string::npos) return false;
  *site = "/LM/W3SVC/" + n;
  return true;
}

HRESULT Lantra_LoadSettings(const char* machine, const char* site_path, LANTRA_SETTINGS* s) {
  LANTRA_ENTER("Lantra_LoadSettings");
  Key site;
  HRESULT hr = OpenSite(machine, site_path, kRead, &site);
  uint32_t saved = 0;
  if (!Failed(hr)) hr = site.GetDword("Lantra", MD_LAST_SAVED_TIME, &saved);
  // The caller's LastSavedTime acts as a cache key: a matching stamp returns S_OK with the record
  // untouched. A missing stamp is returned as an error.
  if (Failed(hr) || static_cast<int32_t>(saved) == s->LastSavedTime) {
    LANTRA_LEAVE("Lantra_LoadSettings", hr);
    return hr;
  }
  s->LastSavedTime = static_cast<int32_t>(saved);
  s->UseDomain = ReadNumber(site, MD_USE_DOMAIN, 0);
  s->AbsoluteExpire = ReadNumber(site, MD_ABSOLUTE_EXPIRE, 0);
  s->ExpireAfter = ReadNumber(site, MD_EXPIRE_AFTER, 15);
  s->RequireSecure = ReadNumber(site, MD_REQUIRE_SECURE, 0);
  s->RedirectSecure = ReadNumber(site, MD_REDIRECT_SECURE, 0);
  s->DisableOnFail = ReadNumber(site, MD_DISABLE_ON_FAIL, 1);
  s->NoCacheClient = ReadNumber(site, MD_NO_CACHE_CLIENT, 0);
  s->GroupSecurity = ReadNumber(site, MD_GROUP_SECURITY, 0);
  s->SendDomain = ReadNumber(site, MD_SEND_DOMAIN, 0);
  ReadText(site, MD_DOMAIN_NAME, "DomainName", "", s->DomainName);

  Record secret;
  secret.id = MD_DOMAIN_DATA;
  secret.data_type = BINARY_METADATA;
  s->secret_stored = site.GetData("Lantra", &secret) == S_OK && secret.data.size() == kSecretSize;
  if (s->secret_stored) {
    std::memcpy(s->secret, secret.data.data(), kSecretSize);
  } else {
    // No secret of this process's own: each process would check cookies
    // with a different one. The site is refused until one is saved.
    OPENSSL_cleanse(s->secret, kSecretSize);
    s->UseDomain = 0;
    LANTRA_TRACE(8, "%s has no saved cookie secret", site_path);
  }
  OPENSSL_cleanse(secret.data.data(), secret.data.size());

  std::vector<std::string> bindings;
  // SecurePort takes the port of the first secure binding. An unparsable binding, or a port that
  // doesn't fit, leaves it empty, and RequireSecure is then forced to 0.
  s->SecurePort[0] = '\0';
  Binding secure;
  if (site.GetMultiSz("", MD_SECURE_BINDINGS, &bindings) == S_OK && !bindings.empty() &&
      ParseBinding(bindings[0], &secure) && !CopyText(secure.port, s->SecurePort)) {
    s->SecurePort[0] = '\0';
  }
  if (!s->SecurePort[0]) s->RequireSecure = 0;

  std::string cookie;
  // An empty cookie name, or one over 30 characters, is replaced by kDefaultCookieName.
  if (site.GetString("Lantra", MD_COOKIE_NAME, &cookie) != S_OK || cookie.empty() || cookie.size() > 30) {
    cookie = kDefaultCookieName;
  }
  CopyText(cookie, s->CookieName);
  s->CompatibleCookies = ReadNumber(site, MD_COMPATIBLE_COOKIES, 0);
  s->MultipleDomains = ReadNumber(site, MD_MULTIPLE_DOMAINS, 0);
  ReadText(site, MD_TEMPLATES_PATH, "TemplatesPath", InstallDir(), s->TemplatesPath);
  s->DomainHosts.clear();
  // The result of this read is ignored. hr still holds only the outcome of the open and the stamp
  // read.
  site.GetMultiSz("Lantra", MD_DOMAIN_HOSTS, &s->DomainHosts);
  LANTRA_LEAVE("Lantra_LoadSettings", hr);
  return hr;
}

HRESULT Lantra_SaveSettings(const char* machine, const char* site_path, LANTRA_SETTINGS* s) {
  LANTRA_ENTER("Lantra_SaveSettings");
  Key site;
  HRESULT hr = OpenSite(machine, site_path, kReadWrite, &site);
  if (!Failed(hr)) {
    // Creates the "Lantra" subkey on a site that lacks it; an existing key is not an error.
    hr = site.AddKey("Lantra");
    if (hr == MB_E_ALREADY_EXISTS) hr = S_OK;
  }
  // Each write is skipped once hr has failed, so the first failure is returned and later values
  // keep their stored contents.
  auto number = [&](uint32_t id, int32_t v) {
    if (!Failed(hr)) hr = site.SetDword("Lantra", id, static_cast<uint32_t>(v));
  };
  if (!Failed(hr)) hr = site.SetString("Lantra", MD_DOMAIN_NAME, s->DomainName);
  // A record loaded from a site without a secret holds zeros: never saved
  // as one.
  if (!Failed(hr) && !AllZero(s->secret, kSecretSize)) {
    hr = WriteSecret(site, s->secret);
    if (!Failed(hr)) s->secret_stored = true;
  }
  number(MD_USE_DOMAIN, s->UseDomain);
  number(MD_ABSOLUTE_EXPIRE, s->AbsoluteExpire);
  number(MD_EXPIRE_AFTER, s->ExpireAfter);
  number(MD_REQUIRE_SECURE, s->RequireSecure);
  number(MD_NO_CACHE_CLIENT, s->NoCacheClient);
  number(MD_DISABLE_ON_FAIL, s->DisableOnFail);
  number(MD_GROUP_SECURITY, s->GroupSecurity);
  number(MD_REDIRECT_SECURE, s->RedirectSecure);
  number(MD_SEND_DOMAIN, s->SendDomain);
  if (!Failed(hr)) {
    int32_t now = static_cast<int32_t>(LocalTime());
    // Every save moves the stamp forward, even several within one second,
    // so an agent that cached any earlier stamp reloads.
    s->LastSavedTime = now > s->LastSavedTime ? now : s->LastSavedTime + 1;
  }
  number(MD_LAST_SAVED_TIME, s->LastSavedTime);
  if (!Failed(hr)) {
    // The record keeps the search token; the store keeps the name.
    std::string cookie = s->CookieName;
    // A trailing '=' is dropped before storing: "Tok=" is stored as "Tok".
    if (!cookie.empty() && cookie.back() == '=') cookie.pop_back();
    hr = site.SetString("Lantra", MD_COOKIE_NAME, cookie);
  }
  number(MD_COMPATIBLE_COOKIES, s->CompatibleCookies);
  number(MD_MULTIPLE_DOMAINS, s->MultipleDomains);
  if (!Failed(hr)) hr = site.SetString("Lantra", MD_TEMPLATES_PATH, s->TemplatesPath);
  // A non-empty host list replaces the stored one; an empty one deletes the value, and a value
  // that was already absent counts as success.
  if (!Failed(hr) && !s->DomainHosts.empty()) hr = site.SetMultiSz("Lantra", MD_DOMAIN_HOSTS, s->DomainHosts);
  if (!Failed(hr) && s->DomainHosts.empty()) {
    // An emptied list must not leave the old hosts behind.
    hr = site.DeleteData("Lantra", MD_DOMAIN_HOSTS, MULTISZ_METADATA);
    if (hr == MB_E_DATA_NOT_FOUND) hr = S_OK;
  }
  LANTRA_LEAVE("Lantra_SaveSettings", hr);
  return hr;
}

// Bit 1 of the result is the stored MD_LANTRA_SECURED value. Bit 2 is set when the value came from
// somewhere other than the node itself: from an ancestor because the node's key is missing, or by
// inheritance. Backslashes are turned into slashes first.
uint32_t Lantra_GetProtected(const char* machine, const char* node_path) {
  if (!LocalMachine(machine) || !node_path) return 0;
  std::string path = node_path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  uint32_t result = 0;
  Key node;
  HRESULT hr = OpenKeyRetry(path, kRead, &node);
  std::string norm = path, parent;
  // Climbs one level per missing key: for ".../Root/a/b" with no "b" key, it opens ".../Root/a"
  // and sets bit 2.
  while (hr == MB_E_PATH_NOT_FOUND) {
    // When the path can't be normalized or has no parent, only the flags gathered so far are
    // returned.
    if (!NormalizePath(norm, &norm) || !ParentPath(norm, &parent)) return result;
    norm = parent;
    result |= 2;
    hr = OpenKeyRetry(norm, kRead, &node);
  }
  if (Failed(hr)) return result;
  uint32_t value = 0;
  hr = node.GetDword("", MD_LANTRA_SECURED, &value);
  if (hr == MB_E_DATA_NOT_FOUND) {
    hr = node.GetDword("", MD_LANTRA_SECURED, &value, METADATA_INHERIT | METADATA_PARTIAL_PATH);
    result |= 2;
  }
  // A failed read counts as unprotected but keeps bit 2.
  if (Failed(hr)) value = 0;
  return value | result;
}

HRESULT Lantra_SetProtected(const char* machine, const char* node_path, uint32_t flags) {
  LANTRA_ENTER("Lantra_SetProtected");
  if (!LocalMachine(machine) || !node_path) return E_INVALIDARG;
  std::string path = node_path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  Key node;
  HRESULT hr = OpenKeyRetry(path, kReadWrite, &node);
  // A missing node is created under its site key, using the part of the normalized path after the
  // site, and then reopened so the value can be written on it.
  if (hr == MB_E_PATH_NOT_FOUND) {
    std::string site, norm;
    if (!SiteKeyPath(path.c_str(), &site) || !NormalizePath(path, &norm)) return E_INVALIDARG;
    hr = OpenKeyRetry(site, kReadWrite, &node);
    if (!Failed(hr)) hr = node.AddKey(norm.substr(site.size()));
    node.Close();
    if (!Failed(hr)) hr = OpenKeyRetry(path, kReadWrite, &node);
  }
  // Only bit 1 of flags is stored, as an inheritable file-level value.
  if (!Failed(hr)) hr = node.SetDword("", MD_LANTRA_SECURED, flags & 1, IIS_MD_UT_FILE, METADATA_INHERIT);
  // Bit 2 clears explicit settings on descendants so they inherit this node's value. Paths are
  // compared with node.path() plus "/", so the node's own entry is skipped, and the relative rest
  // is deleted.
  if (!Failed(hr) && (flags & 2)) {
    std::vector<std::string> paths;
    hr = node.GetDataPaths("", MD_LANTRA_SECURED, DWORD_METADATA, &paths);
    std::string self = node.path() + "/";
    for (size_t i = 0; !Failed(hr) && i < paths.size(); ++i) {
      if (strcasecmp(paths[i].c_str(), self.c_str()) == 0) continue;
      hr = node.DeleteData(paths[i].substr(self.size()), MD_LANTRA_SECURED, DWORD_METADATA);
    }
  }
  LANTRA_LEAVE("Lantra_SetProtected", hr);
  return hr;
}

// Status 0 with S_OK means the schema has no name for MD_LANTRA_SECURED. Otherwise 1 means the
// site is set up, and 3 means it is set up and its filter key exists.
HRESULT Lantra_GetStatus(const char* machine, const char* site_path, uint32_t* status) {
  LANTRA_ENTER("Lantra_GetStatus");
  *status = 0;
  if (!LocalMachine(machine)) return E_INVALIDARG;
  {
    Key names;
    std::string name;
    if (OpenKeyRetry("/Schema/Properties/names", kRead, &names) != S_OK ||
        names.GetString("", MD_LANTRA_SECURED, &name) != S_OK) {
      LANTRA_LEAVE("Lantra_GetStatus", S_OK);
      return S_OK;
    }
  }
  Key site;
  HRESULT hr = OpenSite(machine, site_path, kReadWrite, &site);
  // Adding "Lantra" doubles as an existence test. MB_E_ALREADY_EXISTS means an earlier visit;
  // success means a first visit, so Root and the defaults are written.
  if (!Failed(hr)) hr = site.AddKey("Lantra");
  if (hr == MB_E_ALREADY_EXISTS) {
    *status = Enabled(site) ? 3 : 1;
    hr = S_OK;
  } else if (!Failed(hr)) {
    hr = site.AddKey("Root");
    if (hr == MB_E_ALREADY_EXISTS) hr = S_OK;
    if (!Failed(hr)) hr = WriteSiteDefaults(site);
    // The status is set before the secret attempt, so a site still without a secret reports 1 and
    // S_OK.
    if (!Failed(hr)) *status = 1;
    // A new site gets its cookie secret now, when this process may write
    // key material (root); otherwise Lantra_EnsureSecret as root saves it.
    if (!Failed(hr) && Failed(EnsureSecret(site, nullptr, false))) {
      LANTRA_TRACE(8, "%s made without a cookie secret: this process cannot write key material", site_path);
    }
  }
  LANTRA_LEAVE("Lantra_GetStatus", hr);
  return hr;
}

// Always works on the local machine and creates the "Lantra" subkey if needed. reload is true, so
// the stamp moves and Lantra_LoadSettings callers read the new secret.
HRESULT Lantra_EnsureSecret(const char* site_path, bool* made) {
  if (made) *made = false;
  Key site;
  HRESULT hr = OpenSite(nullptr, site_path, kReadWrite, &site);
  if (!Failed(hr)) hr = site.AddKey("Lantra");
  if (hr == MB_E_ALREADY_EXISTS) hr = S_OK;
  return Failed(hr) ? hr : EnsureSecret(site, made, true);
}

// Puts kFilterName and then kCheckerName in front of the previous order: "a,b" becomes
// "<filter>,<checker>,a,b".
std::string LoadOrderEnabled(const std::string& previous) {
  std::string order = std::string(kFilterName) + "," + kCheckerName;
  if (!previous.empty()) order += "," + previous;
  return order;
}

// Drops entries that equal either name after trimming and keeps the others as written, spaces
// included: "<filter>, x,<checker>" becomes " x".
std::string LoadOrderDisabled(const std::string& previous) {
  std::string order;
  for (const std::string& item : SplitOrder(previous)) {
    std::string t = Trimmed(item);
    if (strcasecmp(t.c_str(), kFilterName) == 0 || strcasecmp(t.c_str(), kCheckerName) == 0) continue;
    if (!order.empty()) order += ",";
    order += item;
  }
  return order;
}

HRESULT Lantra_SetStatus(const char* machine, const char* site_path, uint32_t flags) {
  LANTRA_ENTER("Lantra_SetStatus");
  // Bit 1 of flags must be set; bit 2 chooses enable over disable.
  if (!(flags & 1)) return E_INVALIDARG;
  bool enable = (flags & 2) != 0;
  std::string check = CheckerLibraryPath(), filter = AgentLibraryPath(), ext = ExtensionDir();
  // When enabling, library and extension paths stored under kGlobalKey override the built-in
  // defaults; each read that fails keeps its default.
  if (enable) {
    Key global;
    if (OpenKeyRetry(kGlobalKey, kRead, &global) == S_OK) {
      global.GetString("", MD_CHECK_PATH, &check);
      global.GetString("", MD_FILTER_PATH, &filter);
      global.GetString("", MD_LANTRA_PATH, &ext);
    }
  }
  Key site;
  std::string site_key;
  HRESULT hr = OpenSite(machine, site_path, kReadWrite, &site, &site_key);
  // Nothing is written when the filter state already matches the request.
  if (Failed(hr) || Enabled(site) == enable) {
    LANTRA_LEAVE("Lantra_SetStatus", hr);
    return hr;
  }
  std::string previous;
  // A failed read leaves previous empty, so the new order holds only this module's two filters.
  site.GetString("Filters", qv::mb::MD_FILTER_LOAD_ORDER, &previous);
  const std::string filter_key = std::string("Filters/") + kFilterName;
  const std::string checker_key = std::string("Filters/") + kCheckerName;
  if (enable) {
    // The keys are created before their values are set. A failure ends the loop, and set() then
    // keeps that error.
    for (const std::string& k : {std::string("Root/Lantra"), checker_key, filter_key}) {
      hr = site.AddKey(k);
      if (hr == MB_E_ALREADY_EXISTS) hr = S_OK;
      if (Failed(hr)) break;
    }
    // Each argument call runs before set() checks hr, so the later writes are still attempted
    // after a failure; only the first failing result is kept.
    auto set = [&](HRESULT next) {
      if (!Failed(hr)) hr = next;
    };
    set(site.SetString("Root/Lantra", MD_KEY_TYPE, "IIsWebVirtualDir"));
    set(site.SetString("Root/Lantra", MD_VR_PATH, ext, IIS_MD_UT_FILE, METADATA_INHERIT));
    set(site.SetDword("Root/Lantra", MD_ACCESS_PERM, MD_ACCESS_EXECUTE, IIS_MD_UT_FILE, METADATA_INHERIT));
    // The in-process application of the extension's directory.
    set(site.SetString("Root/Lantra", MD_APP_ROOT, site_key + "/Root/Lantra", IIS_MD_UT_FILE, METADATA_INHERIT));
    set(site.SetDword("Root/Lantra", MD_APP_ISOLATED, 0, IIS_MD_UT_FILE, METADATA_INHERIT));
    set(site.SetString(checker_key, MD_KEY_TYPE, "IIsFilter"));
    set(site.SetString(checker_key, qv::mb::MD_FILTER_IMAGE_PATH, check));
    set(site.SetString(filter_key, MD_KEY_TYPE, "IIsFilter"));
    set(site.SetString(filter_key, qv::mb::MD_FILTER_IMAGE_PATH, filter));
    set(site.SetString("Filters", qv::mb::MD_FILTER_LOAD_ORDER, LoadOrderEnabled(previous)));
  } else {
    // Keys that are already gone count as removed.
    for (const std::string& k : {std::string("Root/Lantra"), checker_key, filter_key}) {
      hr = site.DeleteKey(k);
      if (hr == MB_E_PATH_NOT_FOUND) hr = S_OK;
      if (Failed(hr)) break;
    }
    if (!Failed(hr)) hr = site.SetString("Filters", qv::mb::MD_FILTER_LOAD_ORDER, LoadOrderDisabled(previous));
  }
  LANTRA_LEAVE("Lantra_SetStatus", hr);
  return hr;
}

// True whenever the site holds a filter load order, which Lantra_SetStatus writes on both enable
// and disable.
bool Lantra_StatusWasChosen(const char* site_path) {
  Key site;
  std::string order;
  return OpenSite(nullptr, site_path, kRead, &site) == S_OK &&
         site.GetString("Filters", qv::mb::MD_FILTER_LOAD_ORDER, &order) == S_OK;
}

// An open failure reports 1 together with the error; a missing value reports 0 with S_OK.
HRESULT Lantra_GetDisableOnFail(const char* machine, const char* site_path, uint32_t* flag) {
  Key site;
  HRESULT hr = OpenSite(machine, site_path, kRead, &site);
  if (Failed(hr)) {
    *flag = 1;
    return hr;
  }
  uint32_t v = 0;
  *flag = site.GetDword("Lantra", MD_DISABLE_ON_FAIL, &v) == S_OK ? v : 0;
  return S_OK;
}

HRESULT Lantra_GetServerBindings(const char* machine, const char* site_path, std::vector<std::string>* out) {
  return ReadBindings(machine, site_path, qv::mb::MD_SERVER_BINDINGS, out);
}

HRESULT Lantra_GetSecureBindings(const char* machine, const char* site_path, std::vector<std::string>* out) {
  return ReadBindings(machine, site_path, qv::mb::MD_SECURE_BINDINGS, out);
}

HRESULT Lantra_SetBindings(const char* site_path, const std::vector<std::string>& server,
                           const std::vector<std::string>& secure) {
  std::string site;
  if (!SiteKeyPath(site_path, &site)) return E_INVALIDARG;
  Key root;
  HRESULT hr = OpenKeyRetry("/", kReadWrite, &root);
  if (Failed(hr)) return hr;
  bool created = false;
  // The key types are written only when site/Root was just created or when the site has no key
  // type.
  hr = root.AddKey(site + "/Root");
  if (hr == MB_E_ALREADY_EXISTS) hr = S_OK;
  else created = !Failed(hr);
  std::string type;
  if (!Failed(hr) && (created || root.GetString(site, MD_KEY_TYPE, &type) != S_OK)) {
    hr = root.SetString(site, MD_KEY_TYPE, "IIsWebServer");
    if (!Failed(hr)) hr = root.SetString(site + "/Root", MD_KEY_TYPE, "IIsWebVirtualDir");
  }
  if (!Failed(hr)) hr = root.SetMultiSz(site, qv::mb::MD_SERVER_BINDINGS, server);
  // An empty secure list deletes the stored value instead of writing an empty one.
  if (!Failed(hr)) hr = secure.empty() ? root.DeleteData(site, qv::mb::MD_SECURE_BINDINGS, 0)
                                       : root.SetMultiSz(site, qv::mb::MD_SECURE_BINDINGS, secure);
  // Maps a not-found result from any earlier step to success.
  if (hr == MB_E_DATA_NOT_FOUND) hr = S_OK;
  return hr;
}

}  // namespace lantra
