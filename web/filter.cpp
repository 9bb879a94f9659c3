/*
 * Decides for each request whether its URL is protected and whether the browser holds a valid
 * session cookie, and otherwise rewrites the request to the authentication extension with a return
 * URL. GetFilterVersion starts the client library and registers the notifications.
 * OnPreprocHeaders creates one CLantraContext per connection, holding the site settings, the
 * parsed cookie and the cookie header and address that were last accepted. CheckCookie validates
 * the current cookie and can fall back to the legacy form, and Reissue writes fresh cookies.
 * OnUrlMap then compares the server's user with the cookie's owner and checks group rights, and
 * OnEndOfNetSession frees the context.
 */
#include "web/filter.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fileaccess/fileaccess.h"
#include "platform/host/host.h"
#include "platform/metabase/metabase.h"
#include "web/agent.h"
#include "web/bindings.h"
#include "web/client.h"
#include "web/counters.h"
#include "web/metabase_ops.h"
#include "web/properties.h"
#include "web/protection.h"
#include "web/secret_notice.h"
#include "web/templates.h"
#include "web/timebase.h"
#include "web/trace.h"
#include "web/urlcode.h"
#include "web/urlpath.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraFilter";
constexpr char kNoCache[] = "Pragma: no-cache\r\nCache-control: no-cache\r\nExpires: Mon, 01 Jan 1990 00:00:00 GMT\r\n";
constexpr char kHtml[] = "Content-Type: text/html\r\n\r\n";
// Seconds after a cookie's stamp during which an already validated connection skips the full
// check, and after which a valid cookie is reissued. For example, with a stamp of 1000, a request
// at 1025 takes the shortcut, while one at 1031 is checked in full and then refreshed.
constexpr int kValidatedWindow = 30;
// The legacy cookie's user name and shell fields.
constexpr size_t kV43User = 4, kV43Shell = 36;

using host::FilterRequest;
using host::FilterStatus;
using host::ReadHeader;
using host::ReadServerVariable;

// The status and headers go out first and the body after them; the headers passed here end with
// the blank line, as kHtml does.
void WriteHTML(FilterRequest& request, const char* status, const char* headers, const std::string& html) {
  LANTRA_TRACE(8, "WriteHTML: Header: %s\nHTML:%s", headers, html.c_str());
  request.SendResponseHeader(status, headers);
  request.WriteClient(html.data(), html.size());
}

// A fresh nonce text of 32 characters.
bool RandomNonceText(char out[33]) {
  // Each of the 16 random bytes becomes two lowercase hex digits. Every snprintf call writes two
  // digits and a NUL, so the last NUL lands at out[32]. On failure `out` is left unwritten.
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
  return true;
}

// A case-insensitive prefix match against the extension's URL; an empty extension URL matches no
// path.
bool UrlIsExtension(const std::string& path) {
  const std::string& url = LantraUrl();
  return !url.empty() && path.size() >= url.size() && strncasecmp(path.c_str(), url.c_str(), url.size()) == 0;
}

std::string Encode(const std::string& text) {
  // Three output characters per input byte cover the worst case, where every byte becomes %XX,
  // plus one for the terminator; the result is read up to the first NUL.
  std::vector<char> out(3 * text.size() + 1);
  UrlEncode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
  return out.data();
}

std::string Languages(FilterRequest& request) { return ReadServerVariable(request, "HTTP_ACCEPT_LANGUAGE", 256); }

// A path reached through another spelling than the real one: a symbolic
// link anywhere on the way, or a case variant on a case-insensitive mount.
// The walk goes up to the first element that exists.
bool UsesAlias(FilterRequest& request, std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  // The common case in one step: an existing path reached through no link.
  if (request.IsExactPath(path)) return false;
  // Trailing separators are trimmed, but never past a one-character path. Each step drops the last
  // element until RealPath resolves, and reaching a top-level element gives false. For example,
  // with /www/Docs/a.htm missing and /www/Docs resolving to /www/docs, the answer is true.
  std::string real;
  while (!path.empty() && !qv::fileaccess::RealPath(path, &real)) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    path.resize(slash);
  }
  return !path.empty() && real != path;
}

enum class GroupResult { kAllowed, kDenied, kError };

