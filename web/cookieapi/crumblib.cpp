// The cookie API's exported functions.
#include "web/cookieapi/crumblib.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "web/cookie.h"
#include "web/cookieapi/fetch.h"
#include "web/cookieapi/tagcrypt.h"
#include "web/cookieapi/tags.h"
#include "web/timebase.h"

namespace {

using namespace lantra;
using namespace lantra::cookieapi;

// Per-thread result code, written only by Fail and Result and returned by VexaGetLastError.
thread_local int t_last_error = 0;

// Returns null so callers can record a code and bail out in one statement.
char* Fail(int code) {
  t_last_error = code;
  return nullptr;
}

// A malloc'd, NUL-terminated copy the caller releases with VexaFreeMemory; success also resets the
// thread's code to VEXA_OK.
char* Result(const char* text, size_t length) {
  char* out = static_cast<char*>(std::malloc(length + 1));
  if (!out) return Fail(VEXA_NO_MEMORY);
  std::memcpy(out, text, length);
  out[length] = '\0';
  t_last_error = VEXA_OK;
  return out;
}
char* Result(const std::string& text) { return Result(text.data(), text.size()); }

// What every call shares: the request, the settings and the checked cookie.
struct Request {
  int instance;
  // The request's Cookie header text; its length sizes the parse buffer.
  const char* cookie;
  // Never null: the exported functions pass an empty string in its place.
  const char* user;
  const char* address;
  const char* browser;
  LANTRA_SETTINGS settings;
  std::unique_ptr<LANTRA_COOKIE> parsed;
  // Set by validation, nonzero when the domain cookie was read; it picks the header kind in
  // Reissue and allows the 4.3 fallback.
  int domain_cookie = 0;
};

// user is not checked because callers substitute an empty string for null.
bool Readable(const Request& r) { return r.cookie && r.address && r.browser; }

int LoadSettings(Request& r) {
  int32_t delta = 0;
  // The instance is range-checked before anything is fetched.
  if (r.instance < 1 || r.instance > kMaxInstance || !FetchAgentSettings(r.instance, &r.settings, &delta)) {
    return VEXA_NO_SETTINGS;
  }
  // Stores the agent's clock offset process-wide, where the expiry check reads it.
  time_delta.store(delta);
  return VEXA_OK;
}

// The 4.4 cookie; an expired one counts as not valid.
int CheckCookie(Request& r) {
  r.parsed = NewParsedCookie(std::strlen(r.cookie));
  if (!r.parsed) return VEXA_NO_MEMORY;
  int v = LantraValidV44Cookie(r.cookie, r.user, r.address, r.browser, r.parsed.get(), &r.domain_cookie, r.settings);
  // Every outcome other than valid, including expiry and a failed signature, collapses to
  // VEXA_NO_COOKIE.
  return v == V44_VALID_COOKIE ? VEXA_OK : VEXA_NO_COOKIE;
}

int Prepare(Request& r) {
  if (!Readable(r)) return VEXA_BAD_ARGUMENT;
  int code = LoadSettings(r);
  // Stops at the first failing step: arguments, then settings, then the cookie.
  return code ? code : CheckCookie(r);
}

enum class Field { kUser, kShell };

char* GetField(Request& r, Field field) {
  if (!Readable(r)) return Fail(VEXA_BAD_ARGUMENT);
  int code = LoadSettings(r);
  if (code) return Fail(code);
  code = CheckCookie(r);
  if (code == VEXA_OK) return Result(field == Field::kUser ? r.parsed->user : r.parsed->shell);
  // The 4.3 cookie is tried only when the 4.4 check failed, a domain cookie was read and
  // compatible cookies are enabled; a memory failure is returned as it is.
  if (code != VEXA_NO_COOKIE || !r.domain_cookie || !r.settings.CompatibleCookies) return Fail(code);
  uint8_t legacy[kV43Size] = {};
  if (LantraValidV43Cookie(r.cookie, r.user, r.address, r.browser, legacy, r.settings) != V44_VALID_COOKIE) {
    OPENSSL_cleanse(legacy, sizeof legacy);
    return Fail(VEXA_NO_COOKIE);
  }
  // User name at 4 (32 bytes), shell at 36 (64 bytes).
  const char* text = reinterpret_cast<const char*>(legacy + (field == Field::kUser ? 4 : 36));
  // strnlen bounds the copy by the field size, so a field filling its slot without a terminator is
  // still read within it.
  char* out = Result(text, strnlen(text, field == Field::kUser ? kMaxUserName : kMaxShell));
  OPENSSL_cleanse(legacy, sizeof legacy);
  return out;
}

// 32 random non-zero bytes as the nonce text.
bool NonceText(char out[33]) {
  // Zero bytes are redrawn one at a time because the nonce is passed as a C string, where a zero
  // would end it early.
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  if (RAND_bytes(bytes, 32) != 1) return false;
  for (int i = 0; i < 32; ++i) {
    while (bytes[i] == 0) {
      if (RAND_bytes(bytes + i, 1) != 1) return false;
    }
  }
  out[32] = '\0';
  return true;
}

// A new cookie with the same user and shell and the given tag area, as the
// value of its Set-Cookie header.
char* Reissue(Request& r, const TagList& tags) {
  std::string area = JoinTags(tags);
  char nonce[33];
  std::string value(V44CookieBufferSize(area.size()), '\0');
  // Any failure here, from the random source or from the builder, is reported as VEXA_NO_MEMORY.
  bool ok = NonceText(nonce) &&
            LantraNewV44Cookie(r.parsed->user, nonce, r.parsed->shell, r.address, r.browser,
                               reinterpret_cast<const uint8_t*>(area.data()), area.size(), value.data(), r.settings);
  OPENSSL_cleanse(nonce, sizeof nonce);
  OPENSSL_cleanse(area.data(), area.size());
  if (!ok) return Fail(VEXA_NO_MEMORY);
  // Trims the buffer to the text the builder wrote.
  value.resize(std::strlen(value.c_str()));
  // The agent's own attributes (HttpOnly, Secure with RequireSecure) stay
  // on the cookie that replaces its own.
  std::string header = FormatCookieHeader(r.domain_cookie ? CookieHeader::kDomain : CookieHeader::kLocal,
                                          value.c_str(), r.settings, CookieAttributesFor(r.settings, false, false));
  constexpr std::string_view kPrefix = "Set-Cookie: ";
  size_t end = header.find("\r\n");
  // Drops the Set-Cookie: prefix and everything from the first CRLF, so for a domain cookie named
  // crumbtool= the caller gets crumbtool=V; path=/; domain=.example.com; HttpOnly.
  char* out = Result(header.substr(kPrefix.size(), end - kPrefix.size()));
  OPENSSL_cleanse(value.data(), value.size());
  OPENSSL_cleanse(header.data(), header.size());
  return out;
}

// Parses the validated cookie's tag area into a list that Reissue can rejoin.
TagList CookieTags(const Request& r) { return SplitTags(r.parsed->tags, r.parsed->tags_length); }

}  // namespace

