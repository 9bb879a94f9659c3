/*
 * Builds Access-Request datagrams and checks replies against the shared secret with OpenSSL's MD5
 * and HMAC-MD5. BuildAccessRequest writes the header, a zeroed Message-Authenticator as first
 * attribute, the caller's attributes and the hidden User-Password, then fills in the length and
 * last the HMAC over the whole packet. VerifyReply checks in a fixed order: length, identifier,
 * response authenticator, attribute decoding, Message-Authenticator, and only then the code.
 * Buffers that hold the hidden password are wiped when building gives up.
 */
#include "authclient/radius_packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "authclient/textcodec.h"

namespace kel::radius {
namespace {

constexpr size_t kHeader = 20;

// Digests the parts in order as one stream; false when any OpenSSL step fails or the digest is not
// 16 bytes. The context is freed on every path, and EVP_MD_CTX_free accepts null.
bool Md5(std::initializer_list<std::string_view> parts, uint8_t out[16]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  for (std::string_view p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 16;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// One-shot HMAC-MD5; true only when OpenSSL returns a 16-byte result.
bool HmacMd5(std::string_view key, std::string_view data, uint8_t out[16]) {
  unsigned len = 0;
  return HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &len) != nullptr &&
         len == 16;
}

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// The length byte counts the type and length bytes too. Callers keep values at 253 bytes or less
// so the sum fits in one byte.
void PutAttribute(std::string& packet, uint8_t type, std::string_view value) {
  packet.push_back(static_cast<char>(type));
  packet.push_back(static_cast<char>(value.size() + 2));
  packet.append(value);
}

// RFC 2865 User-Password hiding.
bool HidePassword(std::string_view password, std::string_view secret, const Authenticator& authenticator,
                  std::string* out) {
  // Pads to whole 16-byte blocks, at least one: 0 bytes give 16, 10 give 16, 17 give 32.
  size_t padded = password.empty() ? 16 : (password.size() + 15) / 16 * 16;
  std::string plain(password);
  plain.resize(padded, '\0');
  out->assign(padded, '\0');
  std::string_view previous = View(authenticator.data(), 16);
  bool ok = true;
  // Each block is XORed with MD5(secret + previous). previous is the request authenticator for the
  // first block and the previous hidden block after that, so the blocks chain. A digest failure
  // ends the loop and makes the result false.
  for (size_t i = 0; i < padded && ok; i += 16) {
    uint8_t b[16];
    ok = Md5({secret, previous}, b);
    for (size_t j = 0; j < 16; ++j) (*out)[i + j] = static_cast<char>(plain[i + j] ^ b[j]);
    previous = std::string_view(out->data() + i, 16);
  }
  Wipe(plain);
  return ok;
}

}  // namespace

bool BuildAccessRequest(uint8_t id, const Authenticator& authenticator, const std::vector<Attribute>& attributes,
                        std::string_view password, std::string_view secret, std::string* out) {
  // Checked first: 128 bytes padded stay well within one attribute.
  if (password.size() > kMaxPassword) return false;
  std::string packet;
  packet.reserve(kMaxPacket);
  packet.push_back(static_cast<char>(kAccessRequest));
  packet.push_back(static_cast<char>(id));
  // Length placeholder, written once the whole packet is built.
  packet.append(2, '\0');
  packet.append(View(authenticator.data(), 16));
  // Zeroed placeholder placed right after the header, so its value sits at offset 22, where the
  // HMAC is copied at the end.
  PutAttribute(packet, kMessageAuthenticator, std::string(16, '\0'));
  for (const Attribute& a : attributes) {
    // Both of these are built here, so the caller may not pass them; values over 253 bytes are
    // refused as well.
    if (a.value.size() > kMaxAttributeValue || a.type == kUserPassword || a.type == kMessageAuthenticator)
      return false;
    PutAttribute(packet, a.type, a.value);
  }
  std::string hidden;
  if (!HidePassword(password, secret, authenticator, &hidden)) return false;
  PutAttribute(packet, kUserPassword, hidden);
  Wipe(hidden);
  // The size limit is checked only once every attribute is in, before the length is written.
  if (packet.size() > kMaxPacket) {
    Wipe(packet);
    return false;
  }
  // The length must be final before the HMAC, because the HMAC covers the header.
  packet[2] = static_cast<char>(packet.size() >> 8);
  packet[3] = static_cast<char>(packet.size() & 0xff);
  uint8_t mac[16];
  if (!HmacMd5(secret, packet, mac)) {
    Wipe(packet);
    return false;
  }
  std::memcpy(packet.data() + kHeader + 2, mac, 16);
  *out = std::move(packet);
  return true;
}

// Each attribute needs a nonzero type and a length from 2 up to the bytes left; any breach fails
// the whole body. An empty body is valid and gives no attributes.
bool DecodeAttributes(std::string_view body, std::vector<Attribute>* out) {
  out->clear();
  size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 2) return false;
    uint8_t type = static_cast<uint8_t>(body[at]);
    uint8_t len = static_cast<uint8_t>(body[at + 1]);
    if (type == 0 || len < 2 || len > body.size() - at) return false;
    out->push_back({type, std::string(body.substr(at + 2, len - 2))});
    at += len;
  }
  return true;
}