// Walks up to the first existing element the way UsesAlias does, and gives kError if none
// resolves. Then every group in the shell list is tried against that path, and the first group
// allowed to read gives kAllowed. When none is allowed, any read error gives kError; otherwise the
// result is kDenied.
GroupResult HasGroupPermission(const std::string& physical, const char* shell, const std::string& computer) {
  std::string path = physical;
  std::string real;
  while (!qv::fileaccess::RealPath(path, &real)) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash < 1) {
      LogEvent(QVS_WEB_NO_DESCRIPTOR, physical.c_str());
      LANTRA_TRACE(8, "Error occured getting Security Descriptor errnum:%d", 2);
      return GroupResult::kError;
    }
    path.resize(slash);
  }
  // Only the first 63 characters of the list are used, and a name cut at that point is checked as
  // cut.
  std::string groups(shell ? shell : "", 0, 63);
  LANTRA_TRACE(8, "User has membership in the following groups: %s", groups.c_str());
  bool error = false;
  size_t at = 0;
  // Running while at <= size lets a trailing comma yield an empty name, which is skipped; setting
  // at past the end stops the loop.
  while (at <= groups.size()) {
    size_t comma = groups.find(',', at);
    std::string name = groups.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? groups.size() + 1 : comma + 1;
    size_t b = name.find_first_not_of(' '), e = name.find_last_not_of(' ');
    if (b == std::string::npos) continue;
    name = name.substr(b, e - b + 1);
    LANTRA_TRACE(8, "Looking for group %s SID", name.c_str());
    std::string group = name;
    // A qualified name counts only when its domain is this computer or BUILTIN, and the prefix is
    // stripped before the lookup. For example, with computer HOST1 and the list "SALES, HOST1\Web,
    // OTHER\x", the groups checked are SALES and Web.
    size_t sep = name.find('\\');
    if (sep != std::string::npos) {
      std::string domain = name.substr(0, sep);
      if (strcasecmp(domain.c_str(), computer.c_str()) != 0 && strcasecmp(domain.c_str(), "BUILTIN") != 0) {
        LANTRA_TRACE(8, "Group %s was found on %s, not on local machine %s", name.c_str(), domain.c_str(),
                     computer.c_str());
        continue;
      }
      group = name.substr(sep + 1);
    }
    switch (qv::fileaccess::GroupMayRead(path, group)) {
      case qv::fileaccess::GroupAccess::kAllowed:
        LANTRA_TRACE(8, "Found that group %s is allowed to access %s. The Access mask is %X\n", name.c_str(),
                     path.c_str(), 0x80000000u);
        return GroupResult::kAllowed;
      case qv::fileaccess::GroupAccess::kNoGroup:
        LogEventLevel(2, QVE_WEB_GROUP_NOT_FOUND, name.c_str());
        break;
      case qv::fileaccess::GroupAccess::kError:
        LogEvent(QVS_WEB_DESCRIPTOR_READ, path.c_str());
        LANTRA_TRACE(8, "Error occured getting Security Descriptor errnum:%d", 5);
        error = true;
        break;
      case qv::fileaccess::GroupAccess::kDenied:
        break;
    }
  }
  return error ? GroupResult::kError : GroupResult::kDenied;
}

}  // namespace

// The stored priority is shifted into the upper 16 bits and kept only when it equals one of the
// four order flags. A value that matches none of them, or a failed read, gives
// SF_NOTIFY_ORDER_HIGH.
uint32_t FilterOrderFlag() {
  qv::mb::Key global;
  uint32_t value = 0;
  if (qv::mb::OpenKeyRetry(kGlobalKey, qv::mb::METADATA_PERMISSION_READ, &global) == qv::mb::S_OK &&
      global.GetDword("", MD_FILTER_PRIORITY, &value) == qv::mb::S_OK) {
    uint32_t flag = value << 16;
    if (flag == host::SF_NOTIFY_ORDER_DEFAULT || flag == host::SF_NOTIFY_ORDER_LOW ||
        flag == host::SF_NOTIFY_ORDER_MEDIUM || flag == host::SF_NOTIFY_ORDER_HIGH) {
      return flag;
    }
  }
  return host::SF_NOTIFY_ORDER_HIGH;
}

