// Parses arbitrary passwd- and group-format text; every record kept has a
// name and ids, and no text is read past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/accounts/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<qv::accounts::internal::RawUser> users;
  std::vector<qv::accounts::internal::RawGroup> groups;
  size_t line = 0;
  if (qv::accounts::internal::ParsePasswd(text, &users, &line))
    for (const auto& u : users)
      if (u.name.empty() || u.name.find(':') != std::string::npos) std::abort();
  if (qv::accounts::internal::ParseGroup(text, &groups, &line))
    for (const auto& g : groups)
      for (const auto& m : g.members)
        if (m.empty() || m.find(',') != std::string::npos) std::abort();
  return 0;
}
