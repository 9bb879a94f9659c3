/*
 * Serializes a waiting sign-in into a fixed little-endian layout and reads it back. PutInt and
 * TakeInt move integers byte by byte, least significant first. TakeText reads a length prefix and
 * then that many bytes, refusing a length above its cap or beyond the input. Handle state is
 * cleansed with OPENSSL_cleanse before a string holding it is dropped.
 */
#include "web/handle_record.h"

#include <openssl/crypto.h>

#include "kelclient.h"

namespace lantra {
namespace {

constexpr char kMagic[] = {'L', 'A', 'H', 1};
constexpr size_t kMaxUser = 32;
constexpr size_t kMaxClient = 63;

void Clear(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void PutInt(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool TakeInt(std::string_view* in, int bytes, uint64_t* v) {
  if (in->size() < static_cast<size_t>(bytes)) return false;
  *v = 0;
  for (int i = 0; i < bytes; ++i)
    *v |= static_cast<uint64_t>(static_cast<uint8_t>((*in)[i])) << (8 * i);
  in->remove_prefix(bytes);
  return true;
}

bool TakeText(std::string_view* in, int length_bytes, size_t max, std::string* s) {
  uint64_t n = 0;
  // The cap is checked before the remaining size, so a user length byte of 200 is refused even
  // when 200 bytes follow.
  if (!TakeInt(in, length_bytes, &n) || n > max || in->size() < n) return false;
  s->assign(in->substr(0, n));
  in->remove_prefix(n);
  return true;
}

}  // namespace

void HandleRecord::Wipe() {
  Clear(state);
  *this = HandleRecord{};
}

std::string HandleKey(uint32_t number) { return "handle:" + std::to_string(number); }

bool EncodeHandleRecord(const HandleRecord& r, std::string* out) {
  // The caps keep the user and client lengths within their one-byte prefixes, since 32 and 63 are
  // both below 256.
  if (r.user.size() > kMaxUser || r.client.size() > kMaxClient ||
      r.state.size() > KEL_HANDLE_STATE_MAX)
    return false;
  std::string b;
  b.reserve(sizeof kMagic + 8 + 1 + r.user.size() + 8 + 1 + r.client.size() + 2 + r.state.size());
  b.append(kMagic, sizeof kMagic);
  PutInt(&b, static_cast<uint64_t>(r.expires_at), 8);
  b.push_back(static_cast<char>(r.user.size()));
  b.append(r.user);
  PutInt(&b, static_cast<uint32_t>(r.tries), 4);
  PutInt(&b, static_cast<uint32_t>(r.last_result), 4);
  b.push_back(static_cast<char>(r.client.size()));
  b.append(r.client);
  PutInt(&b, r.state.size(), 2);
  b.append(r.state);
  // Whatever `out` held before is cleansed, because it may be an earlier record carrying handle
  // state.
  Clear(*out);
  *out = std::move(b);
  return true;
}

bool DecodeHandleRecord(std::string_view in, HandleRecord* out) {
  out->Wipe();
  uint64_t expires = 0, tries = 0, last = 0;
  // On input shorter than the magic, substr returns the shorter prefix and the compare fails
  // instead of reading past the end.
  bool ok = in.substr(0, sizeof kMagic) == std::string_view(kMagic, sizeof kMagic);
  if (ok) in.remove_prefix(sizeof kMagic);
  // The chain ends with in.empty(), so any trailing byte makes the record invalid.
  ok = ok && TakeInt(&in, 8, &expires) && TakeText(&in, 1, kMaxUser, &out->user) &&
       TakeInt(&in, 4, &tries) && TakeInt(&in, 4, &last) &&
       TakeText(&in, 1, kMaxClient, &out->client) &&
       TakeText(&in, 2, KEL_HANDLE_STATE_MAX, &out->state) && in.empty();
  out->expires_at = static_cast<int64_t>(expires);
  // The 32-bit fields are read back as signed. A stored 0xFFFFFFFF for tries becomes -1 and is
  // refused below, as is a negative expiry.
  out->tries = static_cast<int32_t>(static_cast<uint32_t>(tries));
  out->last_result = static_cast<int32_t>(static_cast<uint32_t>(last));
  if (ok && out->expires_at >= 0 && out->tries >= 0) return true;
  // On failure the partly filled record is wiped, including any handle state.
  out->Wipe();
  return false;
}

}  // namespace lantra
