/*
 * Parses unsigned decimal numbers with std::from_chars, rejecting signs, spaces, trailing text and
 * values above the caller's limit, plus sizes with a binary k, m or g suffix.
 */
#include "web/host/numbers.h"

#include <charconv>

namespace webgated {

bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow gives result_out_of_range and trailing characters leave end short of the text's end;
  // both reject.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  *out = value;
  return true;
}

bool ParseSize(std::string_view text, uint64_t max, uint64_t* out) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
  }
  // A bare suffix such as "k" leaves empty text, which ParseDecimal rejects.
  if (shift) text.remove_suffix(1);
  uint64_t value;
  // The limit is shifted down first so value << shift cannot exceed max or overflow: with max 1
  // GiB, "2g" faces a limit of 1 and is rejected.
  if (!ParseDecimal(text, max >> shift, &value)) return false;
  *out = value << shift;
  return true;
}

}  // namespace webgated
