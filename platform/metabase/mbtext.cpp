/*
 * Converts the metabase tree to and from text and checks paths and records. ParseText reads
 * "[path]" key headers, each followed by "id usertype type:value" lines, into Tree nodes keyed by
 * lowercased path, then adds any missing parent keys. FormatTree writes either the non-secure or
 * the secure values of every node. FormatValue and FormatUserType mirror ParseValue and
 * ParseUserType, so the text written for the five known data types reads back the same. Strings
 * use C-style escapes, and multisz data is NUL-separated texts ending in an extra NUL.
 */
#include "platform/metabase/mbtext.h"

#include <cctype>
#include <cstdio>

namespace qv::mb {
namespace {

// Limit on a path's raw length, checked before NormalizePath collapses slashes.
inline constexpr size_t kMaxPath = 4096;

// Strips trailing '\r' as well, so lines ending in CRLF parse like lines ending in LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Also serves decimal parsing: ParseUnsigned rejects values >= its base, so 'a'–'f' fail in base
// 10.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes the quote, the backslash and the named controls. Other control bytes and DEL become \x
// plus two lowercase hex digits, e.g. byte 0x01 gives "\x01". Bytes from 0x80 up pass through
// unchanged.
void AppendQuoted(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          *out += "\\x";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Reads a quoted text at the start of `s`; advances past it.
bool ReadQuoted(std::string_view* s, std::string* out) {
  // Fails on a missing closing quote, a trailing backslash, an unknown escape or a \x without two
  // hex digits. *s advances only on success, while *out may hold partial text on failure.
  if (s->empty() || s->front() != '"') return false;
  size_t i = 1;
  out->clear();
  while (i < s->size()) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s->size()) return false;
      char e = (*s)[i + 1];
      switch (e) {
        case '"': out->push_back('"'); i += 2; break;
        case '\\': out->push_back('\\'); i += 2; break;
        case 'n': out->push_back('\n'); i += 2; break;
        case 'r': out->push_back('\r'); i += 2; break;
        case 't': out->push_back('\t'); i += 2; break;
        case 'x': {
          // A \x escape needs two more characters, at i+2 and i+3, to lie inside the text.
          if (i + 3 >= s->size()) return false;
          int h = HexDigit((*s)[i + 2]), l = HexDigit((*s)[i + 3]);
          if (h < 0 || l < 0) return false;
          out->push_back(static_cast<char>(h * 16 + l));
          i += 4;
          break;
        }
        default: return false;
      }
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// Accepts decimal, or hex after "0x", with no sign or spaces. A bare "0x" is not a prefix and
// fails on the 'x'.
bool ParseUnsigned(std::string_view s, uint32_t* value) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // At most 10 digits, so "00000000001" (11 characters) fails. The per-digit check rejects values
  // over 32 bits, e.g. "4294967296".
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// The head is "server", "file" or a number, followed by comma-separated flags.
// "file,inherit,secure" sets both attribute bits. An unknown flag fails, and so does an empty one
// left by a trailing comma. A repeated flag is accepted.
bool ParseUserType(std::string_view s, uint32_t* user_type, uint32_t* attributes) {
  *attributes = 0;
  size_t comma = s.find(',');
  std::string_view head = s.substr(0, comma);
  if (head == "server") {
    *user_type = IIS_MD_UT_SERVER;
  } else if (head == "file") {
    *user_type = IIS_MD_UT_FILE;
  } else if (!ParseUnsigned(head, user_type)) {
    return false;
  }
  while (comma != std::string_view::npos) {
    s.remove_prefix(comma + 1);
    comma = s.find(',');
    std::string_view flag = s.substr(0, comma);
    if (flag == "inherit") {
      *attributes |= METADATA_INHERIT;
    } else if (flag == "secure") {
      *attributes |= METADATA_SECURE;
    } else {
      return false;
    }
  }
  return true;
}

// The text before the first colon picks the encoding. A dword is stored as 4 little-endian bytes,
// e.g. 0x01020304 gives 04 03 02 01.
bool ParseValue(std::string_view s, Record* rec) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view type = s.substr(0, colon);
  std::string_view v = s.substr(colon + 1);
  rec->data.clear();
  if (type == "dword") {
    uint32_t n;
    if (!ParseUnsigned(v, &n)) return false;
    rec->data_type = DWORD_METADATA;
    for (int i = 0; i < 4; ++i) rec->data.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return true;
  }
  if (type == "string" || type == "expandsz") {
    rec->data_type = type == "string" ? STRING_METADATA : EXPANDSZ_METADATA;
    // The quoted text must end the value; anything after the closing quote fails.
    return ReadQuoted(&v, &rec->data) && v.empty();
  }
  if (type == "binary") {
    // Needs an even count of hex digits. "binary:" alone gives empty data.
    if (v.size() % 2 != 0) return false;
    rec->data_type = BINARY_METADATA;
    for (size_t i = 0; i < v.size(); i += 2) {
      int h = HexDigit(v[i]), l = HexDigit(v[i + 1]);
      if (h < 0 || l < 0) return false;
      rec->data.push_back(static_cast<char>(h * 16 + l));
    }
    return true;
  }
  // Comma-separated quoted texts. Each must be non-empty and free of NUL, because NUL separates
  // them in the stored form. A trailing comma fails, and an empty value gives an empty list.
  if (type == "multisz") {
    rec->data_type = MULTISZ_METADATA;
    std::vector<std::string> texts;
    while (!v.empty()) {
      std::string t;
      if (!ReadQuoted(&v, &t)) return false;
      if (t.find('\0') != std::string::npos || t.empty()) return false;
      texts.push_back(std::move(t));
      if (v.empty()) break;
      if (v.front() != ',') return false;
      v.remove_prefix(1);
      if (v.empty()) return false;
    }
    rec->data = EncodeMultiSz(texts);
    return true;
  }
  return false;
}

}  // namespace

// Collapses repeated slashes, ensures one leading slash and drops trailing ones, keeping case.
// "//W3SVC//1/" gives "/W3SVC/1", and an empty or all-slash path gives "/". It rejects "." and
// ".." elements, control characters, DEL and brackets, which would break "[path]" headers.
bool NormalizePath(std::string_view path, std::string* out) {
  if (path.size() > kMaxPath) return false;
  std::string r;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) {
      std::string_view el = path.substr(i, j - i);
      if (el == "." || el == "..") return false;
      for (unsigned char c : el) {
        if (c < 0x20 || c == 0x7f || c == '[' || c == ']') return false;
      }
      r.push_back('/');
      r.append(el);
    }
    i = j;
  }
  if (r.empty()) r = "/";
  *out = std::move(r);
  return true;
}

