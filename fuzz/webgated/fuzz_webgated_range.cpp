// The Range header parser on arbitrary text and file sizes: a range it
// accepts lies within the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "web/host/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t file_size;
  std::memcpy(&file_size, data, 8);
  std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
  uint64_t first = 0, last = 0;
  int r = webgated::ParseRange(header, file_size, &first, &last);
  if (r == 1 && (first > last || last >= file_size)) std::abort();
  if (r < -1 || r > 1) std::abort();
  return 0;
}
