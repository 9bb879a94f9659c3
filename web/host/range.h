// The Range header of a request for a file.
#pragma once

#include <cstdint>
#include <string_view>

namespace webgated {

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes: 1
// with the inclusive `first`..`last` (within the file), 0 unsatisfiable, -1
// not one range (the whole file is served).
int ParseRange(std::string_view header, uint64_t size, uint64_t* first, uint64_t* last);

}  // namespace webgated