// Leading slashes and backslashes are skipped, and the first remaining separator splits the domain
// from the user. For example, "\\DOM/bob" gives DOM and bob, and "bob" gives an empty domain and
// bob.
void SplitDomainUser(const std::string& text, std::string* domain, std::string* user) {
  size_t start = text.find_first_not_of("/\\");
  std::string t = start == std::string::npos ? std::string() : text.substr(start);
  size_t sep = t.find_first_of("/\\");
  if (sep == std::string::npos) {
    domain->clear();
    *user = t;
  } else {
    *domain = t.substr(0, sep);
    *user = t.substr(sep + 1);
  }
}

CLantraFilter::CLantraFilter() {
  // When the name cannot be read it stays empty; then only BUILTIN or an empty domain part passes
  // the local check in HasGroupPermission.
  if (!qv::host::GetComputerName(&computer_name_)) computer_name_.clear();
}

CLantraFilter::~CLantraFilter() {
  // LantraTerm runs only when GetFilterVersion started the library.
  if (started_) LantraTerm();
}

bool CLantraFilter::GetFilterVersion(host::FilterVersion* version) {
  LANTRA_ENTER("CLantraFilter::GetFilterVersion");
  // A configured client library is loaded by name; otherwise the default start-up is used.
  started_ = client_library_.empty() ? LantraInit() : LantraInitWith(client_library_.c_str());
  bAlive = started_ ? 1 : 0;
  // Cookies are stamped on the server's time base: fix it before the first
  // cookie is judged, not at the first log-in.
  if (started_ && LantraClient()) LantraFixTimeDelta(*LantraClient(), 0);
  version->flags = FilterOrderFlag();
  // Even when start-up fails the call returns true, but only the order flag is set, so no
  // notifications are registered.
  if (started_) {
    version->flags |= host::SF_NOTIFY_SECURE_PORT | host::SF_NOTIFY_NONSECURE_PORT | host::SF_NOTIFY_URL_MAP |
                      host::SF_NOTIFY_PREPROC_HEADERS | host::SF_NOTIFY_END_OF_NET_SESSION;
  }
  version->description = "Vexa Web Access Authentication URL Filter";
  LANTRA_LEAVE("CLantraFilter::GetFilterVersion", 1);
  return true;
}

