// The request filter's URL path and the extension's parameter decoding on
// arbitrary input: the judged path never keeps a "/../" element or a '?'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/host.h"
#include "web/urlpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string path = lantra::URLParse(raw);
  if (path.find('?') != std::string::npos || path.find("/../") != std::string::npos ||
      path.find("//") != std::string::npos) {
    std::abort();
  }
  auto params = lantra::host::DecodeParameters(raw);
  for (const auto& [name, value] : params) {
    if (value.size() > size || name.size() > size) std::abort();
  }
  return 0;
}
