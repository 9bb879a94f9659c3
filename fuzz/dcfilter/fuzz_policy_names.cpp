// Splits arbitrary group names and compares them as member names; records
// stay terminated and within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dcfilter/policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QV_GROUP_RECORD g;
  // c_str() ends at the first NUL, so an embedded NUL shortens the name the parser sees.
  if (bValidGroupName(text.c_str(), &g)) {
    // A length equal to the array size means the field holds no NUL within its bounds.
    if (strnlen(g.szFullName, sizeof g.szFullName) == sizeof g.szFullName) std::abort();
    if (strnlen(g.szDomain, sizeof g.szDomain) == sizeof g.szDomain) std::abort();
    // The short name must point inside the full name's array or just past its end.
    if (g.szShortName < g.szFullName || g.szShortName > g.szFullName + sizeof g.szFullName)
      std::abort();
  }
  char* name = const_cast<char*>(text.c_str());
  const QV_LOCALGROUP_MEMBERS_INFO_2 members[] = {{QV_SID_TYPE_USER, name},
                                                  {QV_SID_TYPE_GROUP, name}};
  const QV_NAME_INFO_0 groups[] = {{name}};
  // Both member records and the one group carry the same name; counts 2 and 1 match the arrays,
  // and any result other than 0, 1 or the listed status aborts.
  const uint32_t r = errCompareGroupMemberInfo2(members, 2, text.c_str(), groups, 1);
  if (r != 0 && r != 1 && r != 0xC00042DF) std::abort();
  return 0;
}
