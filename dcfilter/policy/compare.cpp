// Comparing member lists with a user, in Unicode, ignoring case.
#include <cstdint>
#include <optional>
#include <string>

#include "dcfilter/policy/policy.h"
#include "dcfilter/policy/policy_internal.h"
#include "qvstatus.h"

namespace qv::policy {
namespace {

// The longest full user name accepted, counted in code points; anything longer is rejected as
// QVS_POL_UNICODE.
constexpr size_t kMaxUserChars = 130;

// Strict UTF-8 to code points; nullopt for text that is not UTF-8.
std::optional<std::u32string> Decode(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    uint32_t c = *p++;
    int extra = 0;
    if (c < 0x80) {
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      c &= 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      c &= 0x07, extra = 3;
    } else {
      return std::nullopt;
    }
    for (int i = 0; i < extra; ++i, ++p) {
      // A terminator in place of a continuation byte fails this test, so decoding never reads past
      // the end of the text.
      if ((*p & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (*p & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. For example, E0 80 80 decodes
    // to 0, which is below 0x800, so it is rejected.
    if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Folds only ASCII A to Z, so "É" and "é" still compare as different.
char32_t Fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

bool EqualFold(const std::u32string& a, const std::u32string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

}  // namespace
}  // namespace qv::policy

using namespace qv::policy;

// Returns 0 on a match, 1 on no match, and QVS_POL_UNICODE for a user name that fails to decode or
// is too long. Member names that fail to decode are skipped. A user member must match the full
// name. A group member must match one of the user's groups, prefixed with the user's domain part.
extern "C" uint32_t errCompareGroupMemberInfo2(const QV_LOCALGROUP_MEMBERS_INFO_2* members,
                                               uint32_t memberCount, const char* userFullName,
                                               const QV_NAME_INFO_0* userGroups,
                                               uint32_t groupCount) {
  RoutineTrace trace("errCompareGroupMemberInfo2");
  const auto user = Decode(userFullName);
  if (!user || user->size() > kMaxUserChars) return trace.Leave(QVS_POL_UNICODE);
  const size_t slash = user->rfind(U'\\');
  // The prefix keeps its backslash: for "CORP\alice", group "Staff" is compared as "CORP\Staff".
  // With no backslash, group names are compared bare.
  const std::u32string prefix = slash == std::u32string::npos ? U"" : user->substr(0, slash + 1);
  for (uint32_t i = 0; members != nullptr && i < memberCount; ++i) {
    const auto member = Decode(members[i].domainAndName);
    if (!member) continue;
    if (members[i].sidUsage == QV_SID_TYPE_USER) {
      if (EqualFold(*member, *user)) return trace.Leave(0);
    } else if (members[i].sidUsage == QV_SID_TYPE_GROUP) {
      for (uint32_t g = 0; userGroups != nullptr && g < groupCount; ++g) {
        const auto group = Decode(userGroups[g].name);
        if (group && EqualFold(prefix + *group, *member)) return trace.Leave(0);
      }
    }
  }
  return trace.Leave(1);
}

// Uses the same 0, 1 and QVS_POL_UNICODE results, against short names and with no length limit.
extern "C" uint32_t bCompareGroupUserInfo0(const QV_NAME_INFO_0* users, uint32_t userCount,
                                           const char* userShortName) {
  RoutineTrace trace("bCompareGroupUserInfo0");
  const auto user = Decode(userShortName);
  if (!user) return trace.Leave(QVS_POL_UNICODE);
  for (uint32_t i = 0; users != nullptr && i < userCount; ++i) {
    const auto name = Decode(users[i].name);
    if (name && EqualFold(*name, *user)) return trace.Leave(0);
  }
  return trace.Leave(1);
}
