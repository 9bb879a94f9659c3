/*
 * Turns the two target forms into a RedisTarget and writes one back as text. ParseRedisUrl picks
 * the form by its prefix and hands the rest to ParseNetwork or ParseSocket. Both fill a local
 * target and set `error` on failure, so the caller's target changes only on success. Digits bounds
 * every number read.
 */
#include "web/host/redis_url.h"

namespace webgated {
namespace {

// At most 10 digits keeps `v` inside uint64_t before it is compared with `max`. For example,
// "65536" with max 65535 fails, and so does an empty string.
bool Digits(std::string_view s, uint32_t max, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool ParseDb(std::string_view text, int* db) {
  uint32_t v = 0;
  if (!Digits(text, 65535, &v)) return false;
  *db = static_cast<int>(v);
  return true;
}

bool ParseSocket(std::string_view rest, RedisTarget* t, std::string* error) {
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (path.empty() || path[0] != '/' || path.size() > 107) {
    *error = "a unix socket needs an absolute path (at most 107 bytes)";
    return false;
  }
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *error = "a control character in the socket path";
      return false;
    }
  }
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    // Only a single db=N may follow the '?'. "?db=3&x" fails because Digits rejects the '&'.
    if (query.substr(0, 3) != "db=" || !ParseDb(query.substr(3), &t->db)) {
      *error = "after the socket path only ?db=N (0-65535)";
      return false;
    }
  }
  t->socket = std::string(path);
  return true;
}

bool ParseNetwork(std::string_view rest, RedisTarget* t, std::string* error) {
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // A '/' with nothing after it fails, since Digits refuses empty text.
  if (slash != std::string_view::npos && !ParseDb(rest.substr(slash + 1), &t->db)) {
    *error = "the database after '/' must be a number 0-65535";
    return false;
  }
  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *error = "an IPv6 address needs its closing ']'";
      return false;
    }
    // The host is the text between the brackets, without them.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *error = "after ']' only :PORT";
        return false;
      }
      port = after.substr(1);
      // A port that is present but empty is made non-empty so that Digits rejects it below. So
      // "host:" fails instead of taking 6379.
      if (port.empty()) port = "!";
    }
    for (char c : host) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) {
        *error = "not an IPv6 address in brackets";
        return false;
      }
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) port = "!";
    }
    for (char c : host) {
      if (!HostChar(c)) {
        *error = "the host is a name or an address (a password goes in its own file)";
        return false;
      }
    }
  }
  // This length check covers the bracketed form too.
  if (host.empty() || host.size() > 253) {
    *error = "no host";
    return false;
  }
  // With no port given, p stays 6379; port 0 is refused.
  uint32_t p = 6379;
  if (!port.empty() && (!Digits(port, 65535, &p) || p == 0)) {
    *error = "the port must be 1-65535";
    return false;
  }
  t->host = std::string(host);
  t->port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

bool ParseRedisUrl(std::string_view text, RedisTarget* target, std::string* error) {
  RedisTarget t;
  bool ok = false;
  if (text.substr(0, 8) == "redis://") {
    ok = ParseNetwork(text.substr(8), &t, error);
  } else if (text.substr(0, 5) == "unix:") {
    std::string_view rest = text.substr(5);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);  // unix:///path
    ok = ParseSocket(rest, &t, error);
  } else {
    *error = "expected redis://HOST[:PORT][/DB] or unix:/PATH[?db=N]";
  }
  if (ok) *target = std::move(t);
  return ok;
}

std::string RedisUrlText(const RedisTarget& t) {
  if (!t.socket.empty()) return "unix://" + t.socket + (t.db ? "?db=" + std::to_string(t.db) : "");
  // A colon can come only from a bracketed IPv6 host, since HostChar excludes ':'.
  bool v6 = t.host.find(':') != std::string::npos;
  return "redis://" + (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port) + "/" + std::to_string(t.db);
}

}  // namespace webgated
