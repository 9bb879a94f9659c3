/*
 * Serves the sign-in, sign-out and cross-domain hand-off commands of the web door as a server
 * extension. HttpExtensionProc picks the command from the query and merges query and POST
 * parameters. Default sends a GET to the first prompt and a POST to PassCode, NextPRN or NewPIN,
 * and each of these answers with a prompt page or, on success, with CreateCookie. A sign-in in
 * progress is carried between requests by a handle cookie: Default takes the handle from the
 * shared store at the start and a guard parks it again at the end. Return URLs pass through
 * SafeReturnUrl before they are used in a redirect or a link.
 */
#include "web/extension.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "web/agent.h"
#include "web/builtin_images.h"
#include "web/client.h"
#include "web/cookie.h"
#include "web/handles.h"
#include "web/shared_handles.h"
#include "web/templates.h"
#include "web/timebase.h"
#include "web/trace.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraExtension";
// A user name too long for a cookie.
constexpr int kNameTooLongMessage = 17;
constexpr char kHtmlType[] = "Content-Type: text/html\r\n";
// These headers go on pages that must not be cached: the store-down page, the sign-out page and
// hand-off answers.
constexpr char kNoCache[] = "Expires: Mon, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nCache-control: no-cache\r\n";

using host::ExtensionRequest;
using host::ReadServerVariable;

// A form field missing from the request gets "~" as its fallback. A value therefore counts as
// supplied only when it is present, non-empty and does not start with '~'.
bool Supplied(const std::string& v) { return !v.empty() && v[0] != '~'; }

std::string Languages(ExtensionRequest& r) { return ReadServerVariable(r, "HTTP_ACCEPT_LANGUAGE", 256); }

void Send(ExtensionRequest& r, const char* status, const std::string& headers, const std::string& body) {
  r.SendResponseHeader(status, headers.c_str());
  r.WriteClient(body.data(), body.size());
}

// The fixed error page with 503: the shared state store did not answer.
void SendStoreDown(ExtensionRequest& r, LANTRA_SETTINGS& s) {
  Send(r, "503 Service Unavailable", std::string(kNoCache) + "Retry-After: 5\r\n" + kHtmlType,
       GenHTMLError(Languages(r).c_str(), GenHTMLMessage(19, Languages(r).c_str(), {}, s).c_str(), s));
}

KEL_HANDLE HandleFromCookie(ExtensionRequest& r) {
  std::string cookie = ReadServerVariable(r, "HTTP_COOKIE", 1024);
  // The first "KelHandle=" anywhere in the header is used, and the 10 skipped characters are that
  // name and its '='. With no such cookie, or no digits after it, the handle is 0.
  size_t at = cookie.find("KelHandle=");
  if (at == std::string::npos) return 0;
  return static_cast<KEL_HANDLE>(std::strtoul(cookie.c_str() + at + 10, nullptr, 10));
}

std::string Message(ExtensionRequest& r, LANTRA_SETTINGS& s, int number, std::vector<TemplateValue> values = {}) {
  return GenHTMLMessage(number, Languages(r).c_str(), values, s);
}

bool RandomNonceText(std::string* out) {
  uint8_t bytes[16];
  // If the random generator fails, no nonce is produced.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  char text[33];
  // Each byte becomes two hex digits, so 16 bytes give 32 characters plus the terminator, which
  // fits in 33.
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  *out = text;
  return true;
}

std::string Host(const std::string& url, size_t scheme_end) {
  // scheme_end points at "://", so the host starts three characters later and runs up to the first
  // '/', '?' or '#', or to the end of the URL.
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (host.find('@') != std::string::npos) return {};
  size_t colon = host.rfind(':');
  // A trailing port is cut off, so "h:8080" gives "h". When a ']' is present the colons may belong
  // to an IPv6 literal, and the host is left whole.
  if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
  return host;
}

bool HostOfEntry(const std::string& entry, std::string* host) {
  size_t scheme = entry.find("://");
  // A configured entry without "://" has no host and matches nothing.
  if (scheme == std::string::npos) return false;
  *host = Host(entry, scheme);
  return true;
}

}  // namespace

