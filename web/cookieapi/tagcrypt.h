// Encrypted tag values: a 2-byte little-endian length, the value under
// RC5-CBC (12 rounds, the exchange's fixed vector) for its whole blocks and
// the trailing bytes XORed with the encryption of the last ciphertext block
// (of the vector when the value has no whole block), written in the
// uuencode mapping (6-bit groups plus 0x20, the last group zero-padded).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lantra::cookieapi {

// `key` is the first 8 bytes of the cookie secret. False only for a value
// longer than 65535 bytes.
bool EncryptTagValue(const uint8_t key[8], std::string_view plain, std::string* out);
// False when the text holds a character outside space..underscore or too
// little data for the length field.
bool DecryptTagValue(const uint8_t key[8], std::string_view text, std::string* out);

// The uuencode mapping alone.
std::string UuEncode(const uint8_t* data, size_t length);
bool UuDecode(std::string_view text, std::string* out);

}  // namespace lantra::cookieapi
