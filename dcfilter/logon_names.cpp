// The names of a network logon as 8-bit text.
#include <cstdio>

#include "dcfilter/filter.h"

namespace qv::dcfilter {

// Converts a counted UTF-16 name to UTF-8. Length counts bytes, so an odd trailing byte is
// dropped. A null or empty buffer gives empty text and true. An unpaired surrogate or a zero unit
// gives false and leaves `out` partly filled, so callers must discard it.
bool FromUnicode(const UNICODE_STRING& text, std::string* out) {
  out->clear();
  if (text.Buffer == nullptr || text.Length == 0) return true;
  const size_t units = text.Length / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = text.Buffer[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units || text.Buffer[i + 1] < 0xDC00 || text.Buffer[i + 1] > 0xDFFF)
        return false;
      // Joins a surrogate pair and skips the low half. For example, D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600, which is then written as four bytes.
      c = 0x10000 + ((c - 0xD800) << 10) + (text.Buffer[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c == 0) return false;  // a name holds no terminator
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Converts both names or neither, and records which in `converted`. Strips a leading pair of
// backslashes from the workstation, so "\\\\WS7" becomes "WS7". Formats LogonId as a hex pair:
// HighPart 0 and LowPart 0x3E7 give "(0x0,0x3E7)".
LogonNames ConvertNames(const NETLOGON_LOGON_IDENTITY_INFO& identity) {
  LogonNames n;
  n.converted =
      FromUnicode(identity.UserName, &n.user) && FromUnicode(identity.Workstation, &n.workstation);
  // Clearing both names means a failed conversion never leaves one half-converted name behind.
  if (!n.converted) n.user.clear(), n.workstation.clear();
  if (n.workstation.compare(0, 2, "\\\\") == 0) n.workstation.erase(0, 2);
  char id[32];
  std::snprintf(id, sizeof id, "(0x%X,0x%X)", static_cast<uint32_t>(identity.LogonId.HighPart),
                identity.LogonId.LowPart);
  n.logonId = id;
  return n;
}

}  // namespace qv::dcfilter
