/*
 * Converts a settings record to and from a fixed little-endian byte layout, and derives its
 * HMAC-SHA1 pads and pre-hashed states. RebuildPads runs after a load brings new values.
 * SettingsFromWire copies the pads from the wire and only re-derives the hash states, so the copy
 * hashes exactly like its source. The domain hosts list is not carried and is emptied on read.
 */
#include <openssl/crypto.h>

#include <cstring>

#include "web/settings.h"

namespace lantra {
namespace {

// Offsets of the exchanged form (a 32-bit layout of the record).
constexpr size_t kOffDomainName = 0, kOffSecret = 64, kOffFlags = 96, kOffSecurePort = 132,
                 kOffLastSaved = 140, kOffCookieName = 144, kOffCompatible = 176, kOffMultiple = 180,
                 kOffHosts = 184, kOffTemplates = 188, kOffLock = 316, kOffIpad = 340, kOffOpad = 404,
                 kOffIgnore = 468;
// The slots end at 472 bytes, for example nine 4-byte flags filling 96 to 132. The 24 bytes at
// kOffLock and the 4 at kOffHosts are left zero by SettingsToWire.
static_assert(kOffIgnore + 4 == kWireSize);
static_assert(kOffLock + 24 == kOffIpad && kOffHosts + 4 == kOffTemplates);

// Little-endian whatever the host order: 0x01020304 is written as 04 03 02 01, and -1 as four 0xff
// bytes.
void PutInt(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t GetInt(const uint8_t* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(u);
}

template <size_t N>
void GetText(const uint8_t* p, char (&out)[N]) {
  std::memcpy(out, p, N);
  out[N - 1] = '\0';
}

}  // namespace

// Wipes the secret and everything derived from it before the memory is freed.
LANTRA_SETTINGS::~LANTRA_SETTINGS() {
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
}

void PrepareHmacStates(LANTRA_SETTINGS* s) {
  SHA1_Init(&s->inner);
  SHA1_Update(&s->inner, s->ipad, kPadSize);
  SHA1_Init(&s->outer);
  SHA1_Update(&s->outer, s->opad, kPadSize);
}

// Standard HMAC padding: the pads start as 0x36 and 0x5c, and the secret is XORed into their first
// kSecretSize bytes while the rest stay plain. A secret of 0x5a bytes therefore gives ipad[0] =
// 0x6c. Each SHA-1 state then absorbs one pad, so each MAC only hashes its message.
void RebuildPads(LANTRA_SETTINGS* s) {
  std::memset(s->ipad, 0x36, kPadSize);
  std::memset(s->opad, 0x5c, kPadSize);
  for (size_t i = 0; i < kSecretSize; ++i) {
    s->ipad[i] ^= s->secret[i];
    s->opad[i] ^= s->secret[i];
  }
  PrepareHmacStates(s);
}

void SettingsToWire(const LANTRA_SETTINGS& s, uint8_t out[kWireSize]) {
  std::memset(out, 0, kWireSize);
  std::memcpy(out + kOffDomainName, s.DomainName, sizeof s.DomainName);
  std::memcpy(out + kOffSecret, s.secret, kSecretSize);
  const int32_t flags[] = {s.UseDomain,     s.AbsoluteExpire, s.ExpireAfter,
                           s.RequireSecure, s.NoCacheClient,  s.DisableOnFail,
                           s.GroupSecurity, s.RedirectSecure, s.SendDomain};
  for (size_t i = 0; i < 9; ++i) PutInt(out + kOffFlags + 4 * i, flags[i]);
  std::memcpy(out + kOffSecurePort, s.SecurePort, sizeof s.SecurePort);
  PutInt(out + kOffLastSaved, s.LastSavedTime);
  std::memcpy(out + kOffCookieName, s.CookieName, sizeof s.CookieName);
  PutInt(out + kOffCompatible, s.CompatibleCookies);
  PutInt(out + kOffMultiple, s.MultipleDomains);
  std::memcpy(out + kOffTemplates, s.TemplatesPath, sizeof s.TemplatesPath);
  std::memcpy(out + kOffIpad, s.ipad, kPadSize);
  std::memcpy(out + kOffOpad, s.opad, kPadSize);
  PutInt(out + kOffIgnore, s.IgnoreBrowserIPAddress);
}

void SettingsFromWire(const uint8_t in[kWireSize], LANTRA_SETTINGS* s) {
  GetText(in + kOffDomainName, s->DomainName);
  std::memcpy(s->secret, in + kOffSecret, kSecretSize);
  int32_t* flags[] = {&s->UseDomain,     &s->AbsoluteExpire, &s->ExpireAfter,
                      &s->RequireSecure, &s->NoCacheClient,  &s->DisableOnFail,
                      &s->GroupSecurity, &s->RedirectSecure, &s->SendDomain};
  for (size_t i = 0; i < 9; ++i) *flags[i] = GetInt(in + kOffFlags + 4 * i);
  GetText(in + kOffSecurePort, s->SecurePort);
  s->LastSavedTime = GetInt(in + kOffLastSaved);
  GetText(in + kOffCookieName, s->CookieName);
  s->CompatibleCookies = GetInt(in + kOffCompatible);
  s->MultipleDomains = GetInt(in + kOffMultiple);
  s->DomainHosts.clear();
  GetText(in + kOffTemplates, s->TemplatesPath);
  std::memcpy(s->ipad, in + kOffIpad, kPadSize);
  std::memcpy(s->opad, in + kOffOpad, kPadSize);
  s->IgnoreBrowserIPAddress = GetInt(in + kOffIgnore);
  PrepareHmacStates(s);
}

}  // namespace lantra
