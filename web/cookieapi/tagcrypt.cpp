/*
 * Turns tag values into printable text and back. The text holds a 2-byte length, then RC5
 * ciphertext made of a CBC part and a masked tail, all written through a 6-bit uuencode mapping.
 * Crypt serves both directions. EncryptTagValue encrypts and then encodes, while DecryptTagValue
 * decodes and then decrypts. Buffers that held plaintext or the mask are cleansed before
 * returning.
 */
#include "web/cookieapi/tagcrypt.h"

#include <openssl/crypto.h>

#include <cstring>

#include "runtime/cert/rc5.h"
#include "web/cookieapi_block.h"

namespace lantra::cookieapi {
namespace {

constexpr size_t kBlock = qv::rc5::kBlockSize;

// Runs the CBC part and masks the tail; the same steps both ways.
bool Crypt(const uint8_t key[8], uint8_t* data, size_t length, bool encrypt) {
  qv::rc5::Schedule schedule;
  if (!qv::rc5::Setup(&schedule, key, 8, qv::rc5::kDefaultRounds)) return false;
  // This is the span covered by whole blocks. For example, a length of 13 with 8-byte blocks gives
  // whole = 8 and a 5-byte tail.
  size_t whole = length - length % kBlock;
  uint8_t mask[kBlock];
  // The tail is masked with E(last ciphertext block), whichever direction.
  std::memcpy(mask, whole ? data + whole - kBlock : kCookieApiIv, kBlock);
  bool ok = true;
  if (whole) {
    if (encrypt) {
      ok = qv::rc5::CbcEncrypt(schedule, kCookieApiIv, data, whole, data);
      // The mask is copied after encryption, so it holds the last ciphertext block. These are the
      // same bytes the decrypting side copied at the top, before its CBC pass overwrote them.
      std::memcpy(mask, data + whole - kBlock, kBlock);
    } else {
      ok = qv::rc5::CbcDecrypt(schedule, kCookieApiIv, data, whole, data);
    }
  }
  if (ok && whole < length) {
    qv::rc5::EncryptBlock(schedule, mask);
    for (size_t i = whole; i < length; ++i) data[i] ^= mask[i - whole];
  }
  OPENSSL_cleanse(mask, sizeof mask);
  qv::rc5::Wipe(&schedule);
  return ok;
}

}  // namespace

std::string UuEncode(const uint8_t* data, size_t length) {
  std::string out;
  // Each group of three input bytes gives four characters, and a partial last group counts as
  // whole. For example, 4 bytes reserve 8 characters.
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    uint8_t g[3] = {data[i], i + 1 < length ? data[i + 1] : uint8_t{0}, i + 2 < length ? data[i + 2] : uint8_t{0}};
    uint32_t v = (uint32_t{g[0]} << 16) | (uint32_t{g[1]} << 8) | g[2];
    // The 6-bit fields go out high field first, each offset by 0x20, so every output character
    // lies in 0x20..0x5f.
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>(((v >> (6 * k)) & 0x3f) + 0x20));
  }
  return out;
}

bool UuDecode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3 + 3);
  uint32_t v = 0;
  int have = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x5f) return false;
    v = (v << 6) | (c - 0x20u);
    if (++have == 4) {
      out->push_back(static_cast<char>(v >> 16));
      out->push_back(static_cast<char>(v >> 8));
      out->push_back(static_cast<char>(v));
      v = 0;
      have = 0;
    }
  }
  // A short last group still carries whole bytes of its first characters.
  if (have >= 2) {
    // The partial bits are moved to the top as if zero fields followed. Three leftover characters
    // (18 bits) yield two bytes, two characters yield one byte, and a single character yields
    // none.
    v <<= 6 * (4 - have);
    out->push_back(static_cast<char>(v >> 16));
    if (have == 3) out->push_back(static_cast<char>(v >> 8));
  }
  return true;
}

bool EncryptTagValue(const uint8_t key[8], std::string_view plain, std::string* out) {
  // The length field has only two bytes, so a longer value cannot be recorded.
  if (plain.size() > 0xffff) return false;
  std::string raw(2 + plain.size(), '\0');
  raw[0] = static_cast<char>(plain.size() & 0xff);
  raw[1] = static_cast<char>(plain.size() >> 8);
  std::memcpy(raw.data() + 2, plain.data(), plain.size());
  // Only the value bytes are encrypted; the length field stays plain in front of them.
  bool ok = Crypt(key, reinterpret_cast<uint8_t*>(raw.data() + 2), plain.size(), true);
  if (ok) *out = UuEncode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  return ok;
}

bool DecryptTagValue(const uint8_t key[8], std::string_view text, std::string* out) {
  std::string raw;
  if (!UuDecode(text, &raw) || raw.size() < 2) return false;
  // The length is little-endian, low byte first, in the same order EncryptTagValue wrote it.
  size_t n = static_cast<uint8_t>(raw[0]) | (size_t{static_cast<uint8_t>(raw[1])} << 8);
  // The zero padding of the last group makes the decoded count larger; a
  // length past the data is cut to what is there.
  if (n > raw.size() - 2) n = raw.size() - 2;
  // With the recorded length, the split into whole blocks and tail matches the split used when the
  // value was encrypted.
  bool ok = Crypt(key, reinterpret_cast<uint8_t*>(raw.data() + 2), n, false);
  if (ok) out->assign(raw.data() + 2, n);
  OPENSSL_cleanse(raw.data(), raw.size());
  return ok;
}

}  // namespace lantra::cookieapi
