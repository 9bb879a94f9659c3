/*
 * Splits a cookie's NUL-separated tag area into a list of "name=value" strings, edits that list by
 * name, and joins it back with the closing empty entry. FindTag and RemoveTag share one prefix
 * test, so a name matches only when '=' follows it directly.
 */
#include "web/cookieapi/tags.h"

#include <algorithm>
#include <cstring>

namespace lantra::cookieapi {
namespace {

bool Matches(const std::string& entry, std::string_view name) {
  // For example, the name "ab" matches "ab=1" but matches neither "abc=1" nor a bare "ab".
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

TagList SplitTags(const uint8_t* area, size_t length) {
  TagList tags;
  const char* p = reinterpret_cast<const char*>(area);
  size_t i = 0;
  while (area && i < length && p[i] != '\0') {
    // strnlen stops at the end of the area. An entry missing its NUL is taken up to the last byte,
    // and i then passes length, which ends the loop.
    size_t n = strnlen(p + i, length - i);
    tags.emplace_back(p + i, n);
    i += n + 1;
  }
  return tags;
}

const char* FindTag(const TagList& tags, std::string_view name) {
  for (const std::string& e : tags) {
    if (Matches(e, name)) return e.c_str() + name.size() + 1;
  }
  return nullptr;
}

bool RemoveTag(TagList& tags, std::string_view name) {
  auto end = std::remove_if(tags.begin(), tags.end(), [&](const std::string& e) { return Matches(e, name); });
  bool removed = end != tags.end();
  tags.erase(end, tags.end());
  return removed;
}

void SetTag(TagList& tags, std::string_view name, std::string_view value) {
  RemoveTag(tags, name);
  std::string entry(name);
  entry += '=';
  entry += value;
  tags.insert(tags.begin(), std::move(entry));
}

std::string JoinTags(const TagList& tags) {
  std::string area;
  for (const std::string& e : tags) {
    area += e;
    area += '\0';
  }
  area += '\0';
  return area;
}

}  // namespace lantra::cookieapi
