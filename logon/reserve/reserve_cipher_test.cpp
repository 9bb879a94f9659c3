/*
 * Checks the reserve cipher from the bottom up: one block round-trips and changes, CBC over an
 * uneven length round-trips and hides equal blocks, a sealed password opens only with its checksum
 * intact, and comparison is exact. Each case enciphers, checks that the bytes changed, then
 * deciphers and expects the input back.
 */
#include "logon/reserve/reserve_cipher.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv::reserve {
namespace {

TEST(ReserveCipher, BlocksRoundTripAndDiffer) {
  const uint8_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t block[8];
  std::memcpy(block, plain, 8);
  EncryptBlock(block);
  EXPECT_NE(std::memcmp(block, plain, 8), 0);
  DecryptBlock(block);
  EXPECT_EQ(std::memcmp(block, plain, 8), 0);
}

TEST(ReserveCipher, ChainingHidesEqualBlocksAndTrailingPartsRoundTrip) {
  // 19 bytes are two full blocks and a 3-byte trailing part, so the short-tail path is covered
  // too.
  uint8_t data[19];
  std::memset(data, 'a', sizeof data);
  EncryptCbc(data, sizeof data);
  EXPECT_NE(std::memcmp(data, data + 8, 8), 0);
  DecryptCbc(data, sizeof data);
  for (uint8_t b : data) EXPECT_EQ(b, 'a');
}

TEST(ReserveCipher, StoredPasswordOpensOnlyWithItsChecksum) {
  for (bool random : {false, true}) {
    uint8_t stored[kStoredSize];
    // This text is exactly kMaxPasswordLength (14) characters; the 15-character text below must be
    // refused.
    ASSERT_TRUE(SealPassword("fourteen-chars", random, stored));
    char text[kStoredSize];
    ASSERT_TRUE(OpenPassword(stored, text));
    EXPECT_STREQ(text, "fourteen-chars");
    stored[15] ^= 1;
    EXPECT_FALSE(OpenPassword(stored, text));
    EXPECT_EQ(text[0], '\0');
  }
  uint8_t stored[kStoredSize];
  EXPECT_FALSE(SealPassword("fifteen-chars!!", false, stored));
}

TEST(ReserveCipher, ComparisonIsExact) {
  EXPECT_TRUE(SamePassword("Secret", "Secret"));
  EXPECT_FALSE(SamePassword("Secret", "secret"));
  EXPECT_FALSE(SamePassword("Secret", "Secret1"));
  EXPECT_FALSE(SamePassword("", "x"));
}

}  // namespace
}  // namespace qv::reserve
