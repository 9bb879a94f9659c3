// Where a Redis server is: "redis://HOST[:PORT][/DB]" (HOST a name, an IPv4
// address or an IPv6 one in brackets; PORT default 6379; DB default 0) or
// "unix:/PATH[?db=DB]" for its local socket. No password in the text: it is
// read from a file of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace webgated {

struct RedisTarget {
  std::string host;    // empty with a socket
  uint16_t port = 0;
  std::string socket;  // absolute path, or empty
  int db = 0;
};

// False with `error` for any other text.
bool ParseRedisUrl(std::string_view text, RedisTarget* target, std::string* error);
// The target written back as a URL (for messages).
std::string RedisUrlText(const RedisTarget& target);

}  // namespace webgated
