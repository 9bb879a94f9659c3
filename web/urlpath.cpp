/*
 * Turns a raw request target into the path the filter judges. Plain absolute paths are taken
 * unchanged by a fast check. Any other target is decoded, cut at the first decoded '?', stripped
 * of an absolute URL's scheme and host, and folded element by element. The out-parameter form
 * reuses the caller's string on the fast path.
 */
#include "web/urlpath.h"

#include <strings.h>

#include <array>
#include <vector>

#include "web/urlcode.h"

namespace lantra {
namespace {

int Hex(char c) { return HexDigit(c); }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string Decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // "%%" is handled before %XX, so "%%41" gives "%41" rather than '%' followed by 'A'.
    if (c == '%' && i + 1 < raw.size() && raw[i + 1] == '%') {
      c = '%';
      ++i;
    } else if (c == '%' && i + 2 < raw.size() && Hex(raw[i + 1]) >= 0 && Hex(raw[i + 2]) >= 0) {
      c = static_cast<char>(Hex(raw[i + 1]) * 16 + Hex(raw[i + 2]));
      i += 2;
    }
    // This test runs after decoding, so "%3F" ends the path just like '?': "/secure%3Fx" gives
    // "/secure".
    if (c == '?' || c == '\0') break;
    out += c;
  }
  return out;
}

// The characters Plain must look at; every other one passes as it is.
constexpr std::array<bool, 256> kPlainStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'%', '\\', '\0', '/'}) stops[c] = true;
  return stops;
}();

// Nothing to decode or fold: a plain absolute path, no "//", "/." or '\\'.
bool Plain(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  const char* end = path.data() + path.size();
  for (const char* p = path.data(); p != end; ++p) {
    if (!kPlainStops[static_cast<unsigned char>(*p)]) continue;
    if (*p != '/') return false;
    // Only '/' gets this far in the loop; a following '/' or '.' might need folding, so even
    // "/a/.b" takes the slow path, where it comes out unchanged.
    if (p + 1 != end && (p[1] == '/' || p[1] == '.')) return false;
  }
  return true;
}

}  // namespace

void URLParse(std::string_view raw, std::string* out) {
  std::string_view head = raw.substr(0, raw.find('?'));
  if (Plain(head)) {
    out->assign(head);
  } else {
    *out = URLParse(raw);
  }
}

std::string URLParse(std::string_view raw) {
  std::string_view head = raw.substr(0, raw.find('?'));
  if (Plain(head)) return std::string(head);
  std::string path = Decode(raw);
  std::string_view rest = path;
  if (rest.size() >= 4 && strncasecmp(rest.data(), "http", 4) == 0) {
    int seen = 0;
    size_t i = 0;
    for (; i < rest.size(); ++i) {
      // The third separator ends the scheme and host; the two slashes of "//" count first. With
      // fewer than three, the path becomes "/".
      if (IsSeparator(rest[i]) && ++seen == 3) break;
    }
    rest = i < rest.size() ? rest.substr(i) : std::string_view("/");
  }
  // Elements between separators; `lead` keeps the leading separator.
  std::vector<std::string_view> parts;
  bool lead = !rest.empty() && IsSeparator(rest[0]);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !IsSeparator(rest[i])) ++i;
    if (i > start) {
      std::string_view e = rest.substr(start, i - start);
      bool last = i >= rest.size();
      // Only elements followed by a separator are removed, so "/secure/x/." keeps its final ".".
      if (e == "." && !last) continue;
      if (e == ".." && !last) {
        // A ".." at the root has nothing to remove and simply disappears: "/../x" gives "/x".
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(e);
    }
  }
  bool trail = !rest.empty() && IsSeparator(rest.back());
  std::string out;
  if (lead) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A trailing slash is added only after an element, so "//" folds to "/" rather than "//".
  if (trail && !parts.empty()) out += '/';
  return out;
}

}  // namespace lantra
