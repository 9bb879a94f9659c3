// The legacy validator and the hand-off token check on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/web/fuzz_common.h"
#include "web/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzPrivateRoot();
  std::string header(reinterpret_cast<const char*>(data), size);
  uint8_t raw[lantra::kV43Size];
  // The header goes in as a C string, so bytes after a NUL are unseen; without a cookie made from
  // the fixed secret, valid or expired counts as a forgery.
  int r = lantra::LantraValidV43Cookie(header.c_str(), "u", "192.0.2.1", "agent", raw, FuzzSettings());
  if (r == lantra::V44_VALID_COOKIE || r == lantra::V44_COOKIE_EXPIRED) std::abort();
  const char* shell = nullptr;
  // The hand-off check gets the raw bytes, NULs included, and no context; any acceptance aborts.
  if (lantra::LantraVerifyDomainAuthData(nullptr, "192.0.2.1", "agent", data, size, &shell, FuzzSettings())) {
    std::abort();
  }
  return 0;
}
