// The reserve password's cipher and its stored form, shared by the logon
// module (reader) and the administration tools (writer).
//
// Stored form: 16 bytes, the password as NUL-terminated text from byte 0
// (at most 14 characters), filler bytes after the NUL, and byte 15 the sum
// modulo 256 of bytes 0 to 14; enciphered in CBC mode over the two 8-byte
// blocks with a zero initial vector. The reader checks only the checksum, so
// the filler may be zeros or random.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::reserve {

inline constexpr size_t kStoredSize = 16;
inline constexpr size_t kMaxPasswordLength = 14;

// One 8-byte block with the module's key.
void EncryptBlock(uint8_t block[8]);
void DecryptBlock(uint8_t block[8]);

// CBC over `size` bytes (a trailing part shorter than a block is combined with
// the encryption of the previous cipher block).
void EncryptCbc(uint8_t* data, size_t size);
void DecryptCbc(uint8_t* data, size_t size);

// Builds the stored value for `password`; false when it is longer than
// kMaxPasswordLength. `randomFiller` fills the bytes after the NUL at random.
bool SealPassword(const char* password, bool randomFiller, uint8_t out[kStoredSize]);

// Deciphers a stored value into `text` (at least kStoredSize bytes, always
// NUL-terminated); false, with `text` cleared, when the checksum is wrong.
bool OpenPassword(const uint8_t stored[kStoredSize], char* text);

// Compares two NUL-terminated texts of at most kStoredSize bytes in a time
// that does not depend on where they differ.
bool SamePassword(const char* a, const char* b);

}  // namespace qv::reserve
