/*
 * Builds and checks the URL-encoded token that hands a web log-in on. The token holds the user
 * name, shell and issue time as NUL-terminated text, then a nonce and an HMAC over all of these.
 * The HMAC also covers the browser string and, unless IgnoreBrowserIPAddress is set, the client
 * address, so verifying it needs the same browser and address.
 */
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/cookie.h"
#include "web/timebase.h"
#include "web/trace.h"
#include "web/urlcode.h"

namespace lantra {
namespace {
constexpr size_t kMaxToken = 160;
}  // namespace

bool LantraDomainAuthData(const char* user, const char* nonce_text, const char* shell, const char* client_address,
                          const char* browser, char* out, const LANTRA_SETTINGS& s) {
  if (!user || !shell) return false;
  size_t ul = std::strlen(user), sl = std::strlen(shell);
  if (ul > kMaxUserName || sl > kMaxShell) return false;
  uint8_t raw[kMaxToken];
  size_t n = 0;
  std::memcpy(raw + n, user, ul + 1);
  n += ul + 1;
  std::memcpy(raw + n, shell, sl + 1);
  n += sl + 1;
  // The issue time is written as hexadecimal with its NUL; snprintf's count leaves the NUL out,
  // hence the + 1.
  n += static_cast<size_t>(std::snprintf(reinterpret_cast<char*>(raw + n), 16, "%X", static_cast<uint32_t>(AgentTime()))) + 1;
  MakeNonce(nonce_text, raw + n);
  n += kHashPart;
  // The MAC covers the n bytes so far, nonce included, and is appended after them.
  CookieHmac(s, raw, n, s.IgnoreBrowserIPAddress ? nullptr : client_address, browser ? browser : "", raw + n);
  n += kHashPart;
  UrlEncode(raw, n, out);
  OPENSSL_cleanse(raw, sizeof raw);
  return true;
}

bool LantraVerifyDomainAuthData(const char* user, const char* client_address, const char* browser,
                                const uint8_t* token, size_t length, const char** shell, const LANTRA_SETTINGS& s) {
  (void)user;
  if (!token) return false;
  const uint8_t* end = token + length;
  const uint8_t* p = token;
  const char* fields[3];
  for (const char*& f : fields) {
    // Splits off user, shell and time; a field with no NUL inside the token rejects it.
    const void* nul = std::memchr(p, 0, end - p);
    if (!nul) return false;
    f = reinterpret_cast<const char*>(p);
    p = static_cast<const uint8_t*>(nul) + 1;
  }
  // Bytes after the integrity value would make another spelling of the same
  // token, one the replay cache has not seen.
  if (static_cast<size_t>(end - p) != 2 * kHashPart) return false;
  *shell = fields[1];
  int64_t stamp = static_cast<int64_t>(std::strtoul(fields[2], nullptr, 16));
  int64_t now = AgentTime();
  // A token is too old once the lifetime has fully passed; a stamp further ahead than the allowed
  // clock skew is refused too.
  if (stamp + kHandOffLifetime <= now || stamp > now + kClockSkew) {
    LogEventLevel(2, QVE_WEB_COOKIE_EXPIRED, fields[0]);
    return false;
  }
  uint8_t mac[kHashPart];
  // This is the same span the issuer signed: the three fields plus the nonce.
  size_t signed_length = static_cast<size_t>(p - token) + kHashPart;
  CookieHmac(s, token, signed_length, s.IgnoreBrowserIPAddress ? nullptr : client_address, browser ? browser : "", mac);
  return SameHash(mac, token + signed_length, kHashPart);
}

}  // namespace lantra
