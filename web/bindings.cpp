/*
 * Parses and formats site binding texts. ParseBinding takes a bracketed address when the text
 * starts with '['. Otherwise it splits on the last two colons, so an unbracketed IPv6 address
 * still parses. Both paths check the port with IsPort and refuse any leftover bracket in the
 * address. FormatBinding brackets any address that holds a colon, so its output always takes the
 * bracketed path.
 */
#include "web/bindings.h"

namespace lantra {
namespace {

// At most five digits keeps value from overflowing, and the range check then refuses "65536". An
// empty text or a sign such as "+80" fails the digit test.
bool IsPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

bool ParseBinding(std::string_view text, Binding* out) {
  std::string_view address, rest;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The address must be followed right away by "]:". For example, "[::1]:443:www" gives address
    // "::1" and leaves "443:www".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    address = text.substr(1, close - 1);
    rest = text.substr(close + 2);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    if (!IsPort(rest.substr(0, colon))) return false;
    // A colon after the port would leave a colon in the host name, so it is refused.
    if (rest.find(':', colon + 1) != std::string_view::npos) return false;
    out->port = std::string(rest.substr(0, colon));
    out->host = std::string(rest.substr(colon + 1));
  } else {
    // A host name holds no colon: the last two colons end the address and
    // the port, whatever the address holds.
    size_t last = text.rfind(':');
    // Refusing last == 0 keeps last - 1 from wrapping around. For example, "fe80::1:80:www" splits
    // into address "fe80::1", port "80" and host "www".
    if (last == std::string_view::npos || last == 0) return false;
    size_t before = text.rfind(':', last - 1);
    if (before == std::string_view::npos) return false;
    address = text.substr(0, before);
    std::string_view port = text.substr(before + 1, last - before - 1);
    if (!IsPort(port)) return false;
    out->port = std::string(port);
    out->host = std::string(text.substr(last + 1));
  }
  if (address.find_first_of("[]") != std::string_view::npos) return false;
  out->address = std::string(address);
  return true;
}

std::string FormatBinding(const std::string& address, const std::string& port, const std::string& host) {
  std::string a = address.find(':') == std::string::npos ? address : "[" + address + "]";
  return a + ":" + port + ":" + host;
}

}  // namespace lantra
