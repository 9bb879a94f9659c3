/*
 * Decides token authentication against a user's token record: the passcode, the follow-up next
 * tokencode, and a new PIN. JudgePasscode tries counters from Candidates, splits or subtracts the
 * PIN by token kind, and updates the record's failure, drift, last-used and grace fields. It then
 * sets Pending, which JudgeNext and JudgeNewPin consume on the following call. Every function
 * mutates the passed UserRecord, which the caller is left to store.
 */
#include "authclient/judge.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "authclient/otp.h"
#include "authclient/pinhash.h"
#include "authclient/textcodec.h"
#include "kelclient.h"

namespace kel {
namespace {

bool SameText(std::string_view a, std::string_view b) {
  // Texts of different lengths return false at once. Equal-length texts are compared in constant
  // time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool WellFormedPasscode(std::string_view passcode) {
  // A passcode must be 1 to KEL_MAX_CODE_LEN ASCII letters or digits.
  if (passcode.empty() || passcode.size() > KEL_MAX_CODE_LEN) return false;
  for (char c : passcode)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

namespace {

// Counters to try: the direct window around the tracked drift first, then the
// far window around the uncorrected clock.
std::vector<std::pair<int64_t, bool>> Candidates(const UserRecord& u, const StoreSettings& s, int64_t now) {
  // Example: cur 100, drift 3, window 1, far_window 2. The direct window gives 103, 104, 102. The
  // far window then adds 100, 101, 99 and 98; 102 is skipped as already present. JudgePasscode
  // takes the first match, so drift-corrected counters win.
  std::vector<std::pair<int64_t, bool>> out;
  int64_t cur = CounterAt(now, u.step);
  int64_t centre = cur + u.drift;
  for (int64_t d = 0; d <= s.window; ++d) {
    out.push_back({centre + d, true});
    if (d) out.push_back({centre - d, true});
  }
  for (int64_t d = 0; d <= s.far_window; ++d) {
    for (int64_t c : {cur + d, cur - d}) {
      if (c < 0 || std::any_of(out.begin(), out.end(), [&](auto& p) { return p.first == c; })) continue;
      out.push_back({c, false});
    }
  }
  // The direct window can go below zero near the start. Those counters are removed here.
  std::erase_if(out, [](auto& p) { return p.first < 0; });
  return out;
}

// Verifies a PIN against the record; an unset PIN matches only "".
class PinChecker {
 public:
  explicit PinChecker(const UserRecord& u) : u_(u) {}
  ~PinChecker() {
    for (auto& p : tried_) Wipe(p.first);
  }
  // Results are cached per PIN text, so a PIN-pad PIN repeated across candidates is hashed only
  // once. The cached copies are wiped in the destructor.
  bool Matches(const std::string& pin) {
    if (u_.pin_hash.empty()) return pin.empty();
    for (auto& p : tried_)
      if (p.first == pin) return p.second;
    bool ok = VerifyPin(u_.pin_hash, pin);
    tried_.push_back({pin, ok});
    return ok;
  }

 private:
  const UserRecord& u_;
  std::vector<std::pair<std::string, bool>> tried_;
};

// PIN-pad: the PIN candidates that a difference string allows (leading zeros
// stand for the tokencode digits left of a shorter PIN).
bool PinPadMatch(const UserRecord& u, PinChecker& checker, const std::string& diff, std::string* pin) {
  if (u.pin_hash.empty()) {
    // Without a PIN, every digit of the difference must be zero.
    if (diff.find_first_not_of('0') != std::string::npos) return false;
    pin->clear();
    return true;
  }
  PinRules r = EffectiveRules(u);
  // Tries the longest allowed PIN first. With diff "001234" and lengths 4 to 6, it tries "001234",
  // then "01234", then "1234". With "051234", the length-4 step breaks: the first non-zero digit
  // is at 1, inside the 2 leading digits. An all-zero diff gives npos, which never breaks.
  for (int len = std::min<int>(r.max_len, static_cast<int>(diff.size())); len >= r.min_len; --len) {
    size_t lead = diff.size() - static_cast<size_t>(len);
    if (diff.find_first_not_of('0') < lead) break;  // a non-zero digit left of the PIN
    std::string candidate = diff.substr(lead);
    if (checker.Matches(candidate)) {
      *pin = candidate;
      return true;
    }
    Wipe(candidate);
  }
  return false;
}

int Failure(UserRecord& u, const StoreSettings& s) {
  // The count is not reset here. With next_after 3 and disable_after 5, the third failure requires
  // a next tokencode and the fifth disables the token.
  ++u.fails;
  if (u.fails >= s.next_after) u.next_code = true;
  if (u.fails >= s.disable_after) u.disabled = true;
  return ACM_ACCESS_DENIED;
}

}  // namespace

PinRules EffectiveRules(const UserRecord& u) {
  PinRules r = u.rules;
  // A PIN-pad PIN is digits only and no longer than the tokencode. Rules of 4 to 8 on a 6-digit
  // token become 4 to 6, and min_len is lowered if it would exceed the new maximum.
  if (u.kind == TokenKind::kPinPad) {
    r.alphanumeric = false;
    r.max_len = std::min<int>(r.max_len, static_cast<int>(u.digits));
    r.min_len = std::min(r.min_len, r.max_len);
  }
  return r;
}

bool PinFitsRules(const PinRules& r, std::string_view pin) {
  if (static_cast<int>(pin.size()) < r.min_len || static_cast<int>(pin.size()) > r.max_len) return false;
  for (char c : pin) {
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !(r.alphanumeric && letter)) return false;
  }
  return true;
}

std::string GenerateSystemPin(const PinRules& r) {
  // Mode 2 gives no system PIN.
  if (r.mode == 2) return "";
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const unsigned alphabet = r.alphanumeric ? 36 : 10;
  // The length is 8, clamped to the rules: rules of 4 to 6 give 6, and rules of 10 to 12 give 10.
  int len = std::clamp(8, r.min_len, r.max_len);
  std::string pin;
  while (static_cast<int>(pin.size()) < len) {
    unsigned char b;
    if (!RandomBytes(&b, 1)) {
      Wipe(pin);
      return "";
    }
    // Rejection sampling keeps the characters uniform. With 36 characters the limit is 252, so
    // bytes 252 to 255 are drawn again; with 10 characters the limit is 250. A failure of the
    // random source returns "".
    unsigned limit = 256 - 256 % alphabet;  // no modulo bias
    if (b < limit) pin.push_back(kChars[b % alphabet]);
  }
  return pin;
}

int JudgePasscode(UserRecord& u, const StoreSettings& s, std::string_view passcode, int64_t now, Pending* pending) {
  // The pending step is cleared first, so every failure path leaves no counter and no PIN behind.
  pending->kind = Pending::kNone;
  pending->counter = -1;
  Wipe(pending->pin);
  if (!WellFormedPasscode(passcode)) return ACM_SYNTAX_ERR_3;
  if (u.disabled || u.seed.empty()) return ACM_ACCESS_DENIED;

  const int64_t cur = CounterAt(now, u.step);
  std::string_view code = passcode;
  std::string pin_part;
  // A standard passcode is the PIN followed by the tokencode. With 6 digits, "1234987654" splits
  // into code "987654" and PIN "1234". A PIN-pad passcode must be exactly the token's digits.
  if (u.kind == TokenKind::kStandard) {
    if (passcode.size() < u.digits) return Failure(u, s);
    code = passcode.substr(passcode.size() - u.digits);
    pin_part = std::string(passcode.substr(0, passcode.size() - u.digits));
  } else if (passcode.size() != u.digits || !AllDigits(passcode)) {
    return Failure(u, s);
  }

  PinChecker checker(u);
  int64_t matched = -1;
  bool near = false;
  std::string proven_pin;
  for (const auto& [counter, direct] : Candidates(u, s, now)) {
    std::string expected = TokenCode(u.seed, static_cast<uint64_t>(counter), u.digits);
    // A code that cannot be computed returns an error without counting a failure.
    if (expected.empty()) return ACM_INVALID_SERVER;
    bool ok;
    if (u.kind == TokenKind::kStandard) {
      ok = SameText(expected, code);
    } else {
      std::string diff = SubtractPinPad(passcode, expected);
      ok = PinPadMatch(u, checker, diff, &proven_pin);
      Wipe(diff);
    }
    Wipe(expected);
    if (!ok) continue;
    // Counters up to `last` are replays. The one exception is the counter stored when a new PIN
    // was accepted, which can be used once while it is within window+far_window steps of now.
    bool replay = counter <= u.last;
    bool grace = replay && counter == u.grace && cur - counter <= s.far_window + s.window;
    if (replay && !grace) continue;  // a used tokencode; a later one may still match
    matched = counter;
    near = direct;
    if (grace) u.grace = -1;
    break;
  }
  if (matched < 0) {
    Wipe(pin_part);
    return Failure(u, s);
  }
  if (u.kind == TokenKind::kStandard) {
    // The PIN is checked only after a tokencode matched, so a wrong PIN counts as one failure just
    // like a wrong code.
    bool pin_ok = checker.Matches(pin_part);
    Wipe(pin_part);
    if (!pin_ok) return Failure(u, s);
  }

  u.last = std::max(u.last, matched);
  // Grace is cleared once any other counter has been accepted.
  if (matched != u.grace) u.grace = -1;
  pending->counter = matched;
  // A new PIN is required only after a match in the direct window. A far match first goes through
  // a next tokencode.
  if (u.new_pin && near) {
    pending->kind = Pending::kNewPin;
    u.fails = 0;
    u.drift = matched - cur;
    Wipe(proven_pin);
    return ACM_NEW_PIN_REQUIRED;
  }
  // The drift and failure count are left unchanged until the next tokencode confirms the match.
  // For PIN-pad tokens, the PIN just proven is kept in `pending` for JudgeNext.
  if (!near || u.next_code) {
    pending->kind = Pending::kNextCode;
    pending->pin = std::move(proven_pin);
    return ACM_NEXT_CODE_REQUIRED;
  }
  u.fails = 0;
  u.drift = matched - cur;
  Wipe(proven_pin);
  return ACM_OK;
}

int JudgeNext(UserRecord& u, const StoreSettings& s, Pending* pending, std::string_view code, int64_t now) {
  if (u.disabled) return ACM_ACCESS_DENIED;
  // Only the tokencode directly after the matched one is accepted, and only if it has not been
  // used already.
  const int64_t want = pending->counter + 1;
  bool ok = false;
  if (want > u.last && WellFormedPasscode(code)) {
    std::string expected = TokenCode(u.seed, static_cast<uint64_t>(want), u.digits);
    if (expected.empty()) return ACM_INVALID_SERVER;
    ok = SameText(expected, code);
    // A PIN-pad user may send either the bare tokencode or the tokencode combined with the PIN
    // proven in the previous step.
    if (!ok && u.kind == TokenKind::kPinPad) {
      std::string combined = CombinePinPad(expected, pending->pin);
      ok = SameText(combined, code);
      Wipe(combined);
    }
    Wipe(expected);
  }
  // A rejected code counts as a failure and ends the next-code mode.
  if (!ok) {
    Failure(u, s);
    pending->kind = Pending::kNone;
    Wipe(pending->pin);
    return ACM_NEXT_CODE_REJECTED;
  }
  u.last = want;
  u.fails = 0;
  u.next_code = false;
  // The drift is recomputed from the confirmed counter. For example, want 105 at current counter
  // 100 gives a drift of 5.
  u.drift = want - CounterAt(now, u.step);
  Wipe(pending->pin);
  // A new PIN is still required, so the mode moves on to new-PIN with the counter just confirmed.
  if (u.new_pin) {
    pending->kind = Pending::kNewPin;
    pending->counter = want;
    return ACM_NEW_PIN_REQUIRED;
  }
  pending->kind = Pending::kNone;
  return ACM_OK;
}

int JudgeNewPin(UserRecord& u, const Pending& pending, std::string_view pin, std::string_view system_pin) {
  if (pin.empty()) return ACM_NEW_PIN_REJECTED;
  if (u.disabled) return ACM_NEW_PIN_REJECTED;
  PinRules r = EffectiveRules(u);
  if (!PinFitsRules(r, pin)) return ACM_NEW_PIN_REJECTED;
  // In mode 0, the user must enter exactly the system PIN that was offered.
  if (r.mode == 0 && !SameText(pin, system_pin)) return ACM_NEW_PIN_REJECTED;
  std::string hash = HashPin(pin);
  if (hash.empty()) return ACM_NEW_PIN_REJECTED;
  u.pin_hash = std::move(hash);
  u.new_pin = false;
  // Stores the counter that proved this user, so the same tokencode can be used once more under
  // the new PIN (see the grace check in JudgePasscode).
  u.grace = pending.counter;
  return ACM_NEW_PIN_ACCEPTED;
}

}  // namespace kel
