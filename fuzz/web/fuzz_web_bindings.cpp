// Site bindings on arbitrary input: a parsed binding is written back in a
// form that parses to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  lantra::Binding b, again;
  if (!lantra::ParseBinding(text, &b)) return 0;
  if (b.port.empty() || b.port.size() > 5 || b.host.find(':') != std::string::npos) std::abort();
  if (!lantra::ParseBinding(lantra::FormatBinding(b.address, b.port, b.host), &again)) std::abort();
  if (again.address != b.address || again.port != b.port || again.host != b.host) std::abort();
  return 0;
}
