#include "web/host/head_scan.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace webgated {
namespace {

// tchar: the characters of a method and of a field name.
constexpr std::array<bool, 256> kToken = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool Token(char c) { return kToken[static_cast<unsigned char>(c)]; }
bool Visible(char c) { return c > 0x20 && c < 0x7f; }

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Every byte in [p, end) visible ASCII or a blank: eight at a time, and
// one by one only in a word that holds something else.
bool PlainText(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; end - p >= 8; p += 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    uint64_t above_tilde = ((x + kOnes) | x) & kHigh;
    if ((below_space | above_tilde) == 0) continue;
    for (int i = 0; i < 8; ++i) {
      if (!Visible(p[i]) && !Blank(p[i])) return false;
    }
  }
  for (; p < end; ++p) {
    if (!Visible(*p) && !Blank(*p)) return false;
  }
  return true;
}

// `text` is `lower` in any case.
bool Is(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

HeadScan ScanHead(std::string_view bytes, size_t* from, QuickHead* head) {
  // The end of the head: the first empty line. Every line ends in CRLF; a
  // bare LF is the full parser's to refuse.
  const char* data = bytes.data();
  const char* last = data + bytes.size();
  const char* p = data + (*from >= 3 ? *from - 3 : 0);
  size_t end = 0;
  while (p < last) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(last - p)));
    if (!lf) break;
    size_t at = static_cast<size_t>(lf - data);
    if (at == 0 || data[at - 1] != '\r') return HeadScan::kOther;
    if (at >= 3 && data[at - 2] == '\n' && data[at - 3] == '\r') {
      end = at + 1;
      break;
    }
    p = lf + 1;
  }
  if (end == 0) {
    *from = bytes.size();
    return bytes.size() > kMaxQuickHead ? HeadScan::kOther : HeadScan::kMore;
  }
  if (end > kMaxQuickHead) return HeadScan::kOther;

  // Every line below ends in "\r\n" and the head in an empty line at `e`:
  // no scan runs past a '\r'.
  const char* e = data + end - 2;
  p = data;
  const char* q = p;
  while (Token(*q)) ++q;
  if (q == p || *q != ' ') return HeadScan::kOther;
  head->method = {p, static_cast<size_t>(q - p)};
  p = q + 1;
  q = p;
  while (Visible(*q)) ++q;
  if (q == p || *q != ' ') return HeadScan::kOther;
  head->target = {p, static_cast<size_t>(q - p)};
  p = q + 1;
  if (e - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
      p[9] != '\n') {
    return HeadScan::kOther;
  }
  head->version = p[7] == '1' ? 11 : 10;
  head->keep_alive = head->version == 11;
  p += 10;
  bool connection = false;
  head->count = 0;
  while (p < e) {
    q = p;
    while (Token(*q)) ++q;
    if (q == p || *q != ':') return HeadScan::kOther;
    std::string_view name(p, static_cast<size_t>(q - p));
    ++q;
    while (Blank(*q)) ++q;
    const char* value = q;
    q = static_cast<const char*>(std::memchr(q, '\r', static_cast<size_t>(e + 1 - q)));
    if (q[1] != '\n' || !PlainText(value, q)) return HeadScan::kOther;
    const char* value_end = q;
    while (value_end > value && Blank(value_end[-1])) --value_end;
    p = q + 2;
    // A body, a request to be told to send one, or a connection option
    // other than the plain two: the full parser reads those.
    if (Is(name, "content-length") || Is(name, "transfer-encoding") || Is(name, "expect")) return HeadScan::kOther;
    std::string_view v(value, static_cast<size_t>(value_end - value));
    if (Is(name, "connection")) {
      if (connection) return HeadScan::kOther;
      connection = true;
      if (Is(v, "close")) {
        head->keep_alive = false;
      } else if (Is(v, "keep-alive")) {
        head->keep_alive = true;
      } else {
        return HeadScan::kOther;
      }
    }
    if (head->count == kMaxQuickFields) return HeadScan::kOther;
    head->names[head->count] = name;
    head->values[head->count] = v;
    ++head->count;
  }
  head->length = end;
  return HeadScan::kComplete;
}

}  // namespace webgated
