// Site bindings as the metabase keeps them: "address:port:host name", an
// IPv6 address in brackets ("[::1]:443:www"). An empty address is every
// address; an empty host name is any host.
#pragma once

#include <string>
#include <string_view>

namespace lantra {

struct Binding {
  std::string address;  // without brackets
  std::string port;     // decimal digits
  std::string host;
};

// False when the text is not a binding. An unbracketed IPv6 address, as
// earlier releases wrote it, reads as the text before the last two colons.
bool ParseBinding(std::string_view text, Binding* out);
// The stored form, bracketing an address that holds a colon.
std::string FormatBinding(const std::string& address, const std::string& port, const std::string& host);

}  // namespace lantra
