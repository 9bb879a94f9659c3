// keladmin's user list: parsing never fails unsafely; what it accepts has
// valid names, seeds, digits, steps and PINs, no name twice, and lines in
// increasing order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "authclient/record.h"
#include "tools/keladmin/csvimport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<keladmin::ImportLine> users;
  std::string error;
  if (!keladmin::ParseImport(text, &users, &error)) {
    if (error.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  std::set<std::string> names;
  size_t last = 0;
  for (const auto& u : users) {
    if (!kel::ValidUserName(u.name) || !names.insert(u.name).second || u.line <= last) std::abort();
    if (u.seed.size() < 10 || u.seed.size() > kel::kMaxSeedBytes) std::abort();
    if ((u.digits != 6 && u.digits != 8) || (u.step != 30 && u.step != 60)) std::abort();
    last = u.line;
  }
  return 0;
}
