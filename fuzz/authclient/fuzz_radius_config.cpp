// The RADIUS client settings file: parsing never fails unsafely, and what
// parses names servers each with a secret and compiled patterns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "authclient/radius_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // patterns compile in time that grows with their size
  kel::radius::Config c;
  if (!kel::radius::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size), &c, nullptr)) return 0;
  if (c.servers.empty() || c.timeout_s == 0) std::abort();
  for (const auto& s : c.servers)
    if (s.secret.empty() || s.host.empty() || !s.compiled.new_pin || !s.compiled.pin_length) std::abort();
  return 0;
}
