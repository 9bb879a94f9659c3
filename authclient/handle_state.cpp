/*
 * Serialises a HandleState to a fixed little-endian byte layout and back, so that another process
 * can resume a handle. EncodeHandleState writes the fields in a set order with PutInt and PutText.
 * Decode reads them in exactly the same order through Reader and then checks their ranges. Any
 * change to one side must be mirrored in the other. The wiping steps make sure that PINs are left
 * only in the caller's output.
 */
#include "authclient/handle_state.h"

#include "authclient/textcodec.h"
#include "kelclient.h"

namespace kel {
namespace {

// These are three tag letters followed by the layout version byte. The tag and version are
// compared as one 4-byte prefix.
constexpr char kMagic[] = {'K', 'H', 'S', 1};
// Keeps the RADIUS texts short enough for their one-byte length prefix.
constexpr size_t kMaxRadiusText = 253;
// This is 24 hours in milliseconds (86,400,000), the largest remaining RADIUS time that is
// carried.
constexpr int64_t kMaxRadiusLeftMs = 24LL * 3600 * 1000;

void PutInt(std::string* out, uint64_t v, int bytes) {
  // Writes the low `bytes` bytes, lowest first: 0x01020304 with 4 bytes becomes 04 03 02 01.
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool PutText(std::string* out, const std::string& s, size_t max) {
  // The length goes into a single byte, so every `max` used with this function must be at most
  // 255.
  if (s.size() > max) return false;
  out->push_back(static_cast<char>(s.size()));
  out->append(s);
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  // Fails without consuming anything when fewer than `bytes` remain. Otherwise, it assembles the
  // value lowest byte first, mirroring PutInt.
  bool Int(int bytes, uint64_t* v) {
    if (in_.size() < static_cast<size_t>(bytes)) return false;
    *v = 0;
    for (int i = 0; i < bytes; ++i)
      *v |= static_cast<uint64_t>(static_cast<uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(bytes);
    return true;
  }
  // Reads a length byte and then that many bytes. The text is refused if the length exceeds `max`
  // or runs past the end of the input.
  bool Text(size_t max, std::string* s) {
    uint64_t n = 0;
    if (!Int(1, &n) || n > max || in_.size() < n) return false;
    s->assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool Done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// A rule set is valid when 0 ≤ min_len ≤ max_len ≤ kMaxPinLen and mode is 0, 1 or 2.
bool ValidRules(const PinRules& r) {
  return r.min_len >= 0 && r.min_len <= r.max_len && r.max_len <= kMaxPinLen && r.mode >= 0 &&
         r.mode <= 2;
}

bool Decode(std::string_view bytes, HandleState* s) {
  // The overall size is checked before the prefix. Done() then requires that nothing follows the
  // last field.
  if (bytes.size() > kHandleStateMax ||
      bytes.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic))
    return false;
  Reader r(bytes.substr(sizeof kMagic));
  uint64_t status, kind, counter, min, max, mode, alnum, authenticated, address, left;
  if (!r.Int(4, &status) || !r.Text(KEL_MAX_USER_LEN, &s->user) ||
      !r.Text(KEL_MAX_USER_LEN, &s->in_user) || !r.Int(1, &kind) || !r.Int(8, &counter) ||
      !r.Text(KEL_MAX_CODE_LEN, &s->pending.pin) || !r.Int(1, &min) || !r.Int(1, &max) ||
      !r.Int(1, &mode) || !r.Int(1, &alnum) || !r.Text(KEL_SYSTEM_PIN_SIZE - 1, &s->system_pin) ||
      !r.Text(KEL_SHELL_SIZE - 1, &s->shell) || !r.Int(1, &authenticated) || !r.Int(4, &address) ||
      !r.Text(kMaxRadiusText, &s->radius_state) || !r.Text(kMaxRadiusText, &s->radius_server) ||
      !r.Int(8, &left) || !r.Done()) {
    return false;
  }
  // This relies on kNextCode being the highest Pending kind. The two flags must be exactly 0 or 1.
  if (kind > Pending::kNextCode || alnum > 1 || authenticated > 1) return false;
  // Going through uint32_t restores negative codes: 0xFFFFFFFF becomes -1.
  s->status = static_cast<int32_t>(static_cast<uint32_t>(status));
  s->pending.kind = static_cast<Pending::Kind>(kind);
  s->pending.counter = static_cast<int64_t>(counter);
  s->rules.min_len = static_cast<int>(min);
  s->rules.max_len = static_cast<int>(max);
  s->rules.mode = static_cast<int>(mode);
  s->rules.alphanumeric = alnum == 1;
  s->authenticated = authenticated == 1;
  s->client_address = static_cast<uint32_t>(address);
  s->radius_left_ms = static_cast<int64_t>(left);
  // A counter of -1 means "no counter", the value JudgePasscode sets before it judges.
  return ValidRules(s->rules) && s->pending.counter >= -1 && s->radius_left_ms >= 0 &&
         s->radius_left_ms <= kMaxRadiusLeftMs;
}

}  // namespace

void HandleState::Wipe() {
  kel::Wipe(pending.pin);
  kel::Wipe(system_pin);
  kel::Wipe(radius_state);
  *this = HandleState{};
}

bool EncodeHandleState(const HandleState& s, std::string* out) {
  std::string b;
  // The buffer is reserved up front so that appending never moves a PIN to a new buffer.
  b.reserve(kHandleStateMax);  // never reallocated: no copy of a PIN is left behind
  b.append(kMagic, sizeof kMagic);
  PutInt(&b, static_cast<uint32_t>(s.status), 4);
  bool ok = PutText(&b, s.user, KEL_MAX_USER_LEN) && PutText(&b, s.in_user, KEL_MAX_USER_LEN);
  PutInt(&b, static_cast<uint64_t>(s.pending.kind), 1);
  PutInt(&b, static_cast<uint64_t>(s.pending.counter), 8);
  // Writing continues after a failure so that the code stays linear. The bytes are published only
  // if every text fitted and the rules were valid.
  ok = ok && PutText(&b, s.pending.pin, KEL_MAX_CODE_LEN) && ValidRules(s.rules);
  PutInt(&b, static_cast<uint64_t>(s.rules.min_len), 1);
  PutInt(&b, static_cast<uint64_t>(s.rules.max_len), 1);
  PutInt(&b, static_cast<uint64_t>(s.rules.mode), 1);
  PutInt(&b, s.rules.alphanumeric ? 1 : 0, 1);
  ok = ok && PutText(&b, s.system_pin, KEL_SYSTEM_PIN_SIZE - 1) &&
       PutText(&b, s.shell, KEL_SHELL_SIZE - 1);
  PutInt(&b, s.authenticated ? 1 : 0, 1);
  PutInt(&b, s.client_address, 4);
  ok = ok && PutText(&b, s.radius_state, kMaxRadiusText) &&
       PutText(&b, s.radius_server, kMaxRadiusText);
  // The remaining time is clamped to the decodable range: -5 becomes 0, and 90,000,000 becomes
  // 86,400,000.
  int64_t left = s.radius_left_ms < 0                  ? 0
                 : s.radius_left_ms > kMaxRadiusLeftMs ? kMaxRadiusLeftMs
                                                       : s.radius_left_ms;
  PutInt(&b, static_cast<uint64_t>(left), 8);
  if (ok) {
    kel::Wipe(*out);
    *out = b;
  }
  kel::Wipe(b);
  return ok;
}

bool DecodeHandleState(std::string_view bytes, HandleState* out) {
  // The output is wiped first, so a failed decode leaves no partly filled fields.
  out->Wipe();
  if (Decode(bytes, out)) return true;
  out->Wipe();
  return false;
}

}  // namespace kel