// Normalizing the joined text lets sub carry its own slashes: "/a" and "/b/" give "/a/b". An empty
// sub yields base itself, normalized.
bool JoinPath(const std::string& base, std::string_view sub, std::string* out) {
  std::string joined = base;
  joined.push_back('/');
  joined.append(sub);
  return NormalizePath(joined, out);
}

// Lowercases each byte with std::tolower. Node keys use this form, so key lookup ignores case
// while Node::path keeps a spelling.
std::string LowerPath(std::string_view path) {
  std::string r(path);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Expects a normalized path: "/a/b" gives "/a" and "/a" gives "/". It returns false only for the
// root.
bool ParentPath(const std::string& path, std::string* parent) {
  if (path == "/") return false;
  size_t slash = path.rfind('/');
  *parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  return true;
}

// The size cap is checked before the per-type rule. A dword must be exactly 4 bytes, strings may
// not hold NUL, multisz data must decode, and any unknown type is invalid.
bool ValidRecord(const Record& record) {
  if (record.data.size() > kMaxDataSize) return false;
  switch (record.data_type) {
    case DWORD_METADATA:
      return record.data.size() == 4;
    case STRING_METADATA:
    case EXPANDSZ_METADATA:
      return record.data.find('\0') == std::string::npos;
    case BINARY_METADATA:
      return true;
    case MULTISZ_METADATA: {
      std::vector<std::string> texts;
      return DecodeMultiSz(record.data, &texts);
    }
    default:
      return false;
  }
}

// Writes each text followed by NUL, then one more NUL. {"a","bc"} gives "a\0bc\0\0", and an empty
// list gives a single NUL.
std::string EncodeMultiSz(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    out += t;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// Succeeds only when the first empty text is the closing NUL. "a\0\0" decodes to {"a"}, while
// "a\0\0b\0" (an empty text in the middle) and "a\0" (no closing NUL) both fail.
bool DecodeMultiSz(const std::string& data, std::vector<std::string>* texts) {
  texts->clear();
  if (data.empty() || data.back() != '\0') return false;
  size_t i = 0;
  while (i < data.size()) {
    size_t end = data.find('\0', i);
    if (end == i) return end == data.size() - 1;  // the closing NUL
    texts->push_back(data.substr(i, end - i));
    i = end + 1;
  }
  return false;
}

// Numbers are written in decimal. Attribute bits other than inherit and secure are not written.
std::string FormatUserType(uint32_t user_type, uint32_t attributes) {
  std::string r;
  if (user_type == IIS_MD_UT_SERVER) {
    r = "server";
  } else if (user_type == IIS_MD_UT_FILE) {
    r = "file";
  } else {
    r = std::to_string(user_type);
  }
  if (attributes & METADATA_INHERIT) r += ",inherit";
  if (attributes & METADATA_SECURE) r += ",secure";
  return r;
}

// A dword is read little-endian from up to 4 bytes and printed in decimal. Binary data is written
// as lowercase hex. Unknown types give "unknown:", which ParseValue does not accept.
std::string FormatValue(const Record& record) {
  static const char kHex[] = "0123456789abcdef";
  std::string r;
  switch (record.data_type) {
    case DWORD_METADATA: {
      uint32_t n = 0;
      for (int i = 0; i < 4 && i < static_cast<int>(record.data.size()); ++i) {
        n |= static_cast<uint32_t>(static_cast<unsigned char>(record.data[i])) << (8 * i);
      }
      r = "dword:" + std::to_string(n);
      break;
    }
    case STRING_METADATA:
    case EXPANDSZ_METADATA:
      r = record.data_type == STRING_METADATA ? "string:" : "expandsz:";
      AppendQuoted(&r, record.data);
      break;
    case BINARY_METADATA:
      r = "binary:";
      for (unsigned char c : record.data) {
        r.push_back(kHex[c >> 4]);
        r.push_back(kHex[c & 15]);
      }
      break;
    case MULTISZ_METADATA: {
      r = "multisz:";
      std::vector<std::string> texts;
      DecodeMultiSz(record.data, &texts);
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i) r.push_back(',');
        AppendQuoted(&r, texts[i]);
      }
      break;
    }
    default:
      r = "unknown:";
  }
  return r;
}

