// Request targets on arbitrary input: a target that is not refused is judged
// as a path that is itself unambiguous, and what a proxy sends on for it is
// judged as the same path; an unambiguous path, encoded, reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/urlpath.h"
#include "web/urltarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (!lantra::AmbiguousTarget(raw)) {
    std::string path = lantra::URLParse(raw);
    if (lantra::AmbiguousPath(path)) std::abort();
    std::string forward = lantra::ForwardTarget(raw, path);
    if (lantra::AmbiguousTarget(forward) || lantra::URLParse(forward) != path) std::abort();
  }
  if (!lantra::AmbiguousPath(raw) && raw.find("//") == std::string_view::npos) {
    std::string encoded = lantra::EncodePath(raw);
    if (lantra::AmbiguousTarget(encoded) || lantra::URLParse(encoded) != raw) std::abort();
  }
  return 0;
}
