/*
 * Checks a keladmin import file line by line and turns it into ImportLine records. ParseImport
 * cuts the text into lines with kel::NextLine and skips blank, '#' and header lines. Check splits
 * each remaining line with Fields and validates the name, seed, digits, step and optional PIN. A
 * repeated name is caught through a map from name to the line that first used it. On any failure,
 * the seeds and PINs already read are wiped and one "line N: why" message is returned.
 */
#include "tools/keladmin/csvimport.h"

#include <charconv>
#include <unordered_map>

#include "authclient/judge.h"
#include "authclient/record.h"
#include "authclient/textcodec.h"

namespace keladmin {
namespace {

// Splits on every comma, with no quoting, so "a,,b" gives three fields with an empty middle one. A
// trailing comma gives an empty last field, which then fails its own check.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = line.find(',');
    out.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

// Accepts only a whole decimal string equal to a or b. "6x" fails because from_chars stops before
// the 'x'.
bool Number(std::string_view v, unsigned a, unsigned b, unsigned* out) {
  unsigned x = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), x);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || (x != a && x != b)) return false;
  *out = x;
  return true;
}

// Returns "" on success. It fills *u field by field, so on failure the caller must still wipe a
// seed or PIN already decoded.
std::string Check(std::string_view line, ImportLine* u) {
  auto f = Fields(line);
  if (f.size() != 4 && f.size() != 5) return "expected name,seed_hex,digits,step[,pin]";
  u->name = std::string(f[0]);
  if (!kel::ValidUserName(u->name)) return "invalid user name \"" + kel::PercentEncode(u->name) + "\"";
  if (!kel::HexDecode(f[1], &u->seed) || u->seed.size() < 10 || u->seed.size() > kel::kMaxSeedBytes)
    return "the seed must be 10 to 64 bytes in hex";
  if (!Number(f[2], 6, 8, &u->digits)) return "digits must be 6 or 8";
  if (!Number(f[3], 30, 60, &u->step)) return "step must be 30 or 60";
  if (f.size() == 5) {
    u->pin = std::string(f[4]);
    if (!kel::PinFitsRules(kel::PinRules{}, u->pin)) return "the PIN does not fit the default PIN rules (4 to 8 digits)";
  }
  return "";
}

}  // namespace

// The line number counts every line, skipped ones included, so messages match the file. Data is
// moved into *out only after every line has passed.
bool ParseImport(std::string_view text, std::vector<ImportLine>* out, std::string* error) {
  std::vector<ImportLine> users;
  std::unordered_map<std::string, size_t> seen;
  size_t line_no = 0;
  auto fail = [&](const std::string& why) {
    for (auto& u : users) {
      kel::Wipe(u.seed);
      kel::Wipe(u.pin);
    }
    if (error) *error = "line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    std::string_view line = kel::NextLine(text);
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    // A header is recognised on the first line only; "name,..." further down is checked as a user.
    if (line_no == 1 && line.substr(0, 5) == "name,") continue;
    ImportLine u;
    u.line = line_no;
    std::string why = Check(line, &u);
    if (!why.empty()) {
      kel::Wipe(u.seed);
      kel::Wipe(u.pin);
      return fail(why);
    }
    // The map keeps the first line of each name, which the duplicate message quotes.
    auto [it, fresh] = seen.emplace(u.name, line_no);
    if (!fresh) return fail("user \"" + u.name + "\" is on line " + std::to_string(it->second) + " already");
    users.push_back(std::move(u));
  }
  *out = std::move(users);
  return true;
}

}  // namespace keladmin
