/*
 * Keeps a replaceable process-wide client API pointer that falls back to the startup one while
 * unset, plus two C-string helpers: case-insensitive equality and a bounded copy that always
 * terminates.
 */
#include <atomic>
#include <cctype>
#include <cstring>

#include "runtime/auth/protocol/roles.h"
#include "runtime/auth/settings.h"
#include "runtime/startup/startup.h"

namespace qv::protocol {
namespace {
std::atomic<const kel::ClientApi*> g_client{nullptr};
}  // namespace

const kel::ClientApi* AuthClient() {
  const kel::ClientApi* api = g_client.load();
  return api != nullptr ? api : qv::startup::ClientApi();
}
void SetAuthClient(const kel::ClientApi* api) { g_client.store(api); }

uint32_t ResponseTimeoutSeconds() { return qv::auth::ResponseTimeoutSeconds(); }

bool EqualWithoutCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int x = std::tolower(static_cast<unsigned char>(*a));
    const int y = std::tolower(static_cast<unsigned char>(*b));
    if (x != y) return false;
    if (x == 0) return true;
  }
}

void CopyText(char* out, size_t size, const char* in) {
  if (size == 0) return;
  // With size 4 and "alice", n is 3 and out becomes "ali"; a null input gives an empty string.
  size_t n = in != nullptr ? strnlen(in, size - 1) : 0;
  if (n != 0) std::memcpy(out, in, n);
  out[n] = '\0';
}

}  // namespace qv::protocol
