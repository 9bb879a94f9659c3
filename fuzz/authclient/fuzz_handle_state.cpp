// A handle's saved state on arbitrary bytes: what the reader takes has its
// values in range and writes back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "authclient/handle_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kel::HandleState s;
  if (!kel::DecodeHandleState(in, &s)) {
    if (!s.user.empty() || !s.system_pin.empty() || s.pending.kind != kel::Pending::kNone)
      std::abort();
    return 0;
  }
  if (s.rules.min_len > s.rules.max_len || s.rules.max_len > kel::kMaxPinLen || s.rules.mode < 0 ||
      s.rules.mode > 2 || s.radius_left_ms < 0) {
    std::abort();
  }
  std::string again;
  if (!kel::EncodeHandleState(s, &again) || again != in) std::abort();
  s.Wipe();
  return 0;
}
