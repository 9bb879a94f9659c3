// The language-list splitter: every piece it keeps is a safe path element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/formatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view list(reinterpret_cast<const char*>(data), size);
  for (const auto& piece : lantra::LanguagePieces(list)) {
    if (piece.empty() || piece.size() > 15) std::abort();
    for (char c : piece) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) std::abort();
    }
  }
  return 0;
}
