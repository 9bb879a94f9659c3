// The seal of shared sign-ins: only the same key and name open a value, and
// any changed byte is refused.
#include "web/handle_seal.h"

#include <gtest/gtest.h>

#include <string>

#include "web/handle_record.h"

namespace lantra {
namespace {

// Checks that sealing is randomized, that a value opens only under its own key and name, and that
// a failed open leaves the output empty.
TEST(HandleSealTest, OnlyTheSameKeyAndNameOpenAnUnchangedValue) {
  SealKey key, other;
  ASSERT_TRUE(DeriveSealKey("one site's key material, long enough", &key));
  ASSERT_TRUE(DeriveSealKey("another site's key material, as long", &other));
  // "too short" is under 32 bytes, so derivation is refused.
  EXPECT_FALSE(DeriveSealKey("too short", &other));
  const std::string plain = "waiting sign-in";
  std::string sealed, again, opened;
  ASSERT_TRUE(SealValue(key, "handle:7", plain, &sealed));
  ASSERT_TRUE(SealValue(key, "handle:7", plain, &again));
  EXPECT_NE(sealed, again);  // a fresh nonce each time
  ASSERT_TRUE(OpenValue(key, "handle:7", sealed, &opened));
  EXPECT_EQ(opened, plain);

  EXPECT_FALSE(OpenValue(key, "handle:8", sealed, &opened));
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(OpenValue(other, "handle:7", sealed, &opened));
  // Flipping one bit in any byte must make the open fail, whether the byte is the version, nonce,
  // ciphertext or tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] ^= 0x40;
    EXPECT_FALSE(OpenValue(key, "handle:7", changed, &opened)) << i;
  }
  // Every strict prefix fails: those below 29 bytes fail the length check, and longer ones fail
  // because the tag no longer matches.
  for (size_t n = 0; n < sealed.size(); ++n)
    EXPECT_FALSE(OpenValue(key, "handle:7", sealed.substr(0, n), &opened));
}

// Round-trips a record field by field, then checks that truncated, padded and oversize records are
// refused.
TEST(HandleSealTest, RecordsReadBackAndRefuseWhatDoesNotFit) {
  HandleRecord r;
  r.expires_at = 1700000300;
  r.user = "alice";
  r.tries = 2;
  r.last_result = 5;
  r.client = "192.0.2.7";
  r.state = std::string("KHS\x01\x00", 5);
  std::string bytes;
  ASSERT_TRUE(EncodeHandleRecord(r, &bytes));
  HandleRecord back;
  ASSERT_TRUE(DecodeHandleRecord(bytes, &back));
  EXPECT_EQ(back.expires_at, r.expires_at);
  EXPECT_EQ(back.user, r.user);
  EXPECT_EQ(back.tries, 2);
  EXPECT_EQ(back.last_result, 5);
  EXPECT_EQ(back.client, r.client);
  EXPECT_EQ(back.state, r.state);
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(DecodeHandleRecord(bytes.substr(0, n), &back)) << n;
  // A trailing byte fails the in.empty() check, and the failed decode wipes `back`, hence the
  // empty user below.
  EXPECT_FALSE(DecodeHandleRecord(bytes + "x", &back));
  EXPECT_TRUE(back.user.empty());
  // 33 bytes is one over the 32-byte user cap.
  r.user = std::string(33, 'u');  // longer than a cookie's user name
  EXPECT_FALSE(EncodeHandleRecord(r, &bytes));
  EXPECT_EQ(HandleKey(42), "handle:42");
}

}  // namespace
}  // namespace lantra
