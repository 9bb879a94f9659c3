// The Basic authorization header parser on arbitrary text: what it accepts
// has a non-empty user without control characters or a colon.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/host/basic_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string user, password;
  if (webgated::ParseBasicAuthorization(std::string(reinterpret_cast<const char*>(data), size), &user, &password)) {
    if (user.empty() || user.find(':') != std::string::npos) std::abort();
    for (char c : user) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
