/*
 * Fills page and message templates from a fixed value list, HTML-escapes text, and picks
 * directory-safe pieces from a language list. FillTemplate walks the format once. It copies plain
 * bytes, turns "%%" into one percent sign, and hands each "%s", "%d", "%N$s" or "%N$d" to
 * AppendValue. AppendValue renders numbers in decimal and escapes the value when asked.
 */
#include "web/formatter.h"

namespace lantra {

std::string HtmlEscape(std::string_view text) {
  std::string r;
  r.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&#39;"; break;
      default: r.push_back(c);
    }
  }
  return r;
}

namespace {

void AppendValue(const TemplateValue& v, bool escape, std::string* out) {
  std::string text = v.is_number ? std::to_string(v.number) : v.text;
  out->append(escape ? HtmlEscape(text) : text);
}

}  // namespace

bool FillTemplate(std::string_view format, const std::vector<TemplateValue>& values, bool escape, std::string* out) {
  out->clear();
  out->reserve(format.size() + 64);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' as the last byte has nothing after it and is copied as it stands.
    if (c != '%' || i + 1 >= format.size()) {
      out->push_back(c);
      continue;
    }
    char conv = format[i + 1];
    if (conv == '%') {
      out->push_back('%');
      ++i;
      continue;
    }
    // "%N$s": value N (1 to 99), the sequence of the others unmoved.
    size_t digits = 0;
    size_t position = 0;
    // At most two digits are read, so "%123$s" is not positional: after "12" the next byte is '3',
    // not '$', and only the '%' is copied. Positional values never move `next`, so "%2$s %s" uses
    // value 2 and then value 1.
    while (digits < 2 && i + 1 + digits < format.size() && format[i + 1 + digits] >= '0' &&
           format[i + 1 + digits] <= '9') {
      position = position * 10 + static_cast<size_t>(format[i + 1 + digits] - '0');
      ++digits;
    }
    if (digits > 0 && position > 0 && i + 2 + digits < format.size() && format[i + 1 + digits] == '$' &&
        (format[i + 2 + digits] == 's' || format[i + 2 + digits] == 'd')) {
      if (position > values.size()) return false;
      AppendValue(values[position - 1], escape, out);
      i += 2 + digits;
      continue;
    }
    // Any other conversion, or "%0$s", copies only the '%'. The bytes after it are then copied by
    // later turns of the loop.
    if (conv != 's' && conv != 'd') {
      out->push_back(c);
      continue;
    }
    if (next >= values.size()) return false;
    AppendValue(values[next++], escape, out);
    ++i;
  }
  return true;
}

std::vector<std::string> LanguagePieces(std::string_view list) {
  std::vector<std::string> pieces;
  size_t i = 0;
  // "<=" lets the piece after the last separator be examined; an empty list yields one empty
  // piece, which is dropped. "fr-CA,fr;q=0.8, en" gives "fr-CA" and "fr": "q=0.8" holds '=' and
  // '.', and " en" keeps its leading space.
  while (i <= list.size()) {
    size_t end = list.find_first_of(",;", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = list.substr(i, end - i);
    bool ok = !piece.empty() && piece.size() <= 15;
    for (char c : piece) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
    }
    if (ok) pieces.emplace_back(piece);
    i = end + 1;
  }
  return pieces;
}

}  // namespace lantra
