/*
 * Parses and writes the token store's line-based text form and looks users up in it. ParseStore
 * walks the text line by line, checks the header, splits each record into key=value words and
 * hands each word to ParseUserField or ParseSettingsField. Those call small converters (ToInt,
 * SetInt, SetBool) that refuse anything outside a fixed range. The caller's Store is replaced only
 * after every line parses. SerializeStore writes every field in a fixed order that ParseStore
 * reads back. FindUser searches the users by exact name, then without case, then by the part after
 * a domain backslash.
 */
#include "authclient/record.h"

#include <charconv>
#include <strings.h>

#include "authclient/pinhash.h"
#include "authclient/textcodec.h"

namespace kel {
namespace {

constexpr std::string_view kMagic = "tavrik-token-store 1";

// Accepts only a whole decimal number in [lo, hi]. An empty value, trailing text such as "12x" or
// a leading '+' fails, and so does int64_t overflow in from_chars. Anything over 20 characters is
// refused before conversion.
bool ToInt(std::string_view v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.empty() || v.size() > 20) return false;
  int64_t x = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), x);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || x < lo || x > hi) return false;
  *out = x;
  return true;
}

// Checks the range in int64_t and then narrows to the field's type, so the bounds given must fit T
// (unsigned for step and digits).
template <typename T>
bool SetInt(std::string_view v, int64_t lo, int64_t hi, T* field) {
  int64_t x;
  if (!ToInt(v, lo, hi, &x)) return false;
  *field = static_cast<T>(x);
  return true;
}

bool SetBool(std::string_view v, bool* field) {
  if (v == "0") *field = false;
  else if (v == "1") *field = true;
  else return false;
  return true;
}

// Splits on runs of spaces and drops empty words, so "a  b " gives two parts; tabs are not
// separators.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) parts.push_back(line.substr(i, j - i));
    i = j;
  }
  return parts;
}

// 2^40 (1099511627776), the bound on stored counters, drift and grace.
constexpr int64_t kCounterMax = int64_t(1) << 40;

// False for any unknown key or bad value, and that fails the whole store. A key given twice on one
// line keeps its last value.
bool ParseUserField(std::string_view key, std::string_view v, UserRecord& u) {
  if (key == "name") return PercentDecode(v, &u.name) && ValidUserName(u.name);
  if (key == "kind") {
    if (v == "standard") u.kind = TokenKind::kStandard;
    else if (v == "pinpad") u.kind = TokenKind::kPinPad;
    else return false;
    return true;
  }
  // "-" means no seed. Otherwise the hex must decode (the tests show an odd length like "abc"
  // failing) to at most kMaxSeedBytes bytes.
  if (key == "seed") return (v == "-" ? (u.seed.clear(), true) : HexDecode(v, &u.seed)) && u.seed.size() <= kMaxSeedBytes;
  // The range check alone would let 45 through; the equality test leaves only 30 or 60. Digits
  // work the same way with 6 or 8.
  if (key == "step") return SetInt(v, 30, 60, &u.step) && (u.step == 30 || u.step == 60);
  if (key == "digits") return SetInt(v, 6, 8, &u.digits) && (u.digits == 6 || u.digits == 8);
  if (key == "pin") {
    if (v == "-") {
      u.pin_hash.clear();
      return true;
    }
    u.pin_hash = std::string(v);
    return IsPinHash(v);
  }
  // Only the 1..kMaxPinLen range is checked here. Order and the PIN-pad limits are checked by
  // ValidRules once the whole line is read, so fields may come in any order.
  if (key == "minpin") return SetInt(v, 1, kMaxPinLen, &u.rules.min_len);
  if (key == "maxpin") return SetInt(v, 1, kMaxPinLen, &u.rules.max_len);
  if (key == "mode") return SetInt(v, 0, 2, &u.rules.mode);
  if (key == "alnum") return SetBool(v, &u.rules.alphanumeric);
  if (key == "shell") return PercentDecode(v, &u.shell) && u.shell.size() <= kMaxShellLen;
  if (key == "newpin") return SetBool(v, &u.new_pin);
  if (key == "nextcode") return SetBool(v, &u.next_code);
  if (key == "disabled") return SetBool(v, &u.disabled);
  if (key == "fails") return SetInt(v, 0, 1000000, &u.fails);
  if (key == "last") return SetInt(v, -1, kCounterMax, &u.last);
  if (key == "drift") return SetInt(v, -kCounterMax, kCounterMax, &u.drift);
  if (key == "grace") return SetInt(v, -1, kCounterMax, &u.grace);
  return false;
}

bool ParseSettingsField(std::string_view key, std::string_view v, StoreSettings& s) {
  if (key == "nextafter") return SetInt(v, 1, 1000, &s.next_after);
  if (key == "disableafter") return SetInt(v, 1, 1000, &s.disable_after);
  if (key == "window") return SetInt(v, 0, 10, &s.window);
  if (key == "farwindow") return SetInt(v, 0, 100, &s.far_window);
  return false;
}

}  // namespace

