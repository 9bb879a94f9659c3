/*
 * Builds and checks the 4.4 cookie. It holds NUL-terminated user, shell and hexadecimal stamp,
 * then a tag area that ends with an empty entry or is a lone NUL. A 16-byte nonce follows, then a
 * 16-byte HMAC over all the bytes before it. The HMAC is bound to the client address unless the
 * site ignores it. Split walks the decoded bytes to find the fields and the HMAC's offset, and the
 * validator and SignatureFitsAddress both use it before comparing with SameHash.
 */
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "web/cookie.h"
#include "web/secret_notice.h"
#include "web/timebase.h"
#include "web/trace.h"
#include "web/urlcode.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraCookie";

// Splits the decoded bytes; false when a field runs past the buffer.
bool Split(LANTRA_COOKIE* p, size_t* mac_at) {
  const uint8_t* d = p->data.get();
  size_t cap = p->capacity, i = 0;
  auto text = [&](const char** out) {
    const void* nul = std::memchr(d + i, 0, cap - i);
    if (!nul) return false;
    *out = reinterpret_cast<const char*>(d + i);
    i = static_cast<const uint8_t*>(nul) - d + 1;
    return i <= cap;
  };
  const char* stamp = nullptr;
  if (!text(&p->user) || !text(&p->shell) || !text(&stamp)) return false;
  // strtoul stops at the first character that is not hex, and text with no hex digits reads as 0.
  p->time = static_cast<uint32_t>(std::strtoul(stamp, nullptr, 16));
  if (i >= cap) return false;
  if (d[i] != 0) {
    size_t start = i;
    // Each tag entry ends with a NUL. The loop stops at an entry that is only a NUL, and
    // tags_length includes that closing NUL.
    while (true) {
      if (i >= cap) return false;
      if (d[i] == 0) {  // the empty entry ends the area
        ++i;
        break;
      }
      const void* nul = std::memchr(d + i, 0, cap - i);
      if (!nul) return false;
      i = static_cast<const uint8_t*>(nul) - d + 1;
    }
    p->tags = d + start;
    p->tags_length = static_cast<uint32_t>(i - start);
  } else {
    p->tags = nullptr;
    p->tags_length = 0;
    ++i;
  }
  // There must be room for both the nonce and the HMAC. mac_at points past the nonce, so the HMAC
  // covers the nonce too.
  if (i + 2 * kHashPart > cap) return false;
  *mac_at = i + kHashPart;
  return true;
}

}  // namespace

bool SignatureFitsAddress(LANTRA_COOKIE* parsed, const char* client_address, const LANTRA_SETTINGS& s) {
  size_t mac_at = 0;
  // Splits the buffer again so the HMAC check can be re-run under another address, or under none.
  if (!parsed->data || !Split(parsed, &mac_at)) return false;
  uint8_t mac[kHashPart];
  CookieHmac(s, parsed->data.get(), mac_at, client_address, nullptr, mac);
  return SameHash(mac, parsed->data.get() + mac_at, kHashPart);
}

bool GetLantraV44Cookie(const char* cookie_header, const char* token, LANTRA_COOKIE* parsed) {
  const char* at = cookie_header && token && *token ? std::strstr(cookie_header, token) : nullptr;
  if (!at) {
    LANTRA_TRACE(8, "token %s not found in HTTP cookie", token ? token : "");
    return false;
  }
  bool ended = false;
  // Zeroing capacity + 1 bytes also clears the final NUL slot, so nothing from an earlier parse is
  // left.
  std::memset(parsed->data.get(), 0, parsed->capacity + 1);
  parsed->length = static_cast<uint32_t>(UrlDecode(at + std::strlen(token), parsed->data.get(), parsed->capacity, &ended));
  if (!ended) LANTRA_TRACE(8, "URL decoding failed");
  return ended;
}

