// The Redis location parser on arbitrary text: what it accepts has either a
// host and a port or an absolute socket path, and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/host/redis_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webgated::RedisTarget t;
  std::string error;
  if (!webgated::ParseRedisUrl(std::string(reinterpret_cast<const char*>(data), size), &t, &error)) return 0;
  bool network = !t.host.empty() && t.port != 0 && t.socket.empty();
  bool local = t.host.empty() && !t.socket.empty() && t.socket[0] == '/';
  if (network == local || t.db < 0 || t.db > 65535) std::abort();
  webgated::RedisTarget again;
  if (!webgated::ParseRedisUrl(webgated::RedisUrlText(t), &again, &error) || again.host != t.host ||
      again.port != t.port || again.socket != t.socket || again.db != t.db) {
    std::abort();
  }
  return 0;
}
