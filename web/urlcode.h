// URL coding of cookie values and the hand-off token.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lantra {

// Letters, digits and * - . @ _ are copied, a space becomes '+', every other
// byte %XX (upper case). `out` holds at least 3 * length + 1 bytes; returns
// the text length (without the NUL written after it).
size_t UrlEncode(const uint8_t* in, size_t length, char* out);

// The value of a hexadecimal digit (either case), or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes until NUL, ';' or a space, or until `capacity` bytes were written.
// %XX (either case) gives the byte, a '%' not followed by two hexadecimal
// digits stays '%', '+' gives a space. Returns the decoded length; `*ended`
// tells whether an end character (or the end of the text) was reached.
size_t UrlDecode(const char* in, uint8_t* out, size_t capacity, bool* ended);

}  // namespace lantra
