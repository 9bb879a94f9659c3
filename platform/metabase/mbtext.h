// The metabase's text form and its in-memory tree. Pure text handling.
//
//   ; comment
//   [/LM/W3SVC/1/Lantra]
//   0x000003ea server string:"VexaLantraProperties"
//   0x00020007 server dword:15
//   0x00020000 file,inherit dword:1
//   0x00020018 server multisz:"https://a.example.com","https://b.example.com"
//   0x00020005 server,secure binary:00ff...
//
// Each line after a section header is: identifier, user type ("server",
// "file" or a number) optionally followed by ",inherit" and ",secure",
// then type:value with type dword (decimal), string and expandsz (quoted,
// escapes \" \\ \n \r \t \xHH), binary (hex pairs) or multisz (quoted
// texts separated by commas; nothing for an empty list).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metabase/metabase.h"

namespace qv::mb {

struct Node {
  std::string path;  // normalized, as first written ("/" for the root)
  std::map<uint32_t, Record> values;
};

// Keys by lower-cased normalized path; the root "/" is always present.
struct Tree {
  std::map<std::string, Node> nodes;
};

inline constexpr size_t kMaxTextSize = 64u << 20;

// "/a//b/" -> "/a/b"; "" -> "/". False for a path with control characters,
// an element "." or "..", or over 4096 bytes.
bool NormalizePath(std::string_view path, std::string* out);
// Joins a normalized key path and a relative sub-path, then normalizes.
bool JoinPath(const std::string& base, std::string_view sub, std::string* out);
std::string LowerPath(std::string_view path);
// Parent of a normalized path ("/" has none: returns false).
bool ParentPath(const std::string& path, std::string* parent);

// Checks a record's type and data.
bool ValidRecord(const Record& record);

// Parses a whole text into `tree` (adding to it); false with a message
// naming the line on malformed input.
bool ParseText(std::string_view text, Tree* tree, std::string* error);
// Formats the nodes (with `secure` true only secure values and the keys that
// hold some, otherwise every key and only values without METADATA_SECURE).
std::string FormatTree(const Tree& tree, bool secure);
// One value's right-hand side "dword:15"; the line without the identifier.
std::string FormatValue(const Record& record);
std::string FormatUserType(uint32_t user_type, uint32_t attributes);

}  // namespace qv::mb