// Control bytes below 0x20 and DEL are refused; bytes 0x80 and up pass.
bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLen) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Example: a PIN-pad token with digits=6 and maxpin=8 fails, since its PIN may not be longer than
// the 6-digit tokencode.
bool ValidRules(const PinRules& r, TokenKind kind, unsigned digits) {
  if (r.min_len < 1 || r.max_len > kMaxPinLen || r.min_len > r.max_len) return false;
  if (r.mode < 0 || r.mode > 2) return false;
  if (kind == TokenKind::kPinPad && (r.alphanumeric || r.max_len > static_cast<int>(digits))) return false;
  return true;
}

// *out is untouched unless the whole text parses. *error, when given, gets a 1-based line number
// counted over all lines, blanks and comments included.
bool ParseStore(std::string_view text, Store* out, std::string* error) {
  Store store;
  bool magic = false, settings = false;
  size_t line_no = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    ++line_no;
    // Blank lines and '#' comments are skipped anywhere, even before the header.
    if (line.empty() || line[0] == '#') continue;
    // The first other line must equal kMagic exactly, so a record placed before the header fails.
    if (!magic) {
      if (line != kMagic) return fail("not a token store");
      magic = true;
      continue;
    }
    auto parts = Split(line);
    if (parts.empty()) continue;
    bool is_user = parts[0] == "user";
    if (!is_user && parts[0] != "settings") return fail("unknown record");
    // At most one settings record, anywhere after the header; values it omits keep the
    // StoreSettings defaults.
    if (!is_user && settings) return fail("second settings record");
    // Filled only for user lines; a settings line writes straight into store.settings.
    UserRecord u;
    bool have_name = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      size_t eq = parts[i].find('=');
      if (eq == std::string_view::npos) return fail("field without value");
      std::string_view key = parts[i].substr(0, eq), value = parts[i].substr(eq + 1);
      bool ok = is_user ? ParseUserField(key, value, u) : ParseSettingsField(key, value, store.settings);
      if (!ok) return fail("bad field " + std::string(key));
      if (key == "name") have_name = true;
    }
    if (is_user) {
      if (!have_name) return fail("user without name");
      if (!ValidRules(u.rules, u.kind, u.digits)) return fail("bad PIN rules");
      // Duplicates are found by exact name only, so "alice" and "Alice" may both exist; FindUser's
      // first pass then prefers the exact match.
      for (const auto& other : store.users)
        if (other.name == u.name) return fail("duplicate user");
      store.users.push_back(std::move(u));
    } else {
      settings = true;
    }
  }
  // Catches an empty text, or one holding only blanks and comments.
  if (!magic) return fail("not a token store");
  *out = std::move(store);
  return true;
}

// Always writes the settings line and every user field. Names and shells are percent-encoded so
// that a space cannot split a record; the tests round-trip a name holding a space, '=', '%' and a
// backslash.
std::string SerializeStore(const Store& store) {
  const StoreSettings& s = store.settings;
  std::string out = std::string(kMagic) + "\n";
  out += "settings nextafter=" + std::to_string(s.next_after) + " disableafter=" + std::to_string(s.disable_after) +
         " window=" + std::to_string(s.window) + " farwindow=" + std::to_string(s.far_window) + "\n";
  for (const auto& u : store.users) {
    out += "user name=" + PercentEncode(u.name);
    out += std::string(" kind=") + (u.kind == TokenKind::kPinPad ? "pinpad" : "standard");
    out += " seed=" + (u.seed.empty() ? std::string("-") : HexEncode(u.seed));
    out += " step=" + std::to_string(u.step) + " digits=" + std::to_string(u.digits);
    out += " pin=" + (u.pin_hash.empty() ? std::string("-") : u.pin_hash);
    out += " minpin=" + std::to_string(u.rules.min_len) + " maxpin=" + std::to_string(u.rules.max_len);
    out += " mode=" + std::to_string(u.rules.mode) + " alnum=" + (u.rules.alphanumeric ? "1" : "0");
    out += " shell=" + PercentEncode(u.shell);
    out += std::string(" newpin=") + (u.new_pin ? "1" : "0") + " nextcode=" + (u.next_code ? "1" : "0") +
           " disabled=" + (u.disabled ? "1" : "0");
    out += " fails=" + std::to_string(u.fails) + " last=" + std::to_string(u.last) +
           " drift=" + std::to_string(u.drift) + " grace=" + std::to_string(u.grace) + "\n";
  }
  return out;
}

// Returns a pointer into store.users that stays valid until that vector changes. Example: for
// "CORP\Alice" the first two passes miss, the retry uses "Alice" (which holds no backslash, so it
// recurses only once), and the case-blind pass finds "alice". A trailing backslash, as in "CORP\",
// gives nullptr.
UserRecord* FindUser(Store& store, std::string_view name) {
  for (auto& u : store.users)
    if (u.name == name) return &u;
  for (auto& u : store.users)
    if (u.name.size() == name.size() && strncasecmp(u.name.data(), name.data(), name.size()) == 0) return &u;
  size_t bs = name.rfind('\\');
  if (bs != std::string_view::npos && bs + 1 < name.size()) return FindUser(store, name.substr(bs + 1));
  return nullptr;
}

}  // namespace kel
