// The group lists that winbind and LDAP print.
#include <cstdlib>
#include <string_view>

#include "platform/accounts/internal.h"
#include "runtime/message/base64.h"

namespace qv::accounts::internal {
namespace {

// A cn longer than kMaxName, or a description longer than kMaxComment, is ignored and not cut
// short.
constexpr size_t kMaxName = 256;
constexpr size_t kMaxComment = 1024;
// groupType bits: built-in local, domain local.
constexpr long kBuiltinLocal = 0x1;
constexpr long kDomainLocal = 0x4;

// Splits on '\n' and drops one trailing '\r' from each line. Empty lines are passed on, because
// ParseLdapGroups ends an entry at them. A final newline adds no extra empty line: "a\n\nb" gives
// "a", "", "b".
template <typename Fn>
void ForEachLine(const std::string& text, Fn fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fn(line);
    start = end + 1;
  }
}

// An LDIF line "attr: value" or "attr:: base64". False for other lines and for
// a value that is not valid base64 or holds a control character.
bool SplitLdif(const std::string& line, std::string* attribute, std::string* value) {
  size_t colon = line.find(':');
  // A colon at the very end ("attr:") has no value and is rejected.
  if (colon == std::string::npos || colon + 1 >= line.size()) return false;
  *attribute = Lower(line.substr(0, colon));
  if (line[colon + 1] == ' ') {
    *value = line.substr(colon + 2);
    return true;
  }
  if (line[colon + 1] != ':') return false;
  std::string_view text(line);
  text.remove_prefix(colon + 2);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) text.remove_suffix(1), ++padding;
  // Every remaining character must scan as base64. A length of 1 modulo 4 cannot encode whole
  // bytes, and padded input must total a multiple of 4. For example, "QQ==" leaves "QQ" with
  // padding 2, and 2 + 2 = 4 passes.
  if (base64::ScanRun(text.data(), text.data() + text.size()) != text.data() + text.size() ||
      text.size() % 4 == 1 || (padding && (text.size() + padding) % 4 != 0)) {
    return false;
  }
  value->clear();
  base64::DecodeRun(text.data(), text.size(), *value);
  for (unsigned char c : *value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

void ParseWinbindGroups(const std::string& text, const std::string& domain, const std::string& ownDomain,
                        std::vector<GroupEntry>* groups) {
  const std::string wanted = Upper(domain);
  ForEachLine(text, [&](const std::string& line) {
    size_t slash = line.find('\\');
    // A line without a backslash belongs to `ownDomain`.
    std::string dom = slash == std::string::npos ? ownDomain : line.substr(0, slash);
    std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
    if (name.empty() || name.size() > kMaxName || name.find('\\') != std::string::npos || Upper(dom) != wanted)
      return;
    // winbind gives no description, so the comment is empty and the group is counted as global.
    groups->push_back({name, "", true});
  });
}

void ParseLdapGroups(const std::string& text, std::vector<GroupEntry>* groups) {
  GroupEntry entry;
  bool global = true;
  // An entry without a cn is discarded. The entry and its kind are reset either way, so a
  // groupType never carries over to the next entry.
  auto flush = [&] {
    if (!entry.name.empty()) {
      entry.global = global;
      groups->push_back(entry);
    }
    entry = {};
    global = true;
  };
  ForEachLine(text, [&](const std::string& line) {
    // A blank line ends the current entry.
    if (line.empty()) return flush();
    std::string attribute, value;
    if (!SplitLdif(line, &attribute, &value)) return;
    if (attribute == "cn" && value.size() <= kMaxName && value.find('\\') == std::string::npos) {
      entry.name = value;
    } else if (attribute == "description" && value.size() <= kMaxComment) {
      entry.comment = value;
    } else if (attribute == "grouptype") {
      long type = std::strtol(value.c_str(), nullptr, 10);
      // A value that is not a number reads as 0, so the group counts as global. For example, 0x4
      // (domain local) makes it not global.
      global = (type & (kBuiltinLocal | kDomainLocal)) == 0;
    }
  });
  // Flushes the last entry, which need not end with a blank line.
  flush();
}

}  // namespace qv::accounts::internal
