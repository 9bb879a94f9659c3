/*
 * Seals a reserve password into a fixed-size encrypted record and opens it again. The record is
 * encrypted with an eight-round Feistel network on 8-byte blocks. Its key schedule is rebuilt on
 * each call from two constant halves. Blocks are chained in CBC mode from a zero vector, and a
 * trailing partial block is xored with the encrypted chain value. SealPassword appends a byte sum
 * that OpenPassword checks, and SamePassword compares two passwords without stopping at the first
 * difference.
 */
#include "logon/reserve/reserve_cipher.h"

#include <array>
#include <cstring>
#include <random>

namespace qv::reserve {
namespace {

using Table = std::array<uint8_t, 256>;

// A permutation of 0..255 drawn by a fixed xorshift sequence.
constexpr Table Permutation(uint32_t seed) {
  // Shuffles from the top down, swapping each slot with one drawn by xorshift steps; being
  // constexpr, both tables are fixed at compile time.
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  uint32_t x = seed;
  for (int i = 255; i > 0; --i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    int j = static_cast<int>(x % static_cast<uint32_t>(i + 1));
    uint8_t v = t[i];
    t[i] = t[j];
    t[j] = v;
  }
  return t;
}

// Keeps the low two bits of each entry, so every value is 0 to 3 and fits the 2-bit slots F packs.
constexpr Table MakeT2() {
  Table p = Permutation(0x6B8B4567u);
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(p[i] & 3);
  return t;
}

constexpr Table kT1 = Permutation(0x2545F491u);
constexpr Table kT2 = MakeT2();

// The key is put together at run time from two halves.
constexpr uint8_t kKeyA[8] = {0x5A, 0x13, 0xC7, 0x2E, 0x91, 0x4D, 0xB8, 0x66};
constexpr uint8_t kKeyB[8] = {0x0F, 0xE2, 0x39, 0x74, 0xA5, 0x1C, 0xD0, 0x8B};

struct Schedule {
  uint8_t n[16];
  uint8_t b[8];
};

// Takes one bit from each of four bytes, bytes[0] giving the top bit: bit 0 of 0x01, 0x00, 0x01,
// 0x01 gives binary 1011, i.e. 11.
uint8_t BitColumn(const uint8_t* bytes, int bit) {
  return static_cast<uint8_t>(((bytes[0] >> bit) & 1) << 3 | ((bytes[1] >> bit) & 1) << 2 |
                              ((bytes[2] >> bit) & 1) << 1 | ((bytes[3] >> bit) & 1));
}

// Key nibbles are stored low nibble first; the b columns use only the first four key bytes, since
// BitColumn reads k[0] to k[3].
Schedule MakeSchedule() {
  uint8_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(kKeyA[i] ^ kKeyB[7 - i]);
  Schedule s{};
  for (int i = 0; i < 8; ++i) {
    s.n[2 * i] = k[i] & 0x0F;
    s.n[2 * i + 1] = k[i] >> 4;
    s.b[i] = BitColumn(k, i);
  }
  return s;
}

// Each pair of 4-bit columns, mixed with key columns, indexes kT1 twice within 0..255; the 16
// result nibbles, each paired with a key nibble, index kT2, and four 2-bit results pack into each
// output byte, first one highest.
void F(const Schedule& s, const uint8_t r[4], uint8_t out[4]) {
  uint8_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = BitColumn(r, i);
  uint8_t y[8];
  for (int i = 0; i < 8; i += 2) {
    int a = s.b[i] ^ x[i];
    int b = s.b[i + 1] ^ x[i + 1];
    y[i] = kT1[16 * a + b];
    y[i + 1] = kT1[16 * b + a];
  }
  uint8_t z[16];
  for (int i = 0; i < 8; ++i) {
    z[2 * i] = y[i] & 0x0F;
    z[2 * i + 1] = y[i] >> 4;
  }
  for (int m = 0; m < 4; ++m) {
    uint8_t v = 0;
    for (int t = 0; t < 4; ++t) {
      v = static_cast<uint8_t>(v << 2 | kT2[16 * z[4 * m + t] + s.n[4 * m + t]]);
    }
    out[m] = v;
  }
}

void Xor4(uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) a[i] ^= b[i];
}

}  // namespace

// Each round xors F of the right half into the left and swaps the halves, with the same schedule
// every round.
void EncryptBlock(uint8_t block[8]) {
  const Schedule s = MakeSchedule();
  uint8_t l[4], r[4], f[4];
  std::memcpy(l, block, 4);
  std::memcpy(r, block + 4, 4);
  for (int stage = 0; stage < 8; ++stage) {
    F(s, r, f);
    Xor4(l, f);
    uint8_t t[4];
    std::memcpy(t, r, 4);
    std::memcpy(r, l, 4);
    std::memcpy(l, t, 4);
  }
  std::memcpy(block, l, 4);
  std::memcpy(block + 4, r, 4);
}

