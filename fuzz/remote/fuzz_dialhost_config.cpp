// Parses arbitrary configuration text: whatever is accepted must be within
// the documented bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/host/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  dialhost::Config c;
  std::string error;
  if (!dialhost::ParseConfigText(text, &c, &error)) {
    // A refusal must always come with an error text.
    if (error.empty()) std::abort();
    return 0;
  }
  if (c.maxDialogs == 0 || c.dialogTime > 86400) std::abort();
  // A program, when given, must have an absolute path as its first element.
  if (!c.program.empty() && (c.program[0].empty() || c.program[0][0] != '/')) std::abort();
  for (const auto& l : c.listen) {
    std::string a;
    uint16_t p = 0;
    // Each listen entry must split into an address and a nonzero port.
    if (!dialhost::SplitListen(l.where, &a, &p) || p == 0) std::abort();
  }
  return 0;
}
