// The tag area of a cookie: "name=value" entries, each ending with NUL, and
// an empty entry (one more NUL) at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lantra::cookieapi {

using TagList = std::vector<std::string>;

// The entries of an area of `length` bytes (null or empty: none).
TagList SplitTags(const uint8_t* area, size_t length);
// An entry matches when it starts with the name followed directly by "="
// (case-sensitive). Returns the first match's value, or nullptr.
const char* FindTag(const TagList& tags, std::string_view name);
// Drops every entry of the name; true when one was dropped.
bool RemoveTag(TagList& tags, std::string_view name);
// Puts "name=value" first, dropping older entries of the name.
void SetTag(TagList& tags, std::string_view name, std::string_view value);
// The area bytes with the final empty entry ("\0" alone for no entries).
std::string JoinTags(const TagList& tags);

}  // namespace lantra::cookieapi