// Each round here undoes one round of EncryptBlock: with halves (r, l^F(r)) it gives back (l, r),
// and since every round uses the same schedule, eight rounds invert all eight.
void DecryptBlock(uint8_t block[8]) {
  const Schedule s = MakeSchedule();
  uint8_t l[4], r[4], f[4];
  std::memcpy(l, block, 4);
  std::memcpy(r, block + 4, 4);
  for (int stage = 0; stage < 8; ++stage) {
    F(s, l, f);
    Xor4(r, f);
    uint8_t t[4];
    std::memcpy(t, l, 4);
    std::memcpy(l, r, 4);
    std::memcpy(r, t, 4);
  }
  std::memcpy(block, l, 4);
  std::memcpy(block + 4, r, 4);
}

// With a size of 20, two full blocks are chained, and the last 4 bytes are xored with the first 4
// bytes of the encrypted second cipher block.
void EncryptCbc(uint8_t* data, size_t size) {
  uint8_t chain[8] = {};
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    for (int i = 0; i < 8; ++i) data[at + i] ^= chain[i];
    EncryptBlock(data + at);
    std::memcpy(chain, data + at, 8);
  }
  if (at < size) {
    EncryptBlock(chain);
    for (size_t i = 0; at + i < size; ++i) data[at + i] ^= chain[i];
  }
}

// The cipher block is saved before decrypting in place, since it chains into the next block.
void DecryptCbc(uint8_t* data, size_t size) {
  uint8_t chain[8] = {};
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint8_t cipher[8];
    std::memcpy(cipher, data + at, 8);
    DecryptBlock(data + at);
    for (int i = 0; i < 8; ++i) data[at + i] ^= chain[i];
    std::memcpy(chain, cipher, 8);
  }
  // EncryptBlock here as in EncryptCbc: the tail is an xor with the same value both ways, so
  // applying it again restores the bytes.
  if (at < size) {
    EncryptBlock(chain);
    for (size_t i = 0; at + i < size; ++i) data[at + i] ^= chain[i];
  }
}

// Fails when the password is longer than kMaxPasswordLength; strnlen reads at most one byte past
// that limit, and a null password seals as empty.
bool SealPassword(const char* password, bool randomFiller, uint8_t out[kStoredSize]) {
  size_t length = password != nullptr ? strnlen(password, kMaxPasswordLength + 1) : 0;
  if (length > kMaxPasswordLength) return false;
  std::memset(out, 0, kStoredSize);
  if (length != 0) std::memcpy(out, password, length);
  // The filler starts after the terminating zero and stops before the checksum byte; without it
  // those bytes stay zero.
  if (randomFiller) {
    std::random_device random;
    for (size_t i = length + 1; i < kStoredSize - 1; ++i) out[i] = static_cast<uint8_t>(random());
  }
  // The checksum is the sum, modulo 256, of every byte but the last.
  uint8_t sum = 0;
  for (size_t i = 0; i < kStoredSize - 1; ++i) sum = static_cast<uint8_t>(sum + out[i]);
  out[kStoredSize - 1] = sum;
  EncryptCbc(out, kStoredSize);
  return true;
}

// The text buffer must hold kStoredSize bytes; on a checksum mismatch it is zeroed and false
// returned.
bool OpenPassword(const uint8_t stored[kStoredSize], char* text) {
  uint8_t plain[kStoredSize];
  std::memcpy(plain, stored, kStoredSize);
  DecryptCbc(plain, kStoredSize);
  uint8_t sum = 0;
  for (size_t i = 0; i < kStoredSize - 1; ++i) sum = static_cast<uint8_t>(sum + plain[i]);
  bool good = sum == plain[kStoredSize - 1];
  // Zeroing the checksum byte leaves a terminator at the end of the copied text.
  plain[kStoredSize - 1] = 0;
  if (good) {
    std::memcpy(text, plain, kStoredSize);
  } else {
    std::memset(text, 0, kStoredSize);
  }
  volatile uint8_t* wipe = plain;
  for (size_t i = 0; i < kStoredSize; ++i) wipe[i] = 0;
  return good;
}

// Each side is copied, up to kStoredSize - 1 bytes, into a zeroed buffer; all bytes are always
// compared, so the time taken does not depend on where the first difference lies.
bool SamePassword(const char* a, const char* b) {
  uint8_t pa[kStoredSize] = {}, pb[kStoredSize] = {};
  size_t la = strnlen(a, kStoredSize), lb = strnlen(b, kStoredSize);
  std::memcpy(pa, a, la < kStoredSize ? la : kStoredSize - 1);
  std::memcpy(pb, b, lb < kStoredSize ? lb : kStoredSize - 1);
  // Different lengths alone make the result false, even when the copied bytes match.
  volatile uint8_t diff = static_cast<uint8_t>(la != lb);
  for (size_t i = 0; i < kStoredSize; ++i) diff = static_cast<uint8_t>(diff | (pa[i] ^ pb[i]));
  volatile uint8_t* w1 = pa;
  volatile uint8_t* w2 = pb;
  for (size_t i = 0; i < kStoredSize; ++i) {
    w1[i] = 0;
    w2[i] = 0;
  }
  return diff == 0;
}

}  // namespace qv::reserve
