// The safe filler of page templates and message texts: "%s" and "%d" take
// the next value of a fixed list, "%N$s" and "%N$d" take value N (1 to 99)
// wherever they stand, "%%" is a percent sign, and anything else is copied
// as it stands. A text that asks for more values than the list
// holds is refused, never read past.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lantra {

struct TemplateValue {
  bool is_number = false;
  int64_t number = 0;
  std::string text;
  static TemplateValue Text(std::string_view t) { return {false, 0, std::string(t)}; }
  static TemplateValue Number(int64_t n) { return {true, n, {}}; }
};

// Fills `format` into `out`. With `escape`, every value is HTML-escaped.
// False (out unspecified) when a conversion finds no value left.
bool FillTemplate(std::string_view format, const std::vector<TemplateValue>& values, bool escape, std::string* out);

// & < > " ' as character references.
std::string HtmlEscape(std::string_view text);

// The pieces of a language list ("fr-CA,fr;q=0.8, en") that may name a
// directory: split at ',' and ';', each piece used as it stands and kept
// only when made of letters, digits and '-' (at most 15 characters).
std::vector<std::string> LanguagePieces(std::string_view list);

}  // namespace lantra