FilterStatus CLantraFilter::OnPreprocHeaders(FilterRequest& request) {
  LANTRA_ENTER("CLantraFilter::OnPreprocHeaders");
  // The target and its judged path in the thread's buffers: no allocation
  // per request once they have grown.
  thread_local std::string raw, path;
  // The thread's buffer is released after an unusually long target so that it does not stay large.
  if (raw.capacity() > 65536) std::string().swap(raw);  // after a very long target
  char target[1024];
  size_t size = sizeof target;
  // When the fixed-size read fails, the header is read through ReadHeader instead.
  if (request.GetHeader("url", target, &size)) {
    raw.assign(target);
  } else {
    raw = ReadHeader(request, "url", 1024);
  }
  URLParse(raw, &path);
  LANTRA_TRACE(8, "Url: %s", raw.c_str());
  LANTRA_TRACE(8, "UrlPath: %s", path.c_str());
  auto* context = static_cast<CLantraContext*>(request.FilterContext());
  // The context lives for the connection, so the settings found by INSTANCE_ID are fixed for all
  // of its requests. When no settings are found, a 500 page ends the request and no context is
  // made.
  if (!context) {
    LANTRA_TRACE(8, "Creating new filter context");
    std::string instance = ReadServerVariable(request, "INSTANCE_ID", 32);
    LANTRA_SETTINGS* s = LantraGetCachedSettings(instance.c_str());
    if (!s) {
      LANTRA_TRACE(8, "CLantraFilter::OnPreprocHeaders() failed calling LantraGetCachedSettings");
      WriteHTML(request, "500 Server Error", kHtml, kResource110);
      return FilterStatus::kFinished;
    }
    context = new CLantraContext;
    context->settings = s;
    request.FilterContext() = context;
  } else {
    LANTRA_TRACE(8, "Using existing filter context");
  }
  LANTRA_SETTINGS& s = *context->settings;
  // The extension's own URL always passes and is marked unprotected, so OnUrlMap runs only its
  // alias check for it.
  if (UrlIsExtension(path)) {
    context->protected_url = 0;
    LANTRA_TRACE(8, "This URL (%s) points to the ISAPI extension", path.c_str());
    return FilterStatus::kHandledNotification;
  }
  // The window holds only while the browser presents the cookies that were
  // accepted, from the same address: a log-off, another user's cookie, or
  // another client behind the same proxy connection is judged afresh.
  if (context->validated && context->parsed &&
      AgentTime() <= static_cast<int64_t>(context->parsed->time) + kValidatedWindow &&
      request.VariableEquals("HTTP_COOKIE", context->validated_cookies) &&
      request.VariableEquals("REMOTE_ADDR", context->validated_address)) {
    LANTRA_TRACE(8, "This URL (%s) already has a validated cookie", path.c_str());
    counters::Add(counters::kRequestValidCookie);
    if (s.NoCacheClient) {
      LANTRA_TRACE(8, "For this URL (%s) sending Pragma: no-cache header", path.c_str());
      request.AddResponseHeaders(kNoCache);
    }
    return FilterStatus::kNextNotification;
  }
  // The metabase node is the site's path plus /Root plus the URL path. If it cannot be read, the
  // URL is treated as protected.
  std::string node = ReadServerVariable(request, "INSTANCE_META_PATH", 64) + "/Root" + path;
  bool protect = true;
  if (!ReadProtection(node, &protect)) {
    LANTRA_TRACE(8, "Webgatefilter::PreprocHeaders failed reading from the Metabase, hRes = %x", 0x80070003u);
    protect = true;
  }
  if (!protect) {
    context->protected_url = 0;
    LANTRA_TRACE(8, "This URL (%s) is not protected", path.c_str());
    return FilterStatus::kNextNotification;
  }
  LANTRA_TRACE(8, "This URL (%s) is protected", path.c_str());
  context->protected_url = 1;
  // A protected URL on a plain port is answered with a redirect or a link page, and the request
  // ends there.
  if (s.RequireSecure && !request.IsSecurePort()) {
    RedirectSecure(request, *context, raw);
    LANTRA_TRACE(8, "This URL (%s) must be accessed securely", path.c_str());
    return FilterStatus::kFinished;
  }
  // CheckCookie fills this buffer with the user of an expired cookie, so the log-in page can offer
  // that name again.
  char expired_user[kMaxUserName + 1] = {};
  bool domain_form = false;
  // ChallengeUser rewrites the url header to the extension, so the server goes on to serve the
  // log-in page instead of the target.
  if (!CheckCookie(request, *context, expired_user)) {
    LANTRA_TRACE(8, "For this URL (%s), the user will be challenged", path.c_str());
    context->validated = false;
    counters::Add(counters::kRequestChallenged);
    ChallengeUser(request, *context, raw, expired_user);
    return FilterStatus::kHandledNotification;
  }
  domain_form = context->domain_cookie;
  LANTRA_TRACE(8, "CLantraFilter::OnPreprocHeaders(%s) has valid cookie", path.c_str());
  context->validated = true;
  counters::Add(counters::kRequestValidCookie);
  // validated_cookies holds the Cookie header CheckCookie judged.
  context->validated_address = ReadServerVariable(request, "REMOTE_ADDR", 32);
  if (s.NoCacheClient) request.AddResponseHeaders(kNoCache);
  // A legacy cookie accepted by CheckCookie has already been reissued and stamped with the current
  // time, so this test is false for it and no second reissue happens.
  if (!s.AbsoluteExpire && AgentTime() > static_cast<int64_t>(context->parsed->time) + kValidatedWindow) {
    LANTRA_TRACE(8, "Cookie is stale (but not spoiled) and will be refreshed");
    Reissue(request, *context, domain_form);
  }
  return FilterStatus::kNextNotification;
}