// Parses into *tree without clearing it. A header that repeats a key in any case reuses the node
// and keeps its first spelling. A later value with the same id replaces the earlier one. On error,
// *error holds "line N: why" and the tree keeps what was parsed so far.
bool ParseText(std::string_view text, Tree* tree, std::string* error) {
  if (text.size() > kMaxTextSize) {
    *error = "text too large";
    return false;
  }
  Node* current = nullptr;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    auto fail = [&](const char* why) {
      *error = "line " + std::to_string(line_no) + ": " + why;
      return false;
    };
    // Blank lines and lines starting with ';' after trimming are comments.
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // An empty header "[]" normalizes to "/".
      if (line.back() != ']') return fail("unterminated key header");
      std::string path;
      if (!NormalizePath(line.substr(1, line.size() - 2), &path)) return fail("bad key path");
      Node& node = tree->nodes[LowerPath(path)];
      if (node.path.empty()) node.path = path;
      current = &node;
      continue;
    }
    if (!current) return fail("value outside a key");
    // The line splits at the first space, then at the next space after trimming. "0x00000001
    // server,inherit dword:5" gives id 1, the server user type with inherit, and data 05 00 00 00.
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return fail("malformed value line");
    std::string_view rest = Trim(line.substr(sp1 + 1));
    size_t sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos) return fail("malformed value line");
    Record rec;
    if (!ParseUnsigned(line.substr(0, sp1), &rec.id)) return fail("bad identifier");
    if (!ParseUserType(rest.substr(0, sp2), &rec.user_type, &rec.attributes)) return fail("bad user type");
    if (!ParseValue(Trim(rest.substr(sp2 + 1)), &rec)) return fail("bad value");
    current->values[rec.id] = std::move(rec);
  }
  // The root key exists even after parsing empty text.
  Node& root = tree->nodes["/"];
  if (root.path.empty()) root.path = "/";
  // Every key's parents exist.
  std::vector<std::string> missing;
  // Walks up from each key until it reaches a key that exists, e.g. a lone "[/a/b/c]" collects
  // "/a/b" and "/a". Missing keys are added after the walk so the map does not change while it is
  // iterated. A parent collected twice is only created once.
  for (const auto& [lower, node] : tree->nodes) {
    std::string p = node.path, parent;
    while (ParentPath(p, &parent)) {
      if (tree->nodes.count(LowerPath(parent))) break;
      missing.push_back(parent);
      p = parent;
    }
  }
  for (const std::string& p : missing) {
    Node& n = tree->nodes[LowerPath(p)];
    if (n.path.empty()) n.path = p;
  }
  return true;
}

// Keys come out in the order of their lowercased paths. Non-secure text writes every key,
// including empty ones, so keys survive a round trip; secure text writes only keys that hold
// secure values.
std::string FormatTree(const Tree& tree, bool secure) {
  std::string out = secure ? "; metabase secrets: readable by root and the web agent only\n"
                           : "; metabase: edit with mbtool\n";
  for (const auto& [lower, node] : tree.nodes) {
    std::string lines;
    for (const auto& [id, rec] : node.values) {
      if (((rec.attributes & METADATA_SECURE) != 0) != secure) continue;
      char idtext[16];
      // The id is written as "0x" plus 8 hex digits, 11 bytes with the NUL, so it fits in idtext.
      std::snprintf(idtext, sizeof idtext, "0x%08x", id);
      lines += idtext;
      lines += ' ';
      lines += FormatUserType(rec.user_type, rec.attributes);
      lines += ' ';
      lines += FormatValue(rec);
      lines += '\n';
    }
    if (secure && lines.empty()) continue;
    out += "\n[" + node.path + "]\n" + lines;
  }
  return out;
}

}  // namespace qv::mb