bool LantraNewV44Cookie(const char* user, const char* nonce_text, const char* shell, const char* client_address,
                        const char* browser, const uint8_t* tags, size_t tags_length, char* out,
                        const LANTRA_SETTINGS& s) {
  if (!user || !shell) return false;
  size_t ul = std::strlen(user), sl = std::strlen(shell);
  // Checked before anything is built, so a refused name writes nothing to out.
  if (ul > kMaxUserName || sl > kMaxShell) return false;
  char stamp[16];
  // The stamp is uppercase hex without leading zeros plus its NUL. For example, 0x65A0B1C2 becomes
  // "65A0B1C2".
  int tl = std::snprintf(stamp, sizeof stamp, "%X", static_cast<uint32_t>(AgentTime()));
  std::vector<uint8_t> raw;
  raw.reserve(ul + sl + tl + tags_length + 3 + 2 * kHashPart + 1);
  raw.insert(raw.end(), user, user + ul + 1);
  raw.insert(raw.end(), shell, shell + sl + 1);
  raw.insert(raw.end(), stamp, stamp + tl + 1);
  // With no tags, a lone NUL stands for the empty area, the same byte Split reads as no tags.
  if (tags && tags_length > 0) {
    raw.insert(raw.end(), tags, tags + tags_length);
  } else {
    raw.push_back(0);
  }
  uint8_t nonce[kHashPart], mac[kHashPart];
  MakeNonce(nonce_text, nonce);
  raw.insert(raw.end(), nonce, nonce + kHashPart);
  // With IgnoreBrowserIPAddress set no address is mixed in, so the HMAC does not depend on where
  // the browser connects from.
  CookieHmac(s, raw.data(), raw.size(), s.IgnoreBrowserIPAddress ? nullptr : client_address, nullptr, mac);
  raw.insert(raw.end(), mac, mac + kHashPart);
  UrlEncode(raw.data(), raw.size(), out);
  // The buffer with the signed bytes is wiped once it has been encoded.
  OPENSSL_cleanse(raw.data(), raw.size());
  return true;
}

int LantraValidV44Cookie(const char* cookie_header, const char* user, const char* client_address,
                         const char* browser, LANTRA_COOKIE* parsed, int* domain_cookie, const LANTRA_SETTINGS& s) {
  *domain_cookie = 0;
  // When the local cookie's name appears, the domain cookie is never tried, even if the local
  // value fails to decode; that case returns V44_NO_COOKIE.
  bool found = cookie_header && std::strstr(cookie_header, kLocalCookie);
  if (found) {
    found = GetLantraV44Cookie(cookie_header, kLocalCookie, parsed);
  } else if (s.UseDomain && cookie_header && std::strstr(cookie_header, s.CookieName)) {
    *domain_cookie = 1;
    found = GetLantraV44Cookie(cookie_header, s.CookieName, parsed);
  }
  if (!found) {
    LogEventLevel(2, QVE_WEB_NO_COOKIE, "");
    return V44_NO_COOKIE;
  }
  size_t mac_at = 0;
  // A layout that does not split is reported as no cookie rather than as an integrity failure, so
  // no integrity notice is raised for it.
  if (!Split(parsed, &mac_at)) {
    LANTRA_TRACE(8, "Exception caught, aborting");
    return V44_NO_COOKIE;
  }
  uint8_t mac[kHashPart];
  CookieHmac(s, parsed->data.get(), mac_at, s.IgnoreBrowserIPAddress ? nullptr : client_address, nullptr, mac);
  if (!SameHash(mac, parsed->data.get() + mac_at, kHashPart)) {
    NoteCookieIntegrity(parsed->user);
    return V44_COOKIE_MD5_FAILED;
  }
  // Same freshness rule as the legacy cookie. A stamp more than 300 seconds ahead, or older than
  // ExpireAfter minutes, counts as expired.
  int64_t now = AgentTime();
  if (static_cast<int64_t>(parsed->time) > now + kClockSkew) {
    LANTRA_TRACE(8, "Cookie of %s is stamped ahead of the time base", parsed->user);
  } else if (static_cast<int64_t>(parsed->time) + static_cast<int64_t>(s.ExpireAfter) * 60 > now) {
    return V44_VALID_COOKIE;
  }
  LogEventLevel(2, QVE_WEB_COOKIE_EXPIRED, parsed->user);
  return V44_COOKIE_EXPIRED;
}

}  // namespace lantra
