// The 4.4 validator on arbitrary Cookie headers: never valid without the
// secret, never reads past its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/web/fuzz_common.h"
#include "web/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzPrivateRoot();
  std::string header(reinterpret_cast<const char*>(data), size);
  header = header.c_str();  // a header ends at its NUL
  auto parsed = lantra::NewParsedCookie(header.size());
  if (!parsed) return 0;
  int domain = 0;
  int r = lantra::LantraValidV44Cookie(header.c_str(), nullptr, "192.0.2.1", "agent", parsed.get(), &domain,
                                       FuzzSettings());
  if (r == lantra::V44_VALID_COOKIE || r == lantra::V44_COOKIE_EXPIRED) std::abort();  // would be a forgery
  return 0;
}