std::string HandOffKey(const std::string& token) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The store key carries a SHA-256 digest rather than the token itself, and equal tokens map to
  // the same key.
  SHA256(reinterpret_cast<const uint8_t*>(token.data()), token.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string key = "handoff:";
  for (uint8_t b : digest) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

int64_t HandOffHoldSeconds() { return kHandOffLifetime + kClockSkew + 1; }

std::string SafeReturnUrl(const std::string& url, const std::string& server_name, LANTRA_SETTINGS& s) {
  for (char c : url) {
    // Any control character or DEL sends the user to "/". As a result, the Location and Refresh
    // headers built from the URL carry no line breaks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "/";
  }
  // A path on this server is kept as it is. "//x" and "/\x" are not kept, because browsers can
  // read them as a different host.
  if (!url.empty() && url[0] == '/' && (url.size() == 1 || (url[1] != '/' && url[1] != '\\'))) return url;
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "/";
  std::string proto = url.substr(0, scheme);
  // Only http and https, in any case, are allowed beyond the plain path form.
  if (strcasecmp(proto.c_str(), "http") != 0 && strcasecmp(proto.c_str(), "https") != 0) return "/";
  std::string host = Host(url, scheme);
  if (host.empty()) return "/";
  // The server's own name is accepted first, then each configured domain host; any other host
  // falls back to "/".
  if (strcasecmp(host.c_str(), server_name.c_str()) == 0) return url;
  // A reload rewrites the list in place.
  std::lock_guard<std::mutex> guard(s.lock);
  // Entries are compared by host only, so the scheme and port of a listed entry do not restrict a
  // return URL.
  for (const std::string& entry : s.DomainHosts) {
    std::string h;
    if (HostOfEntry(entry, &h) && strcasecmp(h.c_str(), host.c_str()) == 0) return url;
  }
  return "/";
}

void CLantraExtension::HttpExtensionProc(ExtensionRequest& r) {
  std::string_view query = r.QueryString();
  std::string command = "Default";
  std::string_view params = query;
  // In a query such as "Logoff?referrer=x", the command is the part before '?'. A head containing
  // '=' or '&' is already a parameter list, so "username=a" runs Default with the whole query.
  size_t q = query.find('?');
  std::string_view head = query.substr(0, q);
  if (!head.empty() && head.find('=') == std::string_view::npos && head.find('&') == std::string_view::npos) {
    command = std::string(head);
    params = q == std::string_view::npos ? std::string_view() : query.substr(q + 1);
  }
  auto values = host::DecodeParameters(params);
  if (r.Method() == "POST") {
    // Body values overwrite query values of the same name.
    for (auto& [k, v] : host::DecodeParameters(r.Body())) values[k] = v;
  }
  // An absent parameter takes its fallback. The "~" fallback is the value that Supplied and the
  // later "~" tests treat as not given.
  auto get = [&](const char* name, const char* fallback) {
    auto it = values.find(name);
    return it == values.end() ? std::string(fallback) : it->second;
  };
  if (strcasecmp(command.c_str(), "Default") == 0) {
    Params p;
    p.username = get("username", "~");
    p.referrer = get("referrer", "~");
    p.passcode = get("passcode", "~");
    p.nextprn = get("nextprn", "~");
    p.newpin = get("newpin", "~");
    p.pintype = static_cast<int16_t>(std::atoi(get("pintype", "0").c_str()));
    Default(r, p);
  } else if (strcasecmp(command.c_str(), "Logoff") == 0) {
    Logoff(r, get("referrer", "/"));
  } else if (strcasecmp(command.c_str(), "DomainAuth") == 0 && values.count("data")) {
    DomainAuth(r, values["data"]);
  } else {
    host::SendBadRequest(r);
  }
}

void CLantraExtension::PromptUser(ExtensionRequest& r, LANTRA_SETTINGS& s, int index, KEL_HANDLE handle,
                                  const std::string& message, const std::string& user, const std::string& return_url,
                                  int max_pin, int min_pin, int alphanumeric, const char* system_pin,
                                  const char* message_kind) {
  // The handle is stored before the page goes out. If the store does not answer, a 503 is sent
  // instead of a page whose cookie names a handle that later requests could not find.
  if (!ParkHandle(handle)) {
    SendStoreDown(r, s);
    return;
  }
  // The "~" placeholder is shown as an empty user field.
  std::string shown = user == "~" ? std::string() : user;
  std::string headers = FormatHandleCookie(handle, CookieAttributesFor(s, true, false)) + kHtmlType;
  std::string page = GenHTML(index, Languages(r).c_str(), message.c_str(), LantraUrl().c_str(), shown.c_str(),
                             return_url.c_str(), max_pin, min_pin, alphanumeric, system_pin, s, message_kind);
  Send(r, "200 OK", headers, page);
}

void CLantraExtension::Default(ExtensionRequest& r, Params& p) {
  LANTRA_ENTER("CLantraExtension::Default");
  // Settings are looked up per server instance. Without them no page can be rendered, so a 500 is
  // sent.
  LANTRA_SETTINGS* s = LantraGetCachedSettings(ReadServerVariable(r, "INSTANCE_ID", 32).c_str());
  if (!s) {
    LANTRA_TRACE(8, "GetSettings failed calling LantraGetCachedSettings");
    host::SendServerError(r);
    return;
  }
  // Secrets stay out of traces.
  LANTRA_TRACE(8, "Input parameters: referrer=%s username=%s passcode=%s ", p.referrer.c_str(), p.username.c_str(),
               Supplied(p.passcode) ? "****" : p.passcode.c_str());
  LANTRA_TRACE(8, "nextprn=%s newpin=%s pintype=%d ", Supplied(p.nextprn) ? "****" : p.nextprn.c_str(),
               Supplied(p.newpin) ? "****" : p.newpin.c_str(), p.pintype);
  // A waiting sign-in may be in the shared store: taken here for this request.
  if (UnparkHandle(HandleFromCookie(r), ReadServerVariable(r, "REMOTE_ADDR", 32).c_str()) == Unpark::kUnavailable) {
    // With the store unanswered, the state of the sign-in is unknown, so a 503 is sent rather than
    // a fresh prompt.
    SendStoreDown(r, *s);
    return;
  }
  // Whatever page answers, a handle still here afterwards goes back.
  struct ParkAtEnd {
    KEL_HANDLE handle;
    // The destructor runs on every return below, after the answer has been sent, including the
    // POST paths. It parks the handle the request's cookie named, not any handle that
    // LantraKelInit put in its place.
    ~ParkAtEnd() { ParkHandle(handle); }
  } park_at_end{HandleFromCookie(r)};
  if (r.Method() == "POST") {
    // A POST must say where to return to; one without a referrer is refused with 400.
    if (!Supplied(p.referrer)) {
      LANTRA_TRACE(8, "CLantraExtension::Default(), bad request");
      host::SendBadRequest(r);
      return;
    }
    p.referrer = SafeReturnUrl(p.referrer, ReadServerVariable(r, "SERVER_NAME", 32), *s);
    // A non-zero pintype means the PIN form was posted. Otherwise, an empty next-tokencode field
    // means the passcode form was posted.
    if (p.pintype != 0) {
      NewPIN(r, *s, p);
    } else if (!Supplied(p.nextprn)) {
      PassCode(r, *s, p);
    } else {
      NextPRN(r, *s, p);
    }
    return;
  }
  std::string address = ReadServerVariable(r, "REMOTE_ADDR", 32);
  KEL_HANDLE handle = HandleFromCookie(r);
  // handle starts as the cookie's value, and LantraKelInit may replace it. On failure, the handle
  // cookie is overwritten with 0 and error message 19 is shown.
  if (LantraKelInit(&handle, address.c_str()) != ACM_OK) {
    std::string headers = FormatHandleCookie(0, CookieAttributesFor(*s, true, false)) + kHtmlType;
    Send(r, "200 OK", headers, GenHTMLError(Languages(r).c_str(), Message(r, *s, 19).c_str(), *s));
    return;
  }
  // A GET without a referrer returns to the site root after sign-in.
  if (p.referrer == "~") p.referrer = "/";
  p.referrer = SafeReturnUrl(p.referrer, ReadServerVariable(r, "SERVER_NAME", 32), *s);
  int index = kPasscode;
  if (p.username == "~" || p.username.empty()) {
    std::string remote = ReadServerVariable(r, "REMOTE_USER", 64);
    if (!remote.empty()) {
      size_t slash = remote.find('\\');
      p.username = s->SendDomain || slash == std::string::npos ? remote : remote.substr(slash + 1);
      index = kPasscdRo;
    }
  }
  PromptUser(r, *s, index, handle, "", p.username, p.referrer);
}

void CLantraExtension::PassCode(ExtensionRequest& r, LANTRA_SETTINGS& s, const Params& p) {
  KEL_HANDLE handle = HandleFromCookie(r);
  // Missing fields bring back the prompt with message 3 without calling the token server.
  if (!Supplied(p.username) || !Supplied(p.passcode)) {
    LANTRA_TRACE(8, "User did not enter a username or passcode. Prompting again.");
    PromptUser(r, s, kPasscode, handle, Message(r, s, 3), p.username, p.referrer);
    return;
  }
  if (p.username.size() > kMaxUserName) {
    // No cookie could name this user: refused before the passcode is spent.
    LANTRA_TRACE(8, "User name longer than %zu characters. Prompting again.", kMaxUserName);
    // Only the first 64 characters of the name go to the event log.
    LogEvent(QVE_WEB_ACCESS_DENIED, p.username.substr(0, 64).c_str());
    PromptUser(r, s, kPasscode, handle, Message(r, s, kNameTooLongMessage), p.username, p.referrer);
    return;
  }
  std::string address = ReadServerVariable(r, "REMOTE_ADDR", 32);
  char shell[KEL_SHELL_SIZE] = {};
  // The check fills shell, which is then carried into the cookie.
  int result = LantraKelCheck(&handle, p.passcode.c_str(), p.username.c_str(), shell, address.c_str());
  const char* user = p.username.c_str();
  switch (result) {
    case ACM_OK:
      LANTRA_TRACE(8, "Passcode accepted for %s.", user);
      // The accepted passcode is passed on as the cookie's nonce.
      CreateCookie(r, s, p.username, p.passcode, shell, p.referrer);
      return;
    case ACM_ACCESS_DENIED:
      LANTRA_TRACE(8, "Passcode rejected for %s.", user);
      PromptUser(r, s, kPasscode, handle, Message(r, s, 1), p.username, p.referrer);
      return;
    case ACM_NEXT_CODE_REQUIRED:
      LANTRA_TRACE(8, "Next tokencode required for %s.", user);
      // The next prompt keeps the same handle, and PromptUser parks it so that the NextPRN post
      // continues this check.
      PromptUser(r, s, kNextPrn, handle, "", p.username, p.referrer);
      return;
    case ACM_NEW_PIN_REQUIRED: {
      LANTRA_TRACE(8, "New PIN required for %s.", user);
      KEL_PIN_PARAMS rules = {};
      const kel::ClientApi* api = LantraClient();
      // Without the PIN rules no PIN form can be drawn, so the user goes back to the passcode page
      // with message 4.
      if (!api || api->KelGetPinParams(handle, &rules) != 1) {
        PromptUser(r, s, kPasscode, handle, Message(r, s, 4), p.username, p.referrer);
        return;
      }
      PromptforPIN(r, s, handle, rules, "", p);
      return;
    }
    default:
      LANTRA_TRACE(8, "Unknown passcode error for %s. Error: %d", user, result);
      // An unknown result code is shown by number in message 2.
      PromptUser(r, s, kPasscode, handle, Message(r, s, 2, {TemplateValue::Number(result)}), p.username,
                 p.referrer);
  }
}

void CLantraExtension::NextPRN(ExtensionRequest& r, LANTRA_SETTINGS& s, const Params& p) {
  KEL_HANDLE handle = HandleFromCookie(r);
  if (!Supplied(p.username)) {
    LANTRA_TRACE(8, "No username in HTML form");
    PromptUser(r, s, kPasscode, handle, Message(r, s, 18), p.username, p.referrer);
    return;
  }
  std::string address = ReadServerVariable(r, "REMOTE_ADDR", 32);
  char shell[KEL_SHELL_SIZE] = {};
  // Accepted only for the user the handle checked: the cookie names that user.
  int result = LantraKelNext(&handle, p.nextprn.c_str(), p.username.c_str(), shell, address.c_str());
  if (result == ACM_OK || result == ACM_NEXT_CODE_ACCEPTED) {
    LANTRA_TRACE(8, "Next PRN accepted");
    // As in PassCode, the accepted code becomes the cookie's nonce.
    CreateCookie(r, s, p.username, p.nextprn, shell, p.referrer);
  } else if (result == ACM_ACCESS_DENIED || result == ACM_NEXT_CODE_REJECTED) {
    LANTRA_TRACE(8, "Next PRN rejected");
    PromptUser(r, s, kPasscode, handle, Message(r, s, 15), p.username, p.referrer);
  } else if (result == kHandleNotLive) {
    LANTRA_TRACE(8, "Invalid KEL Handle");
    PromptUser(r, s, kPasscode, handle, Message(r, s, 18), p.username, p.referrer);
  } else {
    LANTRA_TRACE(8, "Unknown Next PRN error");
    PromptUser(r, s, kPasscode, handle, Message(r, s, 16, {TemplateValue::Number(result)}), p.username,
               p.referrer);
  }
}

void CLantraExtension::NewPIN(ExtensionRequest& r, LANTRA_SETTINGS& s, const Params& p) {
  KEL_HANDLE handle = HandleFromCookie(r);
  KEL_PIN_PARAMS rules = {};
  const kel::ClientApi* api = LantraClient();
  // A PIN post needs a handle that has PIN rules and a user name. If either is missing, the user
  // restarts at the passcode page.
  if (!api || api->KelGetPinParams(handle, &rules) != 1 || !Supplied(p.username)) {
    LANTRA_TRACE(8, "User did not enter a username or PIN.");
    PromptUser(r, s, kPasscode, handle, Message(r, s, 4), p.username, p.referrer);
    return;
  }
  std::string address = ReadServerVariable(r, "REMOTE_ADDR", 32);
  std::string system_pin = rules.szSystemPin;
  int result;
  // A chosen PIN is checked only when the rules allow choosing and the form did not ask for the
  // system PIN (pintype 1). Otherwise, the system PIN from the rules is submitted.
  if (rules.bSelectable != 0 && p.pintype != 1) {
    LANTRA_TRACE(8, "Checking PIN (%s) against constraints.", "****");
    // An absent newpin counts as empty, so it fails any minimum length above zero.
    std::string pin = Supplied(p.newpin) ? p.newpin : std::string();
    if (static_cast<int>(pin.size()) < rules.cMinPinLen || static_cast<int>(pin.size()) > rules.cMaxPinLen) {
      LANTRA_TRACE(8, "PIN too short or too long.");
      PromptforPIN(r, s, handle, rules, Message(r, s, 5), p);
      return;
    }
    for (unsigned char c : pin) {
      bool ok = rules.bAlphanumeric ? std::isalnum(c) != 0 : std::isdigit(c) != 0;
      if (!ok) {
        LANTRA_TRACE(8, rules.bAlphanumeric ? "PIN must be alphanumeric" : "PIN must be numeric");
        PromptforPIN(r, s, handle, rules, Message(r, s, 10), p);
        return;
      }
    }
    // The verification copy of the PIN is posted in the nextprn field.
    if (pin != p.nextprn) {
      LANTRA_TRACE(8, "PIN (%s) and verification (%s) do not match.", "****", "****");
      PromptforPIN(r, s, handle, rules, Message(r, s, 6), p);
      return;
    }
    if (rules.bAlphanumeric) {
      // Alphanumeric PINs are lower-cased before they are submitted.
      for (char& c : pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    result = LantraKelPin(&handle, pin.c_str(), p.username.c_str(), address.c_str());
  } else {
    result = LantraKelPin(&handle, system_pin.c_str(), p.username.c_str(), address.c_str());
  }
  if (result == ACM_OK || result == ACM_NEW_PIN_ACCEPTED) {
    LANTRA_TRACE(8, "PIN Accepted");
    // A system PIN has to be shown to the user, so that path goes to the page that displays it. A
    // chosen PIN leads back to the passcode page to sign in with it.
    if (p.pintype == 1) {
      PromptSysgen(r, s, handle, system_pin.c_str(), p.referrer);
    } else {
      PromptUser(r, s, kPasscode, handle, Message(r, s, 7), p.username, p.referrer, 0, 0, 0, "", kMessageDone);
    }
  } else if (result == ACM_NEW_PIN_REJECTED) {
    LANTRA_TRACE(8, "PIN rejected");
    PromptUser(r, s, kPasscode, handle, Message(r, s, 9), p.username, p.referrer);
  } else if (result == kHandleNotLive) {
    LANTRA_TRACE(8, "Invalid KEL Handle");
    PromptUser(r, s, kPasscode, handle, Message(r, s, 4), p.username, p.referrer);
  } else {
    LANTRA_TRACE(8, "Unknown New PIN error: %d", result);
    PromptUser(r, s, kPasscode, handle, Message(r, s, 8, {TemplateValue::Number(result)}), p.username, p.referrer);
  }
}

void CLantraExtension::PromptforPIN(ExtensionRequest& r, LANTRA_SETTINGS& s, KEL_HANDLE handle,
                                    const KEL_PIN_PARAMS& rules, const std::string& message, const Params& p) {
  int min = rules.cMinPinLen, max = rules.cMaxPinLen;
  // When the user may not choose a PIN, the first PIN page is shown with the rules and the system
  // PIN, without a rule sentence.
  if (rules.bSelectable == 0) {
    LANTRA_TRACE(8, "User not allowed to create PIN.");
    PromptUser(r, s, kNewPin1, handle, "", p.username, p.referrer, max, min, rules.bAlphanumeric, rules.szSystemPin);
    return;
  }
  std::string rule;
  if (rules.bAlphanumeric) {
    // Messages 11 to 14 differ by character set and by fixed versus ranged length. For example,
    // min 4, max 8, digits only picks message 14 with both numbers.
    rule = min == max ? Message(r, s, 11, {TemplateValue::Number(min)})
                      : Message(r, s, 12, {TemplateValue::Number(min), TemplateValue::Number(max)});
  } else {
    rule = min == max ? Message(r, s, 13, {TemplateValue::Number(min)})
                      : Message(r, s, 14, {TemplateValue::Number(min), TemplateValue::Number(max)});
  }
  LANTRA_TRACE(8, "New PIN constraints: %s", rule.c_str());
  // Selection mode 1 lets the user choose or take the system PIN.
  int index = rules.bSelectable == 1 ? kNewPin2 : kNewPin;
  // The message files trim a value's leading blank: the two sentences need
  // one between them.
  std::string shown = message;
  if (!shown.empty() && !rule.empty() && shown.back() != ' ' && rule.front() != ' ') shown += ' ';
  shown += rule;
  // Before any mistake the rule is a note, not an error.
  PromptUser(r, s, index, handle, shown, p.username, p.referrer, max, min, rules.bAlphanumeric,
             rules.szSystemPin, message.empty() ? kMessageNote : kMessageError);
}

void CLantraExtension::PromptSysgen(ExtensionRequest& r, LANTRA_SETTINGS& s, KEL_HANDLE handle,
                                    const char* system_pin, const std::string& return_url) {
  if (!ParkHandle(handle)) {
    SendStoreDown(r, s);
    return;
  }
  // The Refresh header sends the browser on to the return URL after 10 seconds. That URL already
  // passed SafeReturnUrl in Default.
  std::string headers = "Refresh: 10; URL=" + return_url + "\r\n" +
                        FormatHandleCookie(handle, CookieAttributesFor(s, true, false)) + kHtmlType;
  Send(r, "200 OK", headers, GenHTMLShowSys(Languages(r).c_str(), system_pin, return_url.c_str(), s));
}

std::string CLantraExtension::SetV44Cookie(ExtensionRequest& r, LANTRA_SETTINGS& s, const std::string& user,
                                           const std::string& nonce, const char* shell, bool domain,
                                           bool cross_site) {
  std::string address = ReadServerVariable(r, "REMOTE_ADDR", 32);
  std::string browser = ReadServerVariable(r, "HTTP_USER_AGENT", 128);
  std::string header = ReadServerVariable(r, "HTTP_COOKIE", 1024);
  auto presented = NewParsedCookie(header.size());
  int found_domain = 0;
  // The presented cookie is parsed only to keep its tags. A valid or expired cookie hands its tag
  // area to the new cookie, and any other result starts without tags.
  int check = LantraValidV44Cookie(header.c_str(), user.c_str(), address.c_str(), browser.c_str(), presented.get(),
                                   &found_domain, s);
  const uint8_t* tags = nullptr;
  size_t tags_length = 0;
  if ((check == V44_VALID_COOKIE || check == V44_COOKIE_EXPIRED) && presented->tags) {
    tags = presented->tags;
    tags_length = presented->tags_length;
  }
  // The buffer is sized for the tags carried over.
  std::vector<char> value(V44CookieBufferSize(tags_length));
  if (!LantraNewV44Cookie(user.c_str(), nonce.c_str(), shell ? shell : "", address.c_str(), browser.c_str(), tags,
                          tags_length, value.data(), s)) {
    // An empty string means no Set-Cookie header is added, because callers append the result as it
    // is.
    return {};
  }
  return FormatCookieHeader(domain ? CookieHeader::kDomain : CookieHeader::kLocal, value.data(), s,
                            CookieAttributesFor(s, true, cross_site));
}

namespace {

std::string SetV43Cookie(ExtensionRequest& r, LANTRA_SETTINGS& s, const std::string& user, const std::string& nonce,
                         const char* shell, bool cross_site) {
  std::string address = ReadServerVariable(r, "REMOTE_ADDR", 32);
  std::string browser = ReadServerVariable(r, "HTTP_USER_AGENT", 128);
  std::string local = ReadServerVariable(r, "LOCAL_ADDR", 32);
  std::string port = ReadServerVariable(r, "SERVER_PORT", 32);
  uint32_t server = 0;
  unsigned a, b, c, d;
  // Only a dotted IPv4 local address fills the server field; for anything else it stays 0.
  if (std::sscanf(local.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
    uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                        static_cast<uint8_t>(d)};
    // Copying the bytes in written order keeps a.b.c.d in network order, whatever the host's byte
    // order.
    std::memcpy(&server, bytes, 4);  // network order
  }
  char value[kV43EncodedSize];
  if (!LantraNewV43Cookie(user.c_str(), nonce.c_str(), shell ? shell : "", address.c_str(), browser.c_str(), server,
                          static_cast<uint16_t>(std::atoi(port.c_str())), value, s)) {
    return {};
  }
  return FormatCookieHeader(CookieHeader::kLegacy, value, s, CookieAttributesFor(s, true, cross_site));
}

// The settings of a GET-only command; null (answered 400 or 500) otherwise.
LANTRA_SETTINGS* GetOnlySettings(ExtensionRequest& r, const char* bad_request_trace) {
  if (r.Method() != "GET") {
    LANTRA_TRACE(8, "%s", bad_request_trace);
    host::SendBadRequest(r);
    return nullptr;
  }
  LANTRA_SETTINGS* s = LantraGetCachedSettings(ReadServerVariable(r, "INSTANCE_ID", 32).c_str());
  if (!s) host::SendServerError(r);
  return s;
}

bool DomainTest(ExtensionRequest& r, LANTRA_SETTINGS& s, const char* who) {
  LANTRA_TRACE(2, "Entering %s::UseDomain()", who);
  return UseDomainCookie(s, ReadServerVariable(r, "SERVER_NAME", 32).c_str());
}

}  // namespace

void CLantraExtension::CreateCookie(ExtensionRequest& r, LANTRA_SETTINGS& s, const std::string& user,
                                    const std::string& nonce, const char* shell, const std::string& return_url) {
  // The domain form of the cookie is used when UseDomainCookie accepts this server name. The
  // legacy cookie is added only together with it, and only when CompatibleCookies is set.
  bool domain = DomainTest(r, s, "CLantraExtension");
  std::string headers = SetV44Cookie(r, s, user, nonce, shell, domain, false);
  if (domain && s.CompatibleCookies) headers += SetV43Cookie(r, s, user, nonce, shell, false);
  headers += kHtmlType;
  std::string languages = Languages(r);
  // With several domains, the answer is a page instead of a redirect. It lists one hand-off link
  // per configured domain host, each carrying the same token to that host's DomainAuth command.
  if (s.MultipleDomains) {
    std::string page = GenHTMLText(kMultiDom, languages.c_str(), {TemplateValue::Text(return_url)}, s);
    std::string address = ReadServerVariable(r, "REMOTE_ADDR", 32);
    std::string browser = ReadServerVariable(r, "HTTP_USER_AGENT", 128);
    std::vector<char> token(3 * 160 + 1);
    if (LantraDomainAuthData(user.c_str(), nonce.c_str(), shell ? shell : "", address.c_str(), browser.c_str(),
                             token.data(), s)) {
      // The settings lock is held while walking DomainHosts, as in SafeReturnUrl.
      std::lock_guard<std::mutex> guard(s.lock);
      for (const std::string& entry : s.DomainHosts) {
        std::string url = entry + LantraUrl() + "?DomainAuth?data=" + token.data();
        // Both the host and the link are HTML-escaped before they go into message 21.
        page += Message(r, s, 21, {TemplateValue::Text(HtmlEscape(entry)), TemplateValue::Text(HtmlEscape(url))});
        page += "\n";
      }
    }
    // The page is closed in either case; if the token could not be made, it simply has no links.
    page += "</body></html>";
    Send(r, "200 OK", headers, page);
    return;
  }
  // With a single domain the answer is a 301 to the checked return URL, and the redirect page
  // serves as the body.
  headers += "Location: " + return_url + "\r\n";
  Send(r, "301 Moved Permanently", headers,
       GenHTMLText(kRedirect, languages.c_str(), {TemplateValue::Text(return_url)}, s));
}

void CLantraExtension::Logoff(ExtensionRequest& r, const std::string& referrer_in) {
  LANTRA_SETTINGS* s = GetOnlySettings(r, "CLantraExtension::Logoff(), bad request");
  if (!s) return;
  // The referrer is checked the same way as a sign-in return URL, because the sign-out page links
  // to it.
  std::string referrer = SafeReturnUrl(referrer_in, ReadServerVariable(r, "SERVER_NAME", 32), *s);
  bool domain = DomainTest(r, *s, "CLantraExtension");
  CookieAttributes attributes = CookieAttributesFor(*s, true, false);
  // The cookie is overwritten with the value "0" in the same form it was set, domain or local. The
  // legacy cookie is overwritten too when it would have been set.
  std::string headers = FormatCookieHeader(domain ? CookieHeader::kDomain : CookieHeader::kLocal, "0", *s, attributes);
  if (domain && s->CompatibleCookies) headers += FormatCookieHeader(CookieHeader::kLegacy, "0", *s, attributes);
  // The sign-in page says the user is signed out and leads back to the
  // referrer; a pending sign-in is dropped with the cookies.
  headers += FormatHandleCookie(0, attributes);
  headers += kNoCache;
  headers += "Connection: close\r\n";
  headers += kHtmlType;
  std::string done = Message(r, *s, kSignedOutMessage);
  if (done == kNoMessageText) done = "You are signed out.";  // a message file from before sign-out pages
  Send(r, "200 OK", headers,
       GenHTML(kPasscode, Languages(r).c_str(), done.c_str(), LantraUrl().c_str(), "", referrer.c_str(), 0, 0, 0, "",
               *s, kMessageDone));
}

void CLantraExtension::DomainAuth(ExtensionRequest& r, const std::string& data) {
  LANTRA_SETTINGS* s = GetOnlySettings(r, "CLantraExtension::DomainAuth(), bad request");
  if (!s) return;
  std::string remote = ReadServerVariable(r, "REMOTE_USER", 64);
  std::string address = ReadServerVariable(r, "REMOTE_ADDR", 32);
  std::string browser = ReadServerVariable(r, "HTTP_USER_AGENT", 128);
  const char* shell = nullptr;
  // The token is checked against this request's user, address and browser; on success, shell is
  // set through the pointer.
  bool valid = LantraVerifyDomainAuthData(remote.c_str(), address.c_str(), browser.c_str(),
                                          reinterpret_cast<const uint8_t*>(data.data()), data.size(), &shell, *s);
  if (valid) {
    // A token is honoured once. Only the first insert of its key within the hold time gets kFirst,
    // so a repeat of the same token gets the denied image.
    StoreAnswer taken = store_->InsertOnce(HandOffKey(data), HandOffHoldSeconds());
    if (taken == StoreAnswer::kUnavailable) {
      // Undecided is not first: the token stays unused for a later try.
      Send(r, "503 Service Unavailable", std::string(kNoCache) + "Retry-After: 5\r\n" + kHtmlType,
           GenHTMLError(Languages(r).c_str(), Message(r, *s, 19).c_str(), *s));
      return;
    }
    valid = taken == StoreAnswer::kFirst;
  }
  std::string headers = kNoCache;
  if (valid) {
    // c_str() stops at the first NUL byte, so the user name is taken from the bytes up to it.
    std::string user(data.c_str());  // the token's first field
    std::string nonce;
    bool domain = DomainTest(r, *s, "CLantraExtension");
    // The hand-off is a cross-site request: over TLS its cookies need SameSite=None.
    std::string https = ReadServerVariable(r, "HTTPS", 8);
    // Only an HTTPS variable equal to "on" counts as TLS.
    bool cross_site = https == "on";
    // No passcode is available here, so a fresh random nonce is drawn. If drawing it fails, the
    // answer carries no cookie.
    if (RandomNonceText(&nonce)) {
      // The cookie headers go in front of the no-cache headers, and the legacy one, when added,
      // comes first of all.
      headers = SetV44Cookie(r, *s, user, nonce, shell, domain, cross_site) + headers;
      if (domain && s->CompatibleCookies) headers = SetV43Cookie(r, *s, user, nonce, shell, cross_site) + headers;
    }
  }
  headers += "Content-Type: image/jpeg\r\n";
  size_t length = 0;
  // Valid or not, the answer is a 200 with a JPEG: either the OK image or the denied image.
  int index = valid ? kOkImage : kDeniedImage;
  const uint8_t* image = GenHTMLImage(index, Languages(r).c_str(), &length, *s);
  // A configured image is used first, with the built-in one as the fallback. When neither exists,
  // only the headers go out.
  if (!image) image = BuiltInImage(index, &length);
  r.SendResponseHeader("200 OK", headers.c_str());
  if (image) r.WriteClient(image, length);
}

}  // namespace lantra