extern "C" {

char* VexaGetUserName(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                      const char* user_agent) {
  // The two empty braces leave settings and the parse buffer to LoadSettings and CheckCookie.
  Request r{instance, cookie, remote_user ? remote_user : "", remote_addr, user_agent, {}, {}};
  return GetField(r, Field::kUser);
}

char* VexaGetShellField(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                        const char* user_agent) {
  Request r{instance, cookie, remote_user ? remote_user : "", remote_addr, user_agent, {}, {}};
  return GetField(r, Field::kShell);
}

char* VexaGetTagField(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                      const char* user_agent, const char* tag, int encrypted) {
  // The tag name is checked before any settings are fetched.
  if (!tag || !*tag) return Fail(VEXA_BAD_ARGUMENT);
  Request r{instance, cookie, remote_user ? remote_user : "", remote_addr, user_agent, {}, {}};
  if (int code = Prepare(r)) return Fail(code);
  if (!r.parsed->tags) return Fail(VEXA_NO_TAGS);
  TagList tags = CookieTags(r);
  const char* value = FindTag(tags, tag);
  // A missing tag returns null with code VEXA_OK, which tells it apart from a failure.
  if (!value) return Fail(VEXA_OK);
  if (!encrypted) return Result(value);
  std::string plain;
  // A value that is not in the encrypted form reads as absent.
  if (!DecryptTagValue(r.settings.secret, value, &plain)) return Fail(VEXA_OK);
  char* out = Result(plain);
  // Wipes this copy of the plaintext; the caller's copy is wiped by VexaFreeMemory.
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

char* VexaSetTagField(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                      const char* user_agent, const char* tag, const char* data, int encrypted) {
  // Empty data is accepted; only a null pointer is refused.
  if (!tag || !*tag || !data) return Fail(VEXA_BAD_ARGUMENT);
  Request r{instance, cookie, remote_user ? remote_user : "", remote_addr, user_agent, {}, {}};
  if (int code = Prepare(r)) return Fail(code);
  TagList tags = CookieTags(r);
  std::string value;
  if (encrypted) {
    // An encryption failure is reported as a bad argument.
    if (!EncryptTagValue(r.settings.secret, data, &value)) return Fail(VEXA_BAD_ARGUMENT);
  } else {
    value = data;
  }
  SetTag(tags, tag, value);
  // The answer is a whole new cookie carrying every tag, not only the changed one.
  return Reissue(r, tags);
}

char* VexaDeleteTagField(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                         const char* user_agent, const char* tag) {
  if (!tag || !*tag) return Fail(VEXA_BAD_ARGUMENT);
  Request r{instance, cookie, remote_user ? remote_user : "", remote_addr, user_agent, {}, {}};
  if (int code = Prepare(r)) return Fail(code);
  if (!r.parsed->tags) return Fail(VEXA_NO_TAGS);
  TagList tags = CookieTags(r);
  // Deleting a name that is absent returns null with code VEXA_OK and issues no cookie.
  if (!RemoveTag(tags, tag)) return Fail(VEXA_OK);
  return Reissue(r, tags);
}

void VexaFreeMemory(const char* text) {
  if (!text) return;
  char* p = const_cast<char*>(text);
  // Only bytes up to the first NUL are wiped before std::free releases the block, so the pointer
  // must come from this library.
  OPENSSL_cleanse(p, std::strlen(p));
  std::free(p);
}

// Reads this thread's code only; calls on other threads do not change it.
int VexaGetLastError(void) { return t_last_error; }

const char* VexaResultText(int code) {
  switch (code) {
    case VEXA_NO_SETTINGS:
      return "Failed to process Vexa cookie data. Cannot access web access protection configuration data.";
    case VEXA_NO_COOKIE:
      return "Failed to process Vexa cookie data. Valid cookie was not found.";
    case VEXA_NO_TAGS:
      return "Failed to process Vexa cookie data. Third party data tag was not found.";
    case VEXA_NO_MEMORY:
      return "Failed to process Vexa cookie data. Insufficient memory.";
    case VEXA_BAD_ARGUMENT:
      return "Failed to process Vexa cookie data. Invalid argument passed.";
    default:
      // VEXA_OK and unknown codes have no message.
      return nullptr;
  }
}

}  // extern "C"
