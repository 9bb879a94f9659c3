// The web settings record of one server instance, and the process-wide
// instance table that caches it.
#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace lantra {

inline constexpr size_t kSecretSize = 32;
inline constexpr size_t kPadSize = 64;
inline constexpr int kMaxInstance = 255;

struct LANTRA_SETTINGS {
  char DomainName[64] = {};
  uint8_t secret[kSecretSize] = {};  // DomainData, the cookie secret
  bool secret_stored = false;        // false: the site has no saved secret (all zeros above)
  int32_t UseDomain = 0;
  int32_t AbsoluteExpire = 0;
  int32_t ExpireAfter = 0;
  int32_t RequireSecure = 0;
  int32_t NoCacheClient = 0;
  int32_t DisableOnFail = 0;
  int32_t GroupSecurity = 0;
  int32_t RedirectSecure = 0;
  int32_t SendDomain = 0;
  char SecurePort[8] = {};
  int32_t LastSavedTime = 0;
  char CookieName[32] = {};  // the search token: name followed by "="
  int32_t CompatibleCookies = 0;
  int32_t MultipleDomains = 0;
  std::vector<std::string> DomainHosts;
  char TemplatesPath[128] = {};
  std::mutex lock;  // guards reload and the DomainHosts walk
  uint8_t ipad[kPadSize] = {};
  uint8_t opad[kPadSize] = {};
  int32_t IgnoreBrowserIPAddress = 0;
  // SHA-1 states after absorbing each pad, copied by every integrity check.
  SHA_CTX inner = {};
  SHA_CTX outer = {};

  ~LANTRA_SETTINGS();
};

// Rebuilds the pads and the two SHA-1 states from the secret.
void RebuildPads(LANTRA_SETTINGS* s);
// Rebuilds the SHA-1 states from the pads already in the record.
void PrepareHmacStates(LANTRA_SETTINGS* s);

// The record as exchanged with the cookie API: 472 bytes, fields at fixed
// offsets, with the host list and the lock left as zeros.
inline constexpr size_t kWireSize = 472;
void SettingsToWire(const LANTRA_SETTINGS& s, uint8_t out[kWireSize]);
void SettingsFromWire(const uint8_t in[kWireSize], LANTRA_SETTINGS* s);

// Cached settings of instance `instance_id` (decimal text 1..255): loaded
// at the first call and reloaded when the site's LastSavedTime changed.
// nullptr when the instance is out of range or its settings cannot be had.
// The record lives until FreeAllSettings.
LANTRA_SETTINGS* LantraGetCachedSettings(const char* instance_id);
// The record of an instance already cached, or nullptr; no reload.
LANTRA_SETTINGS* LantraFindSettings(int instance);
// Copies a cached record's wire form under the table lock; false when
// the instance has no record.
bool LantraCopySettingsWire(int instance, uint8_t out[kWireSize]);
// Frees every record (process end).
void FreeAllSettings();

// Reads IgnoreBrowserIPAddress from the registry.
int32_t ReadIgnoreBrowserIPAddress();

}  // namespace lantra
