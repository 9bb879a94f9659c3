/*
 * Decides whether a request target could read as different paths to different parties, and builds
 * the target a proxy sends on. AmbiguousTarget walks the raw path of the target's head, decoding
 * escapes only to measure elements and find forbidden bytes. AmbiguousPath applies matching checks
 * to an already decoded path. ForwardTarget keeps the raw target when its head decodes byte for
 * byte to the judged path; otherwise it re-encodes the path with EncodePath and appends the raw
 * query.
 */
#include "web/urltarget.h"

#include <strings.h>

#include <array>

#include "web/urlcode.h"

namespace lantra {
namespace {

// One escape at `at` ('%' there): the byte, or -1 when it is not '%' and two
// hexadecimal digits.
int Escape(std::string_view text, size_t at) {
  // Both digits must lie inside the text: in "/a%4" the '%' is at 2 and the size is 4, so 2 + 2 >=
  // 4 gives -1.
  if (at + 2 >= text.size()) return -1;
  int hi = HexDigit(text[at + 1]), lo = HexDigit(text[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool Special(char c) { return c == '?' || c == '#' || c == '\0' || c == '/' || c == '\\'; }

// The path of the target's head (the part before its '?'): the head itself,
// or what follows the host of an absolute URL ("/" when nothing does). False
// when that host holds an escape or a backslash.
bool PathOfHead(std::string_view head, std::string_view* path) {
  size_t skip = 0;
  if (head.size() >= 7 && strncasecmp(head.data(), "http://", 7) == 0) {
    skip = 7;
  } else if (head.size() >= 8 && strncasecmp(head.data(), "https://", 8) == 0) {
    skip = 8;
  } else {
    *path = head;
    return true;
  }
  std::string_view rest = head.substr(skip);
  size_t slash = rest.find('/');
  // Only the host part up to the first '/' is checked, so a port such as ":8443" passes. A host
  // with no path gives "/".
  if (rest.substr(0, slash).find_first_of("%\\#") != std::string_view::npos) return false;
  *path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  return true;
}

constexpr std::array<bool, 256> kPathKeeps = [] {
  std::array<bool, 256> keep{};
  for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/")) keep[c] = true;
  return keep;
}();

// Whether `head` decodes to exactly `path`.
bool DecodesTo(std::string_view head, std::string_view path) {
  size_t k = 0;
  for (size_t i = 0; i < head.size(); ++i, ++k) {
    int c = static_cast<unsigned char>(head[i]);
    if (c == '%') {
      c = Escape(head, i);
      if (c < 0) return false;
      i += 2;
    }
    if (k >= path.size() || static_cast<unsigned char>(path[k]) != c) return false;
  }
  return k == path.size();
}

}  // namespace

bool AmbiguousTarget(std::string_view raw) {
  std::string_view path;
  if (!PathOfHead(raw.substr(0, raw.find('?')), &path)) return true;
  // "http:/secure/x" is not taken as absolute because it lacks "//", so its head is checked as a
  // path and fails on the first character.
  if (path.empty() || path[0] != '/') return true;
  // The current element's decoded length, and whether it is all dots.
  size_t length = 0;
  bool dots = true;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      // Lengths count decoded bytes, so ".%2E" is a two-dot element and is refused. "..." is three
      // and passes, and the empty element of "//" has length 0 and passes.
      if ((length == 1 || length == 2) && dots) return true;
      length = 0;
      dots = true;
      continue;
    }
    int c = static_cast<unsigned char>(path[i]);
    if (c == '\\' || c == '#' || c == '\0') return true;
    if (c == '%') {
      c = Escape(path, i);
      // Refusing escapes that decode to a separator, '?', '#' or NUL keeps the element boundaries
      // seen here equal to those a decoder sees. "%252F" decodes to '%' and passes as the text
      // "%2F".
      if (c < 0 || Special(static_cast<char>(c))) return true;
      i += 2;
    }
    ++length;
    dots = dots && c == '.';
  }
  return false;
}

bool AmbiguousPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return true;
  size_t start = 1;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size()) {
      char c = path[i];
      // The path is already decoded, so '%' here is an ordinary byte.
      if (c == '?' || c == '#' || c == '\0' || c == '\\') return true;
      if (c != '/') continue;
    }
    std::string_view element = path.substr(start, i - start);
    if (element == "." || element == "..") return true;
    start = i + 1;
  }
  return false;
}

std::string EncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // '%' is not in the kept set, so it is written as %25 and the sent path cannot decode again
    // into another one.
    if (kPathKeeps[c]) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ForwardTarget(std::string_view raw, std::string_view path) {
  size_t q = raw.find('?');
  std::string_view head = raw.substr(0, q);
  // The comparison is byte for byte: "/public//app" decodes to itself, not to the folded
  // "/public/app", so the path is re-encoded.
  if (!head.empty() && head[0] == '/' && DecodesTo(head, path)) return std::string(raw);
  std::string out = EncodePath(path);
  // The query is appended raw from the first '?', exactly as received.
  if (q != std::string_view::npos) out += raw.substr(q);
  return out;
}

}  // namespace lantra
