// A shared sign-in's record and seal on arbitrary bytes: what the record
// reader takes writes back to the same bytes, and no forged value opens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/handle_record.h"
#include "web/handle_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  lantra::HandleRecord record;
  if (lantra::DecodeHandleRecord(in, &record)) {
    std::string again;
    if (!lantra::EncodeHandleRecord(record, &again) || again != in || record.user.size() > 32 ||
        record.client.size() > 63 || record.tries < 0) {
      std::abort();
    }
  } else if (!record.user.empty() || !record.state.empty()) {
    std::abort();
  }
  static const lantra::SealKey* key = [] {
    auto* k = new lantra::SealKey;
    if (!lantra::DeriveSealKey("fuzzing key material, 32 bytes or more", k)) std::abort();
    return k;
  }();
  std::string plain;
  if (lantra::OpenValue(*key, "handle:1", in, &plain)) std::abort();
  return 0;
}
