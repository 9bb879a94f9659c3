// The quick head reader on arbitrary bytes, fed whole and a piece at a
// time: whatever it reads itself, Beast's parser reads the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "web/host/head_scan.h"
#include "web/host/tests/head_scan_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  webgated::QuickHead whole, pieces;
  size_t from = 0;
  webgated::HeadScan at_once = webgated::ScanHead(bytes, &from, &whole);
  if (at_once == webgated::HeadScan::kComplete) {
    std::string why = webgated::test::CompareWithParser(bytes, whole);
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::abort();
    }
  }
  // The same bytes arriving in pieces end the same way.
  from = 0;
  webgated::HeadScan r = webgated::HeadScan::kMore;
  for (size_t n = 1; n <= size && r == webgated::HeadScan::kMore; n += 1 + n / 3) {
    r = webgated::ScanHead(bytes.substr(0, n), &from, &pieces);
  }
  if (r == webgated::HeadScan::kMore) r = webgated::ScanHead(bytes, &from, &pieces);
  if (r != at_once || (r == webgated::HeadScan::kComplete && pieces.length != whole.length)) std::abort();
  return 0;
}
