/*
 * Byte-to-text helpers: lowercase hex, a percent escape that leaves only printable ASCII other
 * than '%' and '=', a wipe for secret strings, and a line splitter. The encoders share the
 * lowercase kDigits table and the decoders the case-insensitive HexValue, so decoding takes either
 * case while encoding writes lowercase; a failing decoder leaves its output untouched.
 */
#include "authclient/textcodec.h"

#include <openssl/crypto.h>

namespace kel {
namespace {

// -1 marks a non-hex character, which both decoders treat as rejection.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kDigits[] = "0123456789abcdef";

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xA7 becomes "a7".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  *bytes = std::move(out);
  return true;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // A space (0x20) becomes "%20", and '=' becomes "%3d".
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '=') {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool PercentDecode(std::string_view text, std::string* out) {
  std::string r;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      r.push_back(text[i]);
      continue;
    }
    // Two characters must follow the '%': a trailing "%" or "%4" fails.
    if (i + 2 >= text.size()) return false;
    int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    r.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two hex digits; the loop's ++i then moves past them.
    i += 2;
  }
  *out = std::move(r);
  return true;
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse is used so the overwrite is not optimised away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string_view NextLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  // A last line without LF empties text, so repeated calls stop once text is empty.
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace kel