bool CLantraFilter::CheckCookie(FilterRequest& request, CLantraContext& context, char* expired_user) {
  LANTRA_SETTINGS& s = *context.settings;
  std::string user = ReadServerVariable(request, "REMOTE_USER", 64);
  std::string address = ReadServerVariable(request, "REMOTE_ADDR", 32);
  std::string browser = ReadServerVariable(request, "HTTP_USER_AGENT", 128);
  // Read once: kept as the accepted cookies when the check passes.
  context.validated_cookies = ReadServerVariable(request, "HTTP_COOKIE", 1024);
  const std::string& cookie = context.validated_cookies;
  context.parsed = NewParsedCookie(cookie.size());
  context.domain_cookie = false;
  int domain = 0;
  int result = LantraValidV44Cookie(cookie.c_str(), user.c_str(), address.c_str(), browser.c_str(),
                                    context.parsed.get(), &domain, s);
  if (result == V44_VALID_COOKIE) {
    context.domain_cookie = domain != 0;
    return true;
  }
  // A bad signature is recorded against the site and client address only for the non-domain cookie
  // form.
  if (result == V44_COOKIE_MD5_FAILED && !domain) {
    NoteFailedSignature(std::atoi(ReadServerVariable(request, "INSTANCE_ID", 32).c_str()), context.parsed.get(),
                        address.c_str(), s);
  }
  // For an expired cookie the domain flag keeps the value from validation. Any other failure asks
  // UseDomainCookie for this server name instead. The strncpy result stays terminated because the
  // caller's buffer is zeroed and one byte longer.
  if (result == V44_COOKIE_EXPIRED && context.parsed->user) {
    std::strncpy(expired_user, context.parsed->user, kMaxUserName);
  } else {
    LANTRA_TRACE(2, "Entering CLantraFilter::UseDomain()");
    domain = UseDomainCookie(s, ReadServerVariable(request, "SERVER_NAME", 32).c_str()) ? 1 : 0;
  }
  // The legacy cookie is tried only for the domain form and only when CompatibleCookies is set.
  if (!domain || !s.CompatibleCookies) return false;
  uint8_t legacy[kV43Size];
  if (LantraValidV43Cookie(cookie.c_str(), user.c_str(), address.c_str(), browser.c_str(), legacy, s) !=
      V44_VALID_COOKIE) {
    return false;
  }
  // The legacy cookie's owner goes into the parsed buffer, stamped now.
  LANTRA_COOKIE& p = *context.parsed;
  // The zeroed arrays are one byte longer than the kMaxUserName-1 and kMaxShell-1 bytes copied
  // into them, so both strings stay terminated.
  char name[kMaxUserName + 1] = {}, shell[kMaxShell + 1] = {};
  std::memcpy(name, legacy + kV43User, kMaxUserName - 1);
  std::memcpy(shell, legacy + kV43Shell, kMaxShell - 1);
  size_t nl = std::strlen(name), sl = std::strlen(shell);
  // User and shell are stored back to back as two NUL-terminated strings. For example, "bob" and
  // "G1,G2" need 3+5+2 = 10 bytes, with user at offset 0 and shell at offset 4.
  if (nl + sl + 2 > p.capacity) return false;
  std::memset(p.data.get(), 0, p.capacity + 1);
  std::memcpy(p.data.get(), name, nl);
  std::memcpy(p.data.get() + nl + 1, shell, sl);
  p.user = reinterpret_cast<const char*>(p.data.get());
  p.shell = reinterpret_cast<const char*>(p.data.get() + nl + 1);
  p.tags = nullptr;
  p.tags_length = 0;
  p.time = static_cast<uint32_t>(AgentTime());
  context.domain_cookie = true;
  Reissue(request, context, true);
  return true;
}

