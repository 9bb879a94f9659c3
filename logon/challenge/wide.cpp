/*
 * Converts between the module's UTF-8 byte texts and the logon interface's wide texts, each
 * direction bounded by a count. Widen decodes a lead byte and its continuation bytes into one wide
 * character, and Narrow encodes each wide unit on its own into 1 to 4 bytes. AllocWide puts a
 * widened copy on the interface's heap.
 */
#include "logon/challenge/wide.h"

#include <cstring>

namespace qv::logon {

// The lead byte's high bits give the number of continuation bytes, e.g. C3 A9 gives (0x03<<6)|0x29
// = 0xE9. A stray continuation byte, or a sequence that breaks off, becomes U+FFFD. A byte that
// breaks the sequence is left unread and starts the next character.
std::wstring Widen(const char* text, size_t maxChars) {
  std::wstring out;
  if (text == nullptr) return out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0 && out.size() < maxChars) {
    uint32_t c = *p++;
    int more = 0;
    if (c >= 0xF0) {
      c &= 0x07;
      more = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      more = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      more = 1;
    } else if (c >= 0x80) {
      c = 0xFFFD;
    }
    for (; more > 0; --more) {
      if ((*p & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (*p++ & 0x3F);
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// Each unit is encoded alone, e.g. 0x20AC gives E2 82 AC. The loop stops at the first character
// that would pass `maxBytes`, so no partial sequence is ever written.
std::string Narrow(const WCHAR* text, size_t maxBytes) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) {
    uint32_t c = static_cast<uint32_t>(*text);
    char buf[4];
    size_t n;
    if (c < 0x80) {
      buf[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    if (out.size() + n > maxBytes) break;
    out.append(buf, n);
  }
  return out;
}

// Copies w.size()+1 characters so the terminator comes along.
PWSTR AllocWide(const char* text) {
  std::wstring w = Widen(text);
  PWSTR out = WlxAlloc(w.size());
  if (out != nullptr) std::wmemcpy(out, w.c_str(), w.size() + 1);
  return out;
}

}  // namespace qv::logon
