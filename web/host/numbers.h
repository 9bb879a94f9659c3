// Numbers read from requests, answers and the configuration: decimal digits
// only, range-checked, never an exception.
#pragma once

#include <cstdint>
#include <string_view>

namespace webgated {

// `text` is one or more digits with a value of at most `max`; false (and
// `out` untouched) otherwise.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out);

// A size such as "1048576", "512k", "8m" or "1g" (powers of 1024), at most
// `max` bytes.
bool ParseSize(std::string_view text, uint64_t max, uint64_t* out);

}  // namespace webgated
