/*
 * Supports building and checking the agent's signed cookies: it sizes the buffer a received Cookie
 * header is parsed into, compares and computes truncated SHA-1 digests, and writes Set-Cookie
 * header lines. The keyed digest resumes from inner and outer hash states kept in LANTRA_SETTINGS,
 * so those must be built from the secret before any call. Header text flows through
 * FormatCookieHeader, which takes its secure and cross-site flags from CookieAttributesFor and
 * adds no-cache lines for extension and handle cookies.
 */
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <new>

#include "web/cookie.h"

namespace lantra {

std::unique_ptr<LANTRA_COOKIE> NewParsedCookie(size_t header_length) {
  auto parsed = std::unique_ptr<LANTRA_COOKIE>(new (std::nothrow) LANTRA_COOKIE);
  // Headers over 1,048,576 bytes are refused, which keeps the capacity within uint32_t before the
  // cast; the extra byte of the zero-filled buffer leaves room for a terminator.
  if (!parsed || header_length > 1u << 20) return nullptr;
  parsed->capacity = static_cast<uint32_t>(header_length + 144);
  parsed->data.reset(new (std::nothrow) uint8_t[parsed->capacity + 1]());
  if (!parsed->data) return nullptr;
  return parsed;
}

// CRYPTO_memcmp takes the same time whichever byte differs first.
bool SameHash(const uint8_t* a, const uint8_t* b, size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

void MakeNonce(const char* text, uint8_t out[kHashPart]) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The current time in 100-nanosecond units plus a fixed offset is written little-endian and
  // hashed with the optional text, so the result depends only on the clock and that text.
  uint64_t filetime = static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u +
                      116444736000000000ull;
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(filetime >> (8 * i));
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, le, sizeof le);
  if (text) SHA1_Update(&ctx, text, std::strlen(text));
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1_Final(digest, &ctx);
  std::memcpy(out, digest, kHashPart);
}

void CookieHmac(const LANTRA_SETTINGS& s, const uint8_t* data, size_t length, const char* extra1,
                const char* extra2, uint8_t out[kHashPart]) {
  // Copying the precomputed pad states resumes HMAC-SHA1 after the key block, so each call hashes
  // only the data, the optional extra strings and then the inner digest.
  SHA_CTX ctx = s.inner;
  SHA1_Update(&ctx, data, length);
  if (extra1) SHA1_Update(&ctx, extra1, std::strlen(extra1));
  if (extra2) SHA1_Update(&ctx, extra2, std::strlen(extra2));
  uint8_t inner[SHA_DIGEST_LENGTH], outer[SHA_DIGEST_LENGTH];
  SHA1_Final(inner, &ctx);
  ctx = s.outer;
  SHA1_Update(&ctx, inner, sizeof inner);
  SHA1_Final(outer, &ctx);
  std::memcpy(out, outer, kHashPart);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

bool UseDomainCookie(const LANTRA_SETTINGS& s, const char* server_name) {
  if (!s.UseDomain || !server_name) return false;
  size_t n = std::strlen(server_name), d = std::strlen(s.DomainName);
  return d > 0 && n >= d && strcasecmp(server_name + n - d, s.DomainName) == 0;
}

namespace {

constexpr char kNoCache[] = "Pragma: no-cache\r\nCache-control: no-cache\r\nExpires: Mon, 01 Jan 1990 00:00:00 GMT\r\n";

std::string Attributes(const CookieAttributes& a) {
  std::string r = "; HttpOnly";
  if (a.secure) r += a.cross_site ? "; Secure; SameSite=None" : "; Secure";
  return r;
}

}  // namespace

CookieAttributes CookieAttributesFor(const LANTRA_SETTINGS& s, bool extension, bool cross_site_over_tls) {
  return CookieAttributes{extension, s.RequireSecure != 0 || cross_site_over_tls, cross_site_over_tls};
}

std::string FormatCookieHeader(CookieHeader kind, const char* value, const LANTRA_SETTINGS& s,
                               const CookieAttributes& attributes) {
  std::string h = "Set-Cookie: ";
  switch (kind) {
    case CookieHeader::kLocal:
      h += std::string("vexa-local=") + value + "; path=/";
      break;
    case CookieHeader::kDomain:
      h += std::string(s.CookieName) + value + "; path=/; domain=" + s.DomainName;
      break;
    case CookieHeader::kLegacy:
      h += std::string("lantra_dom2=") + value + "; path=/; domain=" + s.DomainName;
      break;
    case CookieHeader::kPendingHandle:
      h += std::string("KelHandle=") + value + "; path=/";
      break;
  }
  h += Attributes(attributes);
  h += "\r\n";
  // Handle cookies always get the no-cache lines, other kinds only when the extension flag is set.
  if (attributes.extension || kind == CookieHeader::kPendingHandle) h += kNoCache;
  return h;
}

std::string FormatHandleCookie(unsigned long handle, const CookieAttributes& attributes) {
  // The handle case reads no settings, so a default-constructed set serves.
  static const LANTRA_SETTINGS kUnused;
  return FormatCookieHeader(CookieHeader::kPendingHandle, std::to_string(handle).c_str(), kUnused, attributes);
}

}  // namespace lantra
