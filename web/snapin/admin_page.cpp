/*
 * Serves the administration page: a GET renders three forms (site options, domain cookies,
 * protection of a path), and each POST applies one of them. Handle first checks the Host header
 * and group membership. For a POST it also checks a per-user token, an HMAC under a random key
 * made once per object. Questions raised while applying are answered through the form.
 * FormPrompter records the first unanswered one, and the page shows Yes and No forms that resend
 * the same fields plus an answer, so the apply step runs again.
 */
#include "web/snapin/admin_page.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "platform/host/host.h"
#include "web/formatter.h"
#include "web/snapin/admin_style.h"
#include "web/settings.h"
#include "web/snapin/domain_config.h"
#include "web/snapin/protection.h"
#include "web/snapin/site_page.h"

namespace lantra::snapin {
namespace {

using Form = std::map<std::string, std::string>;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and %XX a byte, so "a+b%21" gives "a b!". A '%' not followed by two hex
// digits is kept as it is.
std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Questions come back as answer_<id>=yes|no; an unanswered one is asked.
class FormPrompter : public Prompter {
 public:
  explicit FormPrompter(const Form& form) : form_(form) {}
  void Show(int id, const std::string& text) override { shown.emplace_back(id, text); }
  // Only the first unanswered question is remembered; later ones also read as No until they get an
  // answer of their own.
  bool Ask(int id, const std::string& text) override {
    auto it = form_.find("answer_" + std::to_string(id));
    if (it != form_.end()) return it->second == "yes";
    if (!pending) pending = std::make_pair(id, text);
    return false;
  }
  std::vector<std::pair<int, std::string>> shown;
  std::optional<std::pair<int, std::string>> pending;

 private:
  const Form& form_;
};

// An unchecked or disabled box sends nothing, so the handlers test presence with form.count rather
// than the value.
std::string Checkbox(const char* name, bool on, const char* label, bool enabled = true) {
  return std::string("<label><input type=\"checkbox\" name=\"") + name + "\" value=\"1\"" + (on ? " checked" : "") +
         (enabled ? "" : " disabled") + "> " + HtmlEscape(label) + "</label>\n";
}

// Only the title is escaped here; content is inserted as given, so callers escape their own
// values.
std::string Page(const std::string& title, const std::string& content) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         HtmlEscape(title) + "</title>\n<style>\n" + kAdminStyle + "</style></head><body><main>\n<h1>" +
         HtmlEscape(title) + "</h1>\n" + content + "</main></body></html>\n";
}

AdminResponse Plain(int status, const std::string& text) {
  AdminResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = text + "\n";
  return r;
}

// Both name and value are escaped, since hidden fields echo form input back into the page.
std::string Hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + HtmlEscape(name) + "\" value=\"" + HtmlEscape(value) + "\">\n";
}

// No site field means site 1. "0", "12a", an empty value or one above kMaxInstance is refused.
bool SiteNumber(const Form& form, int* site) {
  auto it = form.find("site");
  if (it == form.end()) {
    *site = 1;
    return true;
  }
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end || v < 1 || v > kMaxInstance) return false;
  *site = static_cast<int>(v);
  return true;
}

}  // namespace

// Pairs keep their order and duplicates, which the Form map would not, since it keeps only one
// value per name. "a=1&&b" gives (a, 1) and (b, empty); empty pieces between '&' are skipped.
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      out.emplace_back(Decode(part.substr(0, eq)), eq == std::string::npos ? "" : Decode(part.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

AdminPage::AdminPage(AdminConfig config) : config_(std::move(config)) {
  if (!config_.in_group) config_.in_group = qv::host::UserInGroup;
  // Clearing the group makes the membership check in Handle refuse every request, GET included.
  if (RAND_bytes(key_, sizeof key_) != 1) {
    // Without a key no token can be trusted: every POST is refused.
    OPENSSL_cleanse(key_, sizeof key_);
    config_.group.clear();
  }
}

// HMAC-SHA256 of the user name, 32 bytes written as 64 hex digits. It stays the same for a user
// for this object's lifetime, since the key is made once.
std::string AdminPage::TokenFor(const std::string& user) const {
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac,
       &length);
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned int i = 0; i < length; ++i) {
    token += kDigits[mac[i] >> 4];
    token += kDigits[mac[i] & 15];
  }
  return token;
}

