// Sealing of values kept in a shared state store: AES-256-GCM under a key
// derived (HKDF-SHA256) from key material every instance holds, with the
// value's key name as associated data, so that a value copied under another
// name, or changed in any byte, does not open.
//
// Sealed layout: version byte 1, 12-byte random nonce, ciphertext, 16-byte tag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lantra {

struct SealKey {
  uint8_t key[32] = {};
  ~SealKey();
};

// At least 32 bytes of material; false otherwise or when OpenSSL fails.
bool DeriveSealKey(std::string_view material, SealKey* out);
bool SealValue(const SealKey& key, std::string_view name, std::string_view plain,
               std::string* sealed);
// False for anything that was not sealed under this key and name; `plain`
// is then empty.
bool OpenValue(const SealKey& key, std::string_view name, std::string_view sealed,
               std::string* plain);

}  // namespace lantra
