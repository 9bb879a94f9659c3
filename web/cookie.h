// The web agent's cookie values: the current cookie (4.4), the legacy domain
// cookie (4.3), the one-shot hand-off token, and the Set-Cookie headers.
// Stateless: everything comes from the arguments and the settings record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "web/settings.h"

namespace lantra {

// Check results, shared by both layouts.
inline constexpr int V44_VALID_COOKIE = 0;
inline constexpr int V44_NO_COOKIE = 1;
inline constexpr int V44_COOKIE_MD5_FAILED = 2;
inline constexpr int V44_COOKIE_EXPIRED = 3;
inline constexpr int V44_COOKIE_CLIENT_MISMATCH = 4;

inline constexpr size_t kMaxUserName = 32;
inline constexpr size_t kMaxShell = 64;
inline constexpr size_t kHashPart = 16;
inline constexpr size_t kV43Size = 228;
inline constexpr size_t kV43EncodedSize = 3 * kV43Size + 1;
inline constexpr int kHandOffLifetime = 180;
// How far ahead of the time base a stamp may be (another host's clock):
// beyond it a cookie or token is refused, or it would never expire.
inline constexpr int kClockSkew = 300;
inline constexpr char kLocalCookie[] = "vexa-local=";
inline constexpr char kLegacyCookie[] = "lantra_dom2=";

// A parsed 4.4 cookie. `capacity` bounds the decoded bytes; make one with
// NewParsedCookie, sized from the Cookie header.
struct LANTRA_COOKIE {
  const char* user = nullptr;
  const char* shell = nullptr;
  const uint8_t* tags = nullptr;  // nullptr when the cookie has none
  uint32_t tags_length = 0;       // including the final NUL
  uint32_t time = 0;
  uint32_t length = 0;  // decoded length
  uint32_t capacity = 0;
  std::unique_ptr<uint8_t[]> data;  // capacity bytes and a NUL, zeroed
};

// A zeroed buffer for a Cookie header of `header_length` characters
// (capacity header_length + 144).
std::unique_ptr<LANTRA_COOKIE> NewParsedCookie(size_t header_length);

// Output size for LantraNewV44Cookie with a tag area of `tags_length` bytes.
inline constexpr size_t V44CookieBufferSize(size_t tags_length) { return 3 * tags_length + 481; }

// Builds the URL-encoded 4.4 value. `tags` (may be null) is the tag area
// with its final NUL. False (nothing written) for a user name over 32 or a
// shell over 64 characters, or when random bytes cannot be had.
bool LantraNewV44Cookie(const char* user, const char* nonce_text, const char* shell, const char* client_address,
                        const char* browser, const uint8_t* tags, size_t tags_length, char* out,
                        const LANTRA_SETTINGS& s);

// Validates the first "vexa-local=" cookie of the header, or, with UseDomain
// and only without it, the domain cookie. `*domain_cookie` tells which was
// found. The parsed fields are meaningful for V44_VALID_COOKIE and
// V44_COOKIE_EXPIRED.
int LantraValidV44Cookie(const char* cookie_header, const char* user, const char* client_address,
                         const char* browser, LANTRA_COOKIE* parsed, int* domain_cookie, const LANTRA_SETTINGS& s);

// For a 4.4 cookie refused with V44_COOKIE_MD5_FAILED (`parsed` as the check
// left it): whether its signature verifies under the site's secret when
// bound to `client_address` instead (nullptr: to no address).
bool SignatureFitsAddress(LANTRA_COOKIE* parsed, const char* client_address, const LANTRA_SETTINGS& s);

// Finds `token` in the header and decodes its value into `parsed`; true when
// the value ended within the capacity.
bool GetLantraV44Cookie(const char* cookie_header, const char* token, LANTRA_COOKIE* parsed);
// Finds `token` and decodes exactly 228 bytes (what follows is ignored).
bool GetLantraV43Cookie(const char* cookie_header, const char* token, uint8_t out[kV43Size]);

// Builds the URL-encoded legacy value (kV43EncodedSize bytes at most).
// `server_address` in network order.
bool LantraNewV43Cookie(const char* user, const char* nonce_text, const char* shell, const char* client_address,
                        const char* browser, uint32_t server_address, uint16_t server_port, char* out,
                        const LANTRA_SETTINGS& s);
int LantraValidV43Cookie(const char* cookie_header, const char* user, const char* client_address,
                         const char* browser, uint8_t out[kV43Size], const LANTRA_SETTINGS& s);

// The hand-off token for another host of the domain (URL-encoded; `out`
// holds at least 3 * 160 + 1 bytes). False only for over-long names.
bool LantraDomainAuthData(const char* user, const char* nonce_text, const char* shell, const char* client_address,
                          const char* browser, char* out, const LANTRA_SETTINGS& s);
// Checks a decoded token of `length` bytes: exactly the signed bytes (no
// byte after the integrity value), fresh (under 180 seconds, not stamped
// ahead) and intact. `*shell` points into the token.
bool LantraVerifyDomainAuthData(const char* user, const char* client_address, const char* browser,
                                const uint8_t* token, size_t length, const char** shell, const LANTRA_SETTINGS& s);

// Set-Cookie headers. The extension's carry the no-cache lines, the
// filter's do not. Attributes follow the fixed text: "HttpOnly" always,
// "Secure" when `secure`, "SameSite=None" (only together with Secure) when
// `cross_site` asks for a cookie that a cross-site hand-off may set.
enum class CookieHeader { kLocal, kDomain, kLegacy, kPendingHandle };
struct CookieAttributes {
  bool extension = true;  // long form
  bool secure = false;
  bool cross_site = false;
};
// The attributes a site's cookies carry: Secure when the site requires the
// secure port (an http page could not replace a Secure cookie otherwise);
// a cookie set by a cross-site hand-off over TLS is Secure with
// SameSite=None, since browsers refuse other cookies set from another site.
CookieAttributes CookieAttributesFor(const LANTRA_SETTINGS& s, bool extension, bool cross_site_over_tls);
std::string FormatCookieHeader(CookieHeader kind, const char* value, const LANTRA_SETTINGS& s,
                               const CookieAttributes& attributes);
std::string FormatHandleCookie(unsigned long handle, const CookieAttributes& attributes);

// The domain test: UseDomain is set and `server_name` ends, without regard to
// case, with DomainName.
bool UseDomainCookie(const LANTRA_SETTINGS& s, const char* server_name);

// Constant-time comparison of integrity values.
bool SameHash(const uint8_t* a, const uint8_t* b, size_t length);
// The first 16 bytes of SHA-1 over the 8-byte current file time and `text`.
void MakeNonce(const char* text, uint8_t out[kHashPart]);
// First 16 bytes of HMAC-SHA1 under the record's pads over the parts.
void CookieHmac(const LANTRA_SETTINGS& s, const uint8_t* data, size_t length, const char* extra1,
                const char* extra2, uint8_t out[kHashPart]);

}  // namespace lantra
