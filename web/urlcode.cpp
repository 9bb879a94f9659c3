/*
 * Percent-codes byte strings. UrlEncode writes one or three characters per byte and cannot fail;
 * UrlDecode stops at an end character or once the output buffer is full.
 */
#include "web/urlcode.h"

namespace lantra {

namespace {

int Hex(char c) { return HexDigit(c); }

bool Plain(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '@' || c == '_';
}

}  // namespace

size_t UrlEncode(const uint8_t* in, size_t length, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = in[i];
    if (Plain(c)) {
      out[n++] = static_cast<char>(c);
    } else if (c == ' ') {
      out[n++] = '+';
    } else {
      out[n++] = '%';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 15];
    }
  }
  out[n] = '\0';
  return n;
}

size_t UrlDecode(const char* in, uint8_t* out, size_t capacity, bool* ended) {
  size_t n = 0;
  size_t i = 0;
  // Only the output is bounded here. Reaching capacity returns with *ended false even when an end
  // character comes next: "ab" with capacity 2 gives 2 and ended false.
  while (n < capacity) {
    char c = in[i];
    if (c == '\0' || c == ';' || c == ' ') {
      *ended = true;
      return n;
    }
    if (c == '%') {
      int h = Hex(in[i + 1]);
      // The second digit is read only when the first is a hexadecimal digit, so a '%' just before
      // the NUL never reads past it.
      int l = h < 0 ? -1 : Hex(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out[n++] = static_cast<uint8_t>(h * 16 + l);
        i += 3;
        continue;
      }
      out[n++] = '%';
      ++i;
      continue;
    }
    out[n++] = c == '+' ? ' ' : static_cast<uint8_t>(c);
    ++i;
  }
  *ended = false;
  return n;
}

}  // namespace lantra