// Linear scan. The pointer stays valid only while the vector is unchanged.
const std::string* FindAttribute(const std::vector<Attribute>& attributes, uint8_t type) {
  for (const Attribute& a : attributes)
    if (a.type == type) return &a.value;
  return nullptr;
}

ReplyCheck VerifyReply(std::string_view packet, uint8_t id, const Authenticator& request_authenticator,
                       std::string_view secret, Reply* out) {
  if (packet.size() < kHeader) return ReplyCheck::kMalformed;
  // The big-endian length field decides how much of the datagram counts.
  size_t length = (static_cast<uint8_t>(packet[2]) << 8) | static_cast<uint8_t>(packet[3]);
  if (length < kHeader || length > kMaxPacket || length > packet.size()) return ReplyCheck::kMalformed;
  packet = packet.substr(0, length);  // bytes past the RADIUS length are padding
  // The identifier is checked before any digest, so a reply to another request is reported apart
  // from a forgery.
  if (static_cast<uint8_t>(packet[1]) != id) return ReplyCheck::kOtherRequest;

  // Response authenticator: MD5(code id length request-authenticator attributes secret).
  uint8_t expected[16];
  if (!Md5({packet.substr(0, 4), View(request_authenticator.data(), 16), packet.substr(kHeader), secret}, expected))
    return ReplyCheck::kBadAuthenticator;
  // Constant-time compare of the 16 authenticator bytes.
  if (CRYPTO_memcmp(expected, packet.data() + 4, 16) != 0) return ReplyCheck::kBadAuthenticator;

  std::vector<Attribute> attributes;
  if (!DecodeAttributes(packet.substr(kHeader), &attributes)) return ReplyCheck::kMalformed;

  // Message-Authenticator: HMAC-MD5 over the packet with the request
  // authenticator in place and its own value zeroed.
  size_t at = kHeader, mac_at = 0;
  // Walks the attribute offsets to find where the Message-Authenticator value lies; a second one,
  // or one not 16 bytes long, is refused.
  for (const Attribute& a : attributes) {
    if (a.type == kMessageAuthenticator) {
      if (mac_at || a.value.size() != 16) return ReplyCheck::kBadMessageAuthenticator;
      mac_at = at + 2;
    }
    at += a.value.size() + 2;
  }
  if (!mac_at) return ReplyCheck::kNoMessageAuthenticator;
  // The HMAC is checked on a copy with the request authenticator back in bytes 4..19 and the MAC
  // zeroed, the state the server signed.
  std::string copy(packet);
  std::memcpy(copy.data() + 4, request_authenticator.data(), 16);
  std::memset(copy.data() + mac_at, 0, 16);
  uint8_t mac[16];
  if (!HmacMd5(secret, copy, mac) || CRYPTO_memcmp(mac, packet.data() + mac_at, 16) != 0)
    return ReplyCheck::kBadMessageAuthenticator;

  uint8_t code = static_cast<uint8_t>(packet[0]);
  // The code is checked last, so kUnexpectedCode is reported only for a fully authenticated
  // packet.
  if (code != kAccessAccept && code != kAccessReject && code != kAccessChallenge) return ReplyCheck::kUnexpectedCode;
  out->code = code;
  out->attributes = std::move(attributes);
  return ReplyCheck::kOk;
}

// Fixed texts for reasons; none includes packet or secret data.
const char* ReplyCheckText(ReplyCheck check) {
  switch (check) {
    case ReplyCheck::kOk: return "ok";
    case ReplyCheck::kMalformed: return "malformed reply";
    case ReplyCheck::kOtherRequest: return "reply to another request";
    case ReplyCheck::kBadAuthenticator: return "wrong response authenticator";
    case ReplyCheck::kNoMessageAuthenticator: return "reply without Message-Authenticator";
    case ReplyCheck::kBadMessageAuthenticator: return "wrong Message-Authenticator";
    case ReplyCheck::kUnexpectedCode: return "unexpected reply code";
  }
  return "?";
}

}  // namespace kel::radius
