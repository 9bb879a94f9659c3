// The management pages' parsers: a host URL, and a domain secret file
// unlocked with a fixed password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/snapin/domain_config.h"
#include "web/snapin/domain_secret.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantra::snapin;
  std::string text(reinterpret_cast<const char*>(data), size), url, again;
  if (NormalizeHostUrl(text, &url) && (!NormalizeHostUrl(url, &again) || again != url)) std::abort();
  if (size == kSecretFileSize) {
    std::string domain;
    uint8_t secret[lantra::kSecretSize];
    if (UnlockSecretFile(text, "password", &domain, secret) == 0 && domain.size() > 267) std::abort();
  }
  return 0;
}
