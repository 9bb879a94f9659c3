// webgated's configuration parser on arbitrary text: a text it accepts has
// sites that pass its own checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/host/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webgated::Config config;
  std::string error;
  if (webgated::ParseConfig(std::string(reinterpret_cast<const char*>(data), size), &config, &error)) {
    for (const auto& s : config.sites) {
      if (s.instance < 1 || s.instance > 255 || (s.listen.empty() && s.listen_tls.empty())) std::abort();
    }
  }
  return 0;
}
