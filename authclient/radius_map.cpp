/*
 * Turns a verified RADIUS reply into the handle's next status. MapReply decides by the reply code
 * and the step that sent the request. For an Access-Challenge it joins every Reply-Message into
 * one text, which the server's compiled patterns sort into system PIN, new PIN, next tokencode or
 * plain prompt. RulesFrom refines the server's configured PIN rules from that text, and Search
 * guards each regex call. ServerOrder is separate: it sorts server indexes so that servers still
 * marked dead come last. No state is kept between calls.
 */
#include "authclient/radius_map.h"

#include <algorithm>

#include "authclient/textcodec.h"
#include "kelclient.h"

namespace kel::radius {
namespace {

// False when the pattern is null or the engine throws, so a missing or too costly pattern reads as
// no match instead of ending the mapping.
bool Search(const std::shared_ptr<const std::regex>& re, const std::string& text, std::smatch* m) {
  if (!re) return false;
  try {
    return std::regex_search(text, *m, *re);
  } catch (...) {  // complexity limits of the regex engine
    return false;
  }
}

// Accepts one or two decimal digits (0..99); empty, longer or non-digit text gives -1, which
// RulesFrom's range check then refuses. "12" gives 12, "123" gives -1.
int SmallNumber(const std::string& text) {
  if (text.empty() || text.size() > 2) return -1;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Text of an attribute up to its first NUL, at most `max` bytes.
std::string Text(const std::string& value, size_t max) {
  // Without a NUL, find returns npos and the whole value is kept; "/bin/sh\0junk" becomes
  // "/bin/sh".
  std::string s = value.substr(0, value.find('\0'));
  if (s.size() > max) s.resize(max);
  return s;
}

// Starts from the configured rules and changes the lengths only when the pin-length pattern
// captures two small numbers forming a range within 1..kMaxPinLen; captures "5" and "7" give 5..7,
// while "9" and "4" leave the configured lengths.
PinRules RulesFrom(const std::string& message, const Server& server) {
  PinRules rules = server.rules;
  std::smatch m;
  if (Search(server.compiled.pin_length, message, &m) && m.size() >= 3) {
    int lo = SmallNumber(m[1].str()), hi = SmallNumber(m[2].str());
    if (lo >= 1 && hi >= lo && hi <= kMaxPinLen) {
      rules.min_len = lo;
      rules.max_len = hi;
    }
    // An optional third group sets alphanumeric by its first letter: 'c' or 'C' yes, anything
    // else, empty included, no.
    if (m.size() >= 4 && m[3].matched) {
      std::string kind = m[3].str();
      rules.alphanumeric = !kind.empty() && (kind[0] == 'c' || kind[0] == 'C');
    }
  }
  return rules;
}

}  // namespace

// Copies made by the defaulted copy operations are wiped by their own destructors.
Outcome::~Outcome() {
  Wipe(system_pin);
  Wipe(state);
}

Outcome MapReply(const Reply& reply, Step step, const Server& server, unsigned shell_attribute) {
  Outcome out;
  // Taken only when exactly four bytes long, read big-endian: bytes 5f 00 00 01 give 0x5f000001.
  // Any other length leaves server_time at -1.
  if (const std::string* t = FindAttribute(reply.attributes, kEventTimestamp); t && t->size() == 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(t->data());
    out.server_time = (int64_t(b[0]) << 24) | (int64_t(b[1]) << 16) | (int64_t(b[2]) << 8) | int64_t(b[3]);
  }
  if (reply.code == kAccessAccept) {
    out.status = step == Step::kPin ? ACM_NEW_PIN_ACCEPTED : ACM_OK;
    // The shell is read only for a passcode or next-code accept and only with a nonzero attribute
    // type, cut to KEL_SHELL_SIZE - 1 bytes to leave room for the terminator.
    if (step != Step::kPin && shell_attribute)
      if (const std::string* s = FindAttribute(reply.attributes, static_cast<uint8_t>(shell_attribute)))
        out.shell = Text(*s, KEL_SHELL_SIZE - 1);
    return out;
  }
  // Reject, the only other code VerifyReply lets through, maps to the rejection status of the
  // step.
  if (reply.code != kAccessChallenge) {
    out.status = step == Step::kCheck  ? ACM_ACCESS_DENIED
                 : step == Step::kNext ? ACM_NEXT_CODE_REJECTED
                                       : ACM_NEW_PIN_REJECTED;
    return out;
  }

  std::string message;
  // Several Reply-Messages are joined with newlines, each cut at its first NUL and at 253 bytes,
  // so one pattern sees them all.
  for (const Attribute& a : reply.attributes)
    if (a.type == kReplyMessage) {
      if (!message.empty()) message += '\n';
      message += Text(a.value, kMaxAttributeValue);
    }
  // Only the first State is kept; the answer to the challenge must carry it back.
  if (const std::string* s = FindAttribute(reply.attributes, kState)) out.state = *s;

  std::smatch m;
  std::string system_pin;
  // A system PIN counts only when group 1 matched and is at most kMaxPinLen long; a longer capture
  // is dropped, though the text may still match the new-PIN pattern.
  if (Search(server.compiled.system_pin, message, &m) && m.size() >= 2 && m[1].matched &&
      m[1].length() <= kMaxPinLen)
    system_pin = m[1].str();
  const bool new_pin = !system_pin.empty() || Search(server.compiled.new_pin, message, &m);
  // After a PIN, new-PIN wording means the server wants it again; any other challenge means it was
  // taken, so the State is wiped and not reused.
  if (step == Step::kPin) {
    if (new_pin) {
      out.status = ACM_NEW_PIN_REQUIRED;  // asked again (to confirm, or another PIN)
      out.wait = Pending::kNewPin;
    } else {
      out.status = ACM_NEW_PIN_ACCEPTED;  // taken; the server asks for a new log-in
      Wipe(out.state);
    }
    Wipe(system_pin);
    return out;
  }
  if (new_pin) {
    out.status = ACM_NEW_PIN_REQUIRED;
    out.wait = Pending::kNewPin;
    out.rules = RulesFrom(message, server);
    if (!system_pin.empty() && !(std::all_of(system_pin.begin(), system_pin.end(),
                                             [](char c) { return c >= '0' && c <= '9'; }) ||
                                 out.rules.alphanumeric))
      out.rules.alphanumeric = true;  // the server's own PIN fits its rules
    if (!system_pin.empty()) {
      // Lengths widen to include the proposed PIN: rules 4..6 with an 8-digit PIN become 4..8.
      out.rules.min_len = std::min<int>(out.rules.min_len, static_cast<int>(system_pin.size()));
      out.rules.max_len = std::max<int>(out.rules.max_len, static_cast<int>(system_pin.size()));
      // A proposal lowers mode 2 to 1. With no proposal only mode 0 changes, to 2; other modes
      // stay.
      if (out.rules.mode == 2) out.rules.mode = 1;
    } else if (out.rules.mode == 0) {
      out.rules.mode = 2;  // nothing proposed: the user chooses
    }
    out.system_pin = std::move(system_pin);
    return out;
  }
  // A next tokencode, or a plain further prompt answered the same way.
  out.status = ACM_NEXT_CODE_REQUIRED;
  out.wait = Pending::kNextCode;
  // Status and wait are the same either way; plain_prompt only records that the next-code pattern
  // did not match.
  out.plain_prompt = !Search(server.compiled.next_code, message, &m);
  return out;
}

// Stable partition: live servers in configured order, then dead ones in configured order. A server
// is dead only while its time is strictly after now, and names absent from the map count as live.
// With a dead until 200 at now 100, the order is 1, 2, 0.
std::vector<size_t> ServerOrder(const Config& config, const std::map<std::string, int64_t>& dead_until, int64_t now) {
  std::vector<size_t> live, dead;
  for (size_t i = 0; i < config.servers.size(); ++i) {
    auto it = dead_until.find(config.servers[i].Name());
    (it != dead_until.end() && it->second > now ? dead : live).push_back(i);
  }
  live.insert(live.end(), dead.begin(), dead.end());
  return live;
}

}  // namespace kel::radius