// Writes a fresh cookie for the parsed owner under a new nonce. If the nonce or the cookie cannot
// be made, nothing is written and the browser keeps its old cookie.
void CLantraFilter::Reissue(FilterRequest& request, CLantraContext& context, bool domain_form) {
  LANTRA_SETTINGS& s = *context.settings;
  const LANTRA_COOKIE& p = *context.parsed;
  std::string address = ReadServerVariable(request, "REMOTE_ADDR", 32);
  std::string browser = ReadServerVariable(request, "HTTP_USER_AGENT", 128);
  char nonce[33];
  if (!RandomNonceText(nonce)) return;
  // The buffer size depends on the length of the tags, because the tags travel inside the cookie.
  std::vector<char> value(V44CookieBufferSize(p.tags_length));
  if (!LantraNewV44Cookie(p.user, nonce, p.shell ? p.shell : "", address.c_str(), browser.c_str(), p.tags,
                          p.tags_length, value.data(), s)) {
    return;
  }
  CookieAttributes attributes = CookieAttributesFor(s, false, false);
  request.AddResponseHeaders(FormatCookieHeader(domain_form ? CookieHeader::kDomain : CookieHeader::kLocal,
                                                value.data(), s, attributes)
                                 .c_str());
  if (!domain_form || !s.CompatibleCookies) return;
  // A legacy cookie carries the server's IPv4 address and port, and the same nonce as the new
  // cookie. If LOCAL_ADDR is not IPv4 text, the zeroed address is used.
  std::string local = ReadServerVariable(request, "LOCAL_ADDR", 32);
  std::string port = ReadServerVariable(request, "SERVER_PORT", 32);
  struct in_addr server = {};
  inet_pton(AF_INET, local.c_str(), &server);
  char legacy[kV43EncodedSize];
  if (LantraNewV43Cookie(p.user, nonce, p.shell ? p.shell : "", address.c_str(), browser.c_str(), server.s_addr,
                         static_cast<uint16_t>(std::atoi(port.c_str())), legacy, s)) {
    request.AddResponseHeaders(FormatCookieHeader(CookieHeader::kLegacy, legacy, s, attributes).c_str());
  }
}

void CLantraFilter::ChallengeUser(FilterRequest& request, CLantraContext&, const std::string& url,
                                  const char* user) {
  // For a POST, the Referer page becomes the return URL when one is sent, and the method is
  // switched to GET before the extension is reached.
  std::string method = ReadHeader(request, "method", 32).substr(0, 31);
  std::string return_url = url;
  if (method == "POST") {
    std::string referer = ReadHeader(request, "Referer:", 6144);
    if (!referer.empty()) return_url = referer;
    request.SetHeader("method", "GET");
    LANTRA_TRACE(8, "Request was a POST. Using referer (sic): %s", return_url.c_str());
  }
  // The user name and return URL are URL-encoded into the extension's query. An empty name, as
  // opposed to an expired one, leaves username empty.
  std::string target = LantraUrl() + "?username=" + Encode(user ? user : "") + "&referrer=" + Encode(return_url);
  request.SetHeader("url", target.c_str());
}

void CLantraFilter::RedirectSecure(FilterRequest& request, CLantraContext& context, const std::string& raw_url) {
  LANTRA_SETTINGS& s = *context.settings;
  std::string site = ReadServerVariable(request, "INSTANCE_META_PATH", 64);
  std::vector<std::string> bindings;
  std::string port = "443";
  Binding secure;
  // The port comes from the first secure binding of the site and falls back to 443 when there is
  // none or it cannot be parsed.
  if (Lantra_GetSecureBindings(nullptr, site.c_str(), &bindings) == qv::mb::S_OK && !bindings.empty() &&
      ParseBinding(bindings.front(), &secure)) {
    port = secure.port;
  }
  std::string url = "https://" + ReadServerVariable(request, "SERVER_NAME", 32) + ":" + port + raw_url;
  std::string page = GenHTMLText(kSslRedir, Languages(request).c_str(), {TemplateValue::Text(url)}, s);
  // RedirectSecure chooses between a 302 with a Location header and a page that only shows the
  // link; both carry the no-cache headers.
  if (s.RedirectSecure) {
    LANTRA_TRACE(8, "Sending redirection header to %s", url.c_str());
    std::string headers = std::string(kNoCache) + "Location: " + url + "\r\nContent-Type: text/html\r\n\r\n";
    WriteHTML(request, "302 Lantra SSL Redirect", headers.c_str(), page);
  } else {
    LANTRA_TRACE(8, "Sending HTML with link to %s", url.c_str());
    std::string headers = std::string(kNoCache) + "Content-Type: text/html\r\n\r\n";
    WriteHTML(request, nullptr, headers.c_str(), page);
  }
}

