// The client's configuration record: parsing never fails unsafely, and what
// parses formats and parses back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "authclient/config_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::ConfigRecord r;
  if (!kel::ParseConfigRecord(std::string_view(reinterpret_cast<const char*>(data), size), &r, nullptr)) return 0;
  if (r.servers.size() > kel::kMaxConfigServers) std::abort();
  kel::ConfigRecord again;
  std::string text = kel::FormatConfigRecord(r);
  if (!kel::ParseConfigRecord(text, &again, nullptr) || kel::FormatConfigRecord(again) != text) std::abort();
  return 0;
}
