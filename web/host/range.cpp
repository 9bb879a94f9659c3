/*
 * Turns a single byte range from a Range header into inclusive bounds clipped to the file size.
 */
#include "web/host/range.h"

#include "web/host/numbers.h"

namespace webgated {

int ParseRange(std::string_view h, uint64_t size, uint64_t* first, uint64_t* last) {
  // Several ranges, marked by a comma, count as no range at all.
  if (h.substr(0, 6) != "bytes=" || h.find(',') != std::string_view::npos) return -1;
  std::string_view spec = h.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return -1;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // Parsed values stay below UINT64_MAX, which is kept as the marker for an open end.
  constexpr uint64_t kMax = UINT64_MAX - 1;
  uint64_t x, y;
  // Suffix form: with size 1000, "bytes=-300" gives 700..999 and "bytes=-5000" covers the whole
  // file from 0.
  if (a.empty()) {
    if (!ParseDecimal(b, kMax, &y)) return -1;
    if (y == 0 || size == 0) return 0;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
    return 1;
  }
  if (!ParseDecimal(a, kMax, &x)) return -1;
  if (b.empty()) {
    y = UINT64_MAX;
  } else if (!ParseDecimal(b, kMax, &y) || y < x) {
    return -1;
  }
  // With size 1000, "bytes=1000-" is unsatisfiable while "bytes=500-2000" is clipped to 500..999.
  if (x >= size) return 0;
  *first = x;
  *last = y >= size ? size - 1 : y;
  return 1;
}

}  // namespace webgated