// Runs after OnPreprocHeaders on the same context. A challenged request arrives here already
// rewritten to the extension, with validated false, and passes through unchanged.
FilterStatus CLantraFilter::OnUrlMap(FilterRequest& request, const char* url, const char* physical_path) {
  LANTRA_ENTER("CLantraFilter::OnUrlMap");
  auto* context = static_cast<CLantraContext*>(request.FilterContext());
  if (!url || !*url) {
    LANTRA_TRACE(8, "Processing of CGI PATH_INFO of empty URL skipped");
    return FilterStatus::kNextNotification;
  }
  if (!context) return FilterStatus::kNextNotification;
  LANTRA_SETTINGS& s = *context->settings;
  const char* physical = physical_path ? physical_path : "";
  if (!context->protected_url) {
    // Even unprotected content is refused with a 404 when it is reached through a link or another
    // spelling of its path.
    if (*physical && UsesAlias(request, physical)) {
      LogEventLevel(2, QVE_WEB_SHORT_NAME, url);
      LANTRA_TRACE(8, "Attempt to access URL using 8.3 name, respond with 404 Not Found (%s)", url);
      WriteHTML(request, "404 Not Found", kHtml, GenHTMLText(kNotFound, Languages(request).c_str(), {}, s));
      return FilterStatus::kFinished;
    }
    LANTRA_TRACE(8, "Already know this URL is not protected, Let the user have (%s)", url);
    return FilterStatus::kNextNotification;
  }
  if (!context->validated || !context->parsed || !context->parsed->user) return FilterStatus::kNextNotification;
  const char* cookie_user = context->parsed->user;
  // Mostly unset: then not copied out.
  std::string os_user;
  // The comparison with an empty value avoids copying REMOTE_USER in the usual case where the
  // server sets none.
  if (!request.VariableEquals("REMOTE_USER", "")) os_user = ReadServerVariable(request, "REMOTE_USER", 64);
  if (!os_user.empty()) {
    std::string od, ou, cd, cu;
    SplitDomainUser(os_user, &od, &ou);
    SplitDomainUser(cookie_user, &cd, &cu);
    // User names are compared without regard to case; domains are compared only under SendDomain.
    // For example, "CORP\bob" against a cookie for "bob" passes, but with SendDomain the domains
    // "CORP" and "" differ, which gives a 403.
    if (strcasecmp(ou.c_str(), cu.c_str()) != 0 || (s.SendDomain && strcasecmp(od.c_str(), cd.c_str()) != 0)) {
      std::string languages = Languages(request);
      std::string message = GenHTMLMessage(20, languages.c_str(),
                                           {TemplateValue::Text(os_user), TemplateValue::Text(cookie_user)}, s);
      WriteHTML(request, "403 Forbidden", kHtml, GenHTMLError(languages.c_str(), message.c_str(), s));
      counters::Add(counters::kRequestRefused);
      LANTRA_TRACE(8, "While accessing %s, an NT user %s, tried to use a cookie issued to %s", url, os_user.c_str(),
                   cookie_user);
      return FilterStatus::kFinished;
    }
  }
  // Group rights are checked only when enabled and when a physical path is known. A kError result
  // lets the request go on after a trace.
  if (s.GroupSecurity && *physical) {
    LANTRA_TRACE(8, "Checking group permissions");
    switch (HasGroupPermission(physical, context->parsed->shell, computer_name_)) {
      case GroupResult::kDenied: {
        LogEvent(QVS_WEB_GROUP_DENIED, cookie_user);
        std::string link = LantraUrl() + "?username=&referrer=" + url;
        WriteHTML(request, "403 Forbidden", kHtml,
                  GenHTMLText(kGrpDeny, Languages(request).c_str(),
                              {TemplateValue::Text(cookie_user), TemplateValue::Text(link)}, s));
        LANTRA_TRACE(8, "Denied access due to group permission");
        counters::Add(counters::kRequestRefused);
        return FilterStatus::kFinished;
      }
      case GroupResult::kError:
        LANTRA_TRACE(8, "Group permission error");
        break;
      case GroupResult::kAllowed:
        break;
    }
  }
  return FilterStatus::kNextNotification;
}

// The context owns the parsed cookie, so deleting it frees that too; the slot is then cleared.
void CLantraFilter::OnEndOfNetSession(FilterRequest& request) {
  auto* context = static_cast<CLantraContext*>(request.FilterContext());
  if (!context) return;
  if (context->parsed) LANTRA_TRACE(8, "Freeing V4.4 cached cookie");
  delete context;
  request.FilterContext() = nullptr;
  LANTRA_TRACE(8, "Deleted filter context");
}

}  // namespace lantra
