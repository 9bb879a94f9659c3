// URL decoding of arbitrary text at every capacity; encoding what was decoded
// must decode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "web/urlcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t capacity = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<uint8_t> out(capacity + 1, 0xEE);
  bool ended = false;
  size_t n = lantra::UrlDecode(text.c_str(), out.data(), capacity, &ended);
  if (n > capacity || out[capacity] != 0xEE) std::abort();
  std::vector<char> enc(3 * n + 1);
  size_t m = lantra::UrlEncode(out.data(), n, enc.data());
  if (m != std::strlen(enc.data())) std::abort();
  std::vector<uint8_t> back(n + 1);
  bool back_ended = false;
  if (lantra::UrlDecode(enc.data(), back.data(), n + 1, &back_ended) != n || !back_ended) std::abort();
  if (std::memcmp(back.data(), out.data(), n) != 0) std::abort();
  return 0;
}
