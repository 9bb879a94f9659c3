// Parses arbitrary winbind and LDAP group lists; every group kept has a
// name without a backslash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/accounts/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<qv::accounts::GroupEntry> groups;
  qv::accounts::internal::ParseWinbindGroups(text, "CORP", "CORP", &groups);
  qv::accounts::internal::ParseLdapGroups(text, &groups);
  for (const auto& g : groups)
    if (g.name.empty() || g.name.find('\\') != std::string::npos || g.name.find('\n') != std::string::npos)
      std::abort();
  return 0;
}