AdminResponse AdminPage::Handle(const AdminRequest& request) {
  bool host_ok = false;
  // Case-insensitive match against the configured host names; with none configured, every request
  // gets 421.
  for (const std::string& h : config_.hosts) host_ok = host_ok || strcasecmp(h.c_str(), request.host.c_str()) == 0;
  if (!host_ok) return Plain(421, "Misdirected request");
  if (request.user.empty() || config_.group.empty() || !config_.in_group(request.user, config_.group)) {
    return Plain(403, "Forbidden: the administration page needs a member of the administrator group");
  }
  size_t q = request.target.find('?');
  std::string path = request.target.substr(0, q);
  Form form;
  for (auto& [k, v] : ParseForm(q == std::string::npos ? "" : request.target.substr(q + 1))) form[k] = v;
  if (request.method == "POST") {
    // Query fields go in first, then body fields, so a body value replaces a query value of the
    // same name.
    for (auto& [k, v] : ParseForm(request.body)) form[k] = v;
    std::string token = TokenFor(request.user);
    // A missing token reads as an empty string and fails the length check. CRYPTO_memcmp keeps the
    // comparison time independent of where the bytes differ.
    const std::string& sent = form["csrf"];
    if (sent.size() != token.size() || CRYPTO_memcmp(sent.data(), token.data(), token.size()) != 0) {
      return Plain(403, "Forbidden: the form's token does not match");
    }
  } else if (request.method != "GET") {
    return Plain(405, "Method not allowed");
  }
  int number = 1;
  if (!SiteNumber(form, &number)) return Plain(400, "Bad site number");
  const std::string site = "/LM/W3SVC/" + std::to_string(number);
  FormPrompter prompter(form);
  std::string notes;

  if (request.method == "POST") {
    HRESULT hr = 0;
    int message = 0;
    if (path == "/site") {
      SitePage page;
      message = LoadSitePage(site, &page, &hr);
      if (!message) {
        bool was_protected = page.protect, was_enabled = page.enabled;
        page.enabled = form.count("enabled");
        // The options are fields of the form only while the feature was on.
        if (was_enabled) {
          page.protect = form.count("protect");
          page.AbsoluteExpire = form["AbsoluteExpire"] == "1";
          // No end check: text that is not a number gives 0, and a leading number is taken, so
          // "30m" gives 30.
          page.ExpireAfter = static_cast<int32_t>(std::strtol(form["ExpireAfter"].c_str(), nullptr, 10));
          page.GroupSecurity = form.count("GroupSecurity");
          page.SendDomain = form.count("SendDomain");
          page.NoCacheClient = form.count("NoCacheClient");
          page.TemplatesPath = form["TemplatesPath"].substr(0, kMaxTemplatesPath);
          // RequireSecure can change only where the site has a secure port, and RedirectSecure
          // only where secure access is then required. These setters and SetDisableOnFail may
          // raise questions through the prompter.
          if (page.secure_port) SetRequireSecure(&page, form.count("RequireSecure"));
          if (page.secure_port && page.RequireSecure) SetRedirectSecure(&page, form.count("RedirectSecure"), prompter);
          SetDisableOnFail(&page, form.count("DisableOnFail"), prompter);
        }
        // With a question still open nothing is written; the answer page below asks it.
        if (!prompter.pending) {
          message = ApplySitePage(site, page, page.protect != was_protected, form.count("recursive"), prompter, &hr);
        }
      }
    } else if (path == "/domain") {
      DomainPage page;
      message = LoadDomainPage(site, &page, &hr);
      if (!message) {
        page.UseDomain = form.count("UseDomain");
        page.DomainName = form["DomainName"];
        page.CookieName = form["CookieName"];
        page.CompatibleCookies = form.count("CompatibleCookies");
        page.MultipleDomains = form.count("MultipleDomains");
        page.DomainHosts.clear();
        // Hosts come from the raw body pairs because the Form map holds one value per name. The
        // blank new-host field is skipped, and a host whose field was emptied is dropped.
        for (const auto& [k, v] : ParseForm(request.body)) {
          if (k == "DomainHosts" && !v.empty()) page.DomainHosts.push_back(v);
        }
        message = ApplyDomainPage(site, page, prompter, &hr);
      }
    } else if (path == "/protect") {
      const std::string& url = form["path"];
      // The path must start with '/' and contain no "..". On site 1, "/docs/a.htm" becomes
      // /LM/W3SVC/1/Root/docs/a.htm, and "/" becomes the Root node itself.
      if (url.empty() || url[0] != '/' || url.find("..") != std::string::npos) return Plain(400, "Bad path");
      std::string node = site + "/Root" + (url == "/" ? "" : url);
      NodePage node_page = LoadNodePage(node, &hr);
      if (!node_page.enabled) return Plain(409, "The agent is not enabled on the site");
      hr = ApplyNodePage(node, form.count("protect"), form.count("recursive"));
      if (hr < 0) message = kMetabaseError;
    } else {
      return Plain(404, "Not found");
    }
    if (prompter.pending) {
      // The question, with Yes and No sending the same form again.
      std::string again;
      // Every body field goes back hidden, answers already given included, so each round adds one
      // answer until no question is left.
      for (const auto& [k, v] : ParseForm(request.body)) again += Hidden(k, v);
      std::string content = "<p class=\"question\">" + HtmlEscape(prompter.pending->second) + "</p>\n";
      for (const char* answer : {"yes", "no"}) {
        content += "<form method=\"post\" action=\"" + HtmlEscape("." + path) + "\">\n" + again +
                   Hidden("answer_" + std::to_string(prompter.pending->first), answer) + "<button type=\"submit\" id=\"" +
                   answer + "\">" + (std::string(answer) == "yes" ? "Yes" : "No") + "</button></form>\n";
      }
      AdminResponse r;
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
      r.body = Page("Vexa Quillon", content);
      return r;
    }
    // After a POST, the page is rendered below with these notes instead of a redirect.
    for (const auto& [id, text] : prompter.shown) notes += "<p class=\"message\">" + HtmlEscape(text) + "</p>\n";
    if (!message && prompter.shown.empty()) notes += "<p class=\"message\">Saved.</p>\n";
  }

  // Any GET other than the page itself is 404; a POST that got this far renders the page at its
  // own path.
  if (path != "/" && path != "" && request.method == "GET") return Plain(404, "Not found");
  SitePage page;
  DomainPage domain;
  HRESULT hr = 0;
  // Either load failing stops the whole page with the store error.
  if (LoadSitePage(site, &page, &hr) || LoadDomainPage(site, &domain, &hr)) {
    return Plain(500, MessageText(kMetabaseError, hr));
  }
  // Every form carries the token and the site number, so a POST is checked and applied to the site
  // the page showed.
  const std::string token = Hidden("csrf", TokenFor(request.user)) + Hidden("site", std::to_string(number));
  // With the feature off, its options are shown disabled, so they are not sent and the site
  // handler leaves them as they were.
  bool on = page.enabled;
  std::string c = notes;
  c += "<h2>Web site</h2>\n<form method=\"post\" action=\"./site\" id=\"site\">\n" + token;
  c += Checkbox("enabled", page.enabled, "Enable Vexa Web Access Authentication Feature Set on This Server");
  c += Checkbox("protect", page.protect, "Protect This Resource", on);
  c += Checkbox("recursive", true, "Apply Change Recursively", on);
  c += "<label><input type=\"radio\" name=\"AbsoluteExpire\" value=\"0\"" +
       std::string(page.AbsoluteExpire ? "" : " checked") + (on ? "" : " disabled") +
       "> Cookies Expire If Not Used Within the Specified Time</label>\n";
  c += "<label><input type=\"radio\" name=\"AbsoluteExpire\" value=\"1\"" +
       std::string(page.AbsoluteExpire ? " checked" : "") + (on ? "" : " disabled") +
       "> Cookies Always Expire After the Specified Time</label>\n";
  c += "<label>Expiration Time: <input type=\"number\" name=\"ExpireAfter\" min=\"1\" max=\"1440\" value=\"" +
       std::to_string(page.ExpireAfter) + "\"" + (on ? "" : " disabled") + "> Minutes</label>\n";
  c += Checkbox("RequireSecure", page.RequireSecure, "Require Secure Connection to Access Protected Pages",
                on && page.secure_port);
  // Offered only when a secure port exists and RequireSecure is already on, as the site handler
  // accepts it.
  c += Checkbox("RedirectSecure", page.RedirectSecure, "Redirect HTTP Connections to Secure Server",
                on && page.secure_port && page.RequireSecure);
  c += Checkbox("DisableOnFail", page.DisableOnFail, "Disable webgated or nginx If Dazar Fails to Load", on);
  c += Checkbox("GroupSecurity", page.GroupSecurity, "Enable Group Security", on);
  c += Checkbox("SendDomain", page.SendDomain, "Send Domain and User Name To Vexa KEL/Server", on);
  c += Checkbox("NoCacheClient", page.NoCacheClient, "Prevent Caching of Protected Pages on Clients", on);
  c += "<label>Templates: <input type=\"text\" name=\"TemplatesPath\" maxlength=\"127\" value=\"" +
       HtmlEscape(page.TemplatesPath) + "\"" + (on ? "" : " disabled") + "></label>\n";
  c += "<button type=\"submit\" id=\"save-site\">Apply</button></form>\n";

  c += "<h2>Domain configuration</h2>\n<form method=\"post\" action=\"./domain\" id=\"domain\">\n" + token;
  c += Checkbox("UseDomain", domain.UseDomain, "Enable Domain Cookies");
  c += "<label>Domain Name: <input type=\"text\" name=\"DomainName\" maxlength=\"63\" value=\"" +
       HtmlEscape(domain.DomainName) + "\"></label>\n";
  c += "<label>Cookie Name: <input type=\"text\" name=\"CookieName\" maxlength=\"30\" placeholder=\"" +
       std::string(kDefaultCookieNameText) + "\" value=\"" + HtmlEscape(domain.CookieName) + "\"></label>\n";
  c += Checkbox("CompatibleCookies", domain.CompatibleCookies, "Accept and Generate V4.3-Compatible Cookies");
  c += Checkbox("MultipleDomains", domain.MultipleDomains, "Enable Multiple Domain Support");
  // One field per saved host plus a blank one for a new host, all sharing the name DomainHosts.
  for (const std::string& h : domain.DomainHosts) {
    c += "<input type=\"text\" name=\"DomainHosts\" value=\"" + HtmlEscape(h) + "\">\n";
  }
  c += "<label>URL: <input type=\"text\" name=\"DomainHosts\" value=\"\" id=\"new-host\"></label>\n";
  c += "<button type=\"submit\" id=\"save-domain\">OK</button></form>\n";

  c += "<h2>Directory or file</h2>\n<form method=\"post\" action=\"./protect\" id=\"protect\">\n" + token;
  c += "<label>Path: <input type=\"text\" name=\"path\" value=\"/\"></label>\n";
  c += Checkbox("protect", false, "Protect This Resource With Vexa Quillon", on);
  c += Checkbox("recursive", true, "Apply Change Recursively", on);
  c += "<button type=\"submit\" id=\"save-protect\">Apply</button></form>\n";

  AdminResponse r;
  // No caching, no framing by any page, and a policy allowing only inline style and form posts
  // back to this origin.
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"X-Frame-Options", "DENY"},
               {"Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'"}};
  r.body = Page("Vexa Quillon", c);
  return r;
}

}  // namespace lantra::snapin
