// Parses arbitrary mount tables; a root mount found has a type and a source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/host/mountinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::host::RootMount mount;
  if (qv::host::ParseRootMount(std::string_view(reinterpret_cast<const char*>(data), size),
                               &mount) &&
      (mount.type.empty() || mount.source.empty()))
    std::abort();
  return 0;
}
