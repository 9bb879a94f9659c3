/*
 * Exercises cookie issuing and validation against a pinned clock and a fixed secret, so issue
 * times and expiry boundaries are exact. The fixture fills LANTRA_SETTINGS, rebuilds the HMAC
 * pads, and offers helpers that issue a 4.4 cookie, validate a header into a buffer sized from it,
 * and URL-decode or encode values so single bytes can be altered. Tests cover which cookie name is
 * read, tampering, address binding, failure diagnosis, expiry, the hand-off token, the 4.3 cookie,
 * URL coding and header text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/paths/test_root.h"
#include "web/cookie.h"
#include "web/secret_notice.h"
#include "web/timebase.h"
#include "web/urlcode.h"

namespace lantra {
namespace {

auto* const g_root =
    ::testing::AddGlobalTestEnvironment(new qv::paths::testing::PrivateRootEnvironment("web_cookie_test"));

// Seconds value the code under test reads as local time once SetLocalClockForTesting installs
// PinnedClock; SetUp resets it because tests advance it.
int64_t g_now = 1700000000;
int64_t PinnedClock() { return g_now; }

constexpr char kClient[] = "192.0.2.10";
constexpr char kAgent[] = "Mozilla/5.0 test";

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1700000000;
    SetLocalClockForTesting(PinnedClock);
    // Deterministic secret bytes; RebuildPads must follow any change to the secret, since signing
    // and validation use the pads built from it.
    for (size_t i = 0; i < kSecretSize; ++i) s_.secret[i] = static_cast<uint8_t>(i * 7 + 1);
    std::strcpy(s_.DomainName, ".example.com");
    std::strcpy(s_.CookieName, "crumbtool=");
    s_.UseDomain = 1;
    // Expiry is in minutes: ExpiryIsStrict finds the cookie valid 899 seconds after issue and
    // expired at 900.
    s_.ExpireAfter = 15;
    RebuildPads(&s_);
  }
  void TearDown() override { SetLocalClockForTesting(nullptr); }

  std::string NewCookie(const char* user = "alice", const std::vector<uint8_t>& tags = {}) {
    // Tags pass as null when empty, which the parse later reports as no tag area; the returned
    // value ends at the buffer's first NUL.
    std::vector<char> out(V44CookieBufferSize(tags.size()));
    EXPECT_TRUE(LantraNewV44Cookie(user, "123456", "shell-text", kClient, kAgent, tags.empty() ? nullptr : tags.data(),
                                   tags.size(), out.data(), s_));
    return out.data();
  }

  int Check(const std::string& header, const char* client = kClient, int* domain = nullptr) {
    // A fresh parse buffer per call, sized from this header; domain stays -1 if validation never
    // sets it.
    parsed_ = NewParsedCookie(header.size());
    int d = -1;
    int r = LantraValidV44Cookie(header.c_str(), nullptr, client, kAgent, parsed_.get(), &d, s_);
    if (domain) *domain = d;
    return r;
  }

  std::vector<uint8_t> Decode(const std::string& value) {
    // Decoding never lengthens text, so the value's size plus one suffices before trimming to the
    // decoded length.
    std::vector<uint8_t> raw(value.size() + 1);
    bool ended = false;
    raw.resize(UrlDecode(value.c_str(), raw.data(), raw.size(), &ended));
    return raw;
  }
  std::string Encode(const std::vector<uint8_t>& raw) {
    std::vector<char> out(raw.size() * 3 + 1);
    UrlEncode(raw.data(), raw.size(), out.data());
    return out.data();
  }

  LANTRA_SETTINGS s_;
  std::unique_ptr<LANTRA_COOKIE> parsed_;
};

TEST_F(CookieTest, NewCookieValidatesWithItsFields) {
  // NUL-terminated name=value pairs with an extra NUL ending the area, nine bytes in all.
  const std::vector<uint8_t> tags = {'a', '=', '1', 0, 'b', '=', '2', 0, 0};
  std::string value = NewCookie("alice", tags);
  int domain = -1;
  // The cookie is found among others in the header, and domain 0 reports that the host-only cookie
  // was read.
  ASSERT_EQ(Check("other=1; vexa-local=" + value + "; x=y", kClient, &domain), V44_VALID_COOKIE);
  EXPECT_EQ(domain, 0);
  EXPECT_STREQ(parsed_->user, "alice");
  EXPECT_STREQ(parsed_->shell, "shell-text");
  EXPECT_EQ(parsed_->time, static_cast<uint32_t>(g_now));
  ASSERT_EQ(parsed_->tags_length, tags.size());
  EXPECT_EQ(std::memcmp(parsed_->tags, tags.data(), tags.size()), 0);

  std::string plain = NewCookie("bob");
  ASSERT_EQ(Check("vexa-local=" + plain), V44_VALID_COOKIE);
  EXPECT_EQ(parsed_->tags, nullptr);
  EXPECT_EQ(parsed_->tags_length, 0u);

  std::vector<char> out(V44CookieBufferSize(0));
  EXPECT_FALSE(LantraNewV44Cookie(std::string(33, 'u').c_str(), "", "", kClient, kAgent, nullptr, 0, out.data(), s_));
  EXPECT_FALSE(LantraNewV44Cookie("u", "", std::string(65, 's').c_str(), kClient, kAgent, nullptr, 0, out.data(), s_));
}

TEST_F(CookieTest, WhichCookieIsLookedFor) {
  std::string good = NewCookie();
  std::string bad = good;
  // Changing the last character to A, or to B if it already was A, always alters the value.
  bad[bad.size() - 1] = bad[bad.size() - 1] == 'A' ? 'B' : 'A';
  int domain = -1;
  // Host-only wins even when it fails.
  EXPECT_EQ(Check("crumbtool=" + good + "; vexa-local=" + bad, kClient, &domain), V44_COOKIE_MD5_FAILED);
  EXPECT_EQ(domain, 0);
  EXPECT_EQ(Check("crumbtool=" + good, kClient, &domain), V44_VALID_COOKIE);
  EXPECT_EQ(domain, 1);
  s_.UseDomain = 0;
  // With UseDomain off the domain cookie is not looked for at all.
  EXPECT_EQ(Check("crumbtool=" + good, kClient, &domain), V44_NO_COOKIE);
  EXPECT_EQ(Check("", kClient, &domain), V44_NO_COOKIE);
}

TEST_F(CookieTest, DamagedValuesNeverValidate) {
  std::string value = NewCookie();
  EXPECT_EQ(Check("vexa-local=0"), V44_COOKIE_MD5_FAILED);  // the log-off value
  EXPECT_EQ(Check("vexa-local=" + value.substr(0, value.size() / 2)), V44_COOKIE_MD5_FAILED);
  EXPECT_EQ(Check("vexa-local="), V44_COOKIE_MD5_FAILED);
  EXPECT_EQ(Check("vexa-local=%00%00%00"), V44_COOKIE_MD5_FAILED);
  // A value longer than the buffer's capacity has no end within it.
  std::vector<uint8_t> area(154, 'x');
  area[0] = 't';
  area[1] = '=';
  // Two NULs end the 154-byte tag area; the cookie built from it exceeds the 144-byte capacity of
  // NewParsedCookie(0), so validation reports no cookie rather than a signature failure.
  area[152] = 0;
  area[153] = 0;
  std::string long_value = NewCookie("alice", area);
  auto small = NewParsedCookie(0);
  int d = 0;
  EXPECT_EQ(LantraValidV44Cookie(("vexa-local=" + long_value).c_str(), nullptr, kClient, kAgent, small.get(), &d, s_),
            V44_NO_COOKIE);
}

TEST_F(CookieTest, OneFlippedBitInAnyFieldFailsTheIntegrityCheck) {
  const std::vector<uint8_t> tags = {'a', '=', '1', 0, 0};
  std::vector<uint8_t> raw = Decode(NewCookie("alice", tags));
  // user "alice\0", shell "shell-text\0", time (8 hex digits) "\0", tags, nonce.
  const size_t user = 0, shell = 6, time = 17, tag = 26, nonce = 31;
  for (size_t at : {user, shell, time, tag, nonce, raw.size() - 1}) {
    std::vector<uint8_t> bad = raw;
    bad[at] ^= 0x01;
    EXPECT_EQ(Check("vexa-local=" + Encode(bad)), V44_COOKIE_MD5_FAILED) << "byte " << at;
  }
  EXPECT_EQ(Check("vexa-local=" + Encode(raw)), V44_VALID_COOKIE);
}

TEST_F(CookieTest, ClientAddressIsBoundUnlessIgnored) {
  std::string value = NewCookie();
  // A cookie issued for one address reads as a signature failure from another.
  EXPECT_EQ(Check("vexa-local=" + value, "192.0.2.11"), V44_COOKIE_MD5_FAILED);
  s_.IgnoreBrowserIPAddress = 1;
  // Issued and checked under IgnoreBrowserIPAddress, the cookie validates from another address.
  std::string ignoring = NewCookie();
  EXPECT_EQ(Check("vexa-local=" + ignoring, "192.0.2.11"), V44_VALID_COOKIE);
}

// A cookie refused for its signature is told apart by how it was signed:
// for the loopback address (issued behind a proxy), without an address, or
// with another secret (or for another browser, which is not told apart).
TEST_F(CookieTest, FailedSignatureIsExplainedByHowItWasSigned) {
  const struct Case {
    const char* issued_for;
    bool other_secret;
    int32_t issuer_ignores_address;
    SignatureClue clue;
  } cases[] = {
      {"127.0.0.1", false, 0, SignatureClue::kLoopbackAddress},
      {"::1", false, 0, SignatureClue::kLoopbackAddress},
      {kClient, false, 1, SignatureClue::kNoAddress},
      {kClient, true, 0, SignatureClue::kOtherSecret},
      {"127.0.0.1", true, 0, SignatureClue::kOtherSecret},
      {"192.0.2.99", false, 0, SignatureClue::kOtherSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.issued_for) + (c.other_secret ? " other secret" : ""));
    // Each issuer copies the fixture's secret, optionally with one bit flipped, and builds its own
    // pads.
    LANTRA_SETTINGS issuer;
    std::memcpy(issuer.secret, s_.secret, kSecretSize);
    if (c.other_secret) issuer.secret[5] ^= 0x40;
    issuer.IgnoreBrowserIPAddress = c.issuer_ignores_address;
    RebuildPads(&issuer);
    std::vector<char> out(V44CookieBufferSize(0));
    ASSERT_TRUE(LantraNewV44Cookie("alice", "1", "", c.issued_for, kAgent, nullptr, 0, out.data(), issuer));
    ASSERT_EQ(Check(std::string("vexa-local=") + out.data()), V44_COOKIE_MD5_FAILED);
    // Explaining works from the parse left by the failed check; a loopback cookie under another
    // secret is reported as other secret, and an ordinary other address cannot be told apart from
    // it.
    EXPECT_EQ(ExplainFailedSignature(parsed_.get(), kClient, s_), c.clue);
    EXPECT_EQ(SignatureClueText(c.clue).find("alice"), std::string::npos);
  }
}

TEST_F(CookieTest, ExpiryIsStrict) {
  std::string value = NewCookie();
  g_now += 15 * 60 - 1;
  EXPECT_EQ(Check("vexa-local=" + value), V44_VALID_COOKIE);
  // Age 900 seconds already counts as expired.
  g_now += 1;
  EXPECT_EQ(Check("vexa-local=" + value), V44_COOKIE_EXPIRED);
  EXPECT_STREQ(parsed_->user, "alice");
  g_now -= 15 * 60;
  s_.ExpireAfter = 0;
  // With ExpireAfter zero even a cookie checked in its issue second is expired.
  EXPECT_EQ(Check("vexa-local=" + value), V44_COOKIE_EXPIRED);
  // The agent's time base counts.
  s_.ExpireAfter = 15;
  // time_delta is a process-wide offset to the agent's clock; an hour ahead makes the cookie too
  // old, and it is reset so later tests start from zero.
  time_delta = 60 * 60;
  EXPECT_EQ(Check("vexa-local=" + value), V44_COOKIE_EXPIRED);
  time_delta = 0;
}

TEST_F(CookieTest, HandOffTokenLivesUnder180Seconds) {
  char out[3 * 160 + 1];
  ASSERT_TRUE(LantraDomainAuthData("alice", "123456", "sh", kClient, kAgent, out, s_));
  std::vector<uint8_t> token = Decode(out);
  const char* shell = nullptr;
  // 179 seconds after issue the token verifies and yields the shell; at 180 it no longer does.
  g_now += 179;
  EXPECT_TRUE(LantraVerifyDomainAuthData(nullptr, kClient, kAgent, token.data(), token.size(), &shell, s_));
  EXPECT_STREQ(shell, "sh");
  // Agent, address, content and length are each bound: changing any one fails verification.
  EXPECT_FALSE(LantraVerifyDomainAuthData(nullptr, kClient, "Other/1.0", token.data(), token.size(), &shell, s_));
  EXPECT_FALSE(LantraVerifyDomainAuthData(nullptr, "192.0.2.99", kAgent, token.data(), token.size(), &shell, s_));
  std::vector<uint8_t> bad = token;
  bad[0] ^= 1;
  EXPECT_FALSE(LantraVerifyDomainAuthData(nullptr, kClient, kAgent, bad.data(), bad.size(), &shell, s_));
  EXPECT_FALSE(LantraVerifyDomainAuthData(nullptr, kClient, kAgent, token.data(), token.size() - 1, &shell, s_));
  g_now += 1;
  EXPECT_FALSE(LantraVerifyDomainAuthData(nullptr, kClient, kAgent, token.data(), token.size(), &shell, s_));
}

TEST_F(CookieTest, LegacyCookie) {
  char out[kV43EncodedSize];
  ASSERT_TRUE(LantraNewV43Cookie("alice", "123456", "sh", kClient, kAgent, 0x0100007f, 443, out, s_));
  EXPECT_LE(std::strlen(out), kV43EncodedSize - 1);
  uint8_t raw[kV43Size];
  // Only lantra_dom2 is read; the malformed vexa-local beside it does not matter.
  std::string header = std::string("lantra_dom2=") + out + "; vexa-local=zzz; other=1";
  ASSERT_EQ(LantraValidV43Cookie(header.c_str(), "alice", kClient, kAgent, raw, s_), V44_VALID_COOKIE);
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 4), "alice");
  EXPECT_EQ(raw[176], 0x01);  // port 443 big-endian
  EXPECT_EQ(raw[177], 0xbb);
  // Unlike 4.4, a 4.3 cookie from another address is reported as a client mismatch, not a
  // signature failure.
  EXPECT_EQ(LantraValidV43Cookie(header.c_str(), "alice", "192.0.2.11", kAgent, raw, s_), V44_COOKIE_CLIENT_MISMATCH);
  s_.IgnoreBrowserIPAddress = 1;
  EXPECT_EQ(LantraValidV43Cookie(header.c_str(), "alice", "192.0.2.11", kAgent, raw, s_), V44_VALID_COOKIE);
  s_.IgnoreBrowserIPAddress = 0;
  std::string tampered = header;
  tampered[std::strlen("lantra_dom2=") + 20] ^= 1;
  EXPECT_EQ(LantraValidV43Cookie(tampered.c_str(), "alice", kClient, kAgent, raw, s_), V44_COOKIE_MD5_FAILED);
  std::string cut = std::string("lantra_dom2=") + std::string(out).substr(0, 100) + "; a=b";
  // A value cut to 100 characters is not taken as a cookie at all.
  EXPECT_EQ(LantraValidV43Cookie(cut.c_str(), "alice", kClient, kAgent, raw, s_), V44_NO_COOKIE);
  g_now += 15 * 60;
  EXPECT_EQ(LantraValidV43Cookie(header.c_str(), "alice", kClient, kAgent, raw, s_), V44_COOKIE_EXPIRED);
  // Two cookies of the same user and time differ in their identifier.
  char again[kV43EncodedSize];
  ASSERT_TRUE(LantraNewV43Cookie("alice", "123456", "sh", kClient, kAgent, 0x0100007f, 443, again, s_));
  EXPECT_STRNE(out, again);
}

TEST(UrlCode, EncodeAndDecode) {
  const uint8_t in[] = {'A', 'z', '0', '*', '-', '.', '@', '_', ' ', '/', ':', '?', '+', 0, 0xff};
  char out[3 * sizeof in + 1];
  // Letters, digits and *-.@_ pass through, space becomes +, everything else %XX in upper-case
  // hex; the return value is the encoded length.
  size_t n = UrlEncode(in, sizeof in, out);
  EXPECT_EQ(n, std::strlen(out));
  EXPECT_STREQ(out, "Az0*-.@_+%2F%3A%3F%2B%00%FF");

  // Decoding accepts either hex case, keeps malformed escapes and a lone % as typed, turns + into
  // a space, stops at ; or a space with ended true, and stops at capacity with ended false.
  struct Case {
    const char* in;
    size_t capacity;
    const char* want;
    size_t length;
    bool ended;
  } cases[] = {
      {"a%2fb%2F", 16, "a/b/", 4, true},    {"%zz%4", 16, "%zz%4", 5, true}, {"a+b;c", 16, "a b", 3, true},
      {"ab cd", 16, "ab", 2, true},          {"abcdef", 3, "abc", 3, false},  {"%41%42", 16, "AB", 2, true},
      {"%", 16, "%", 1, true},
  };
  for (const Case& c : cases) {
    uint8_t buf[16] = {};
    // Starting ended at the opposite of the expected value shows that UrlDecode writes it.
    bool ended = !c.ended;
    size_t n = UrlDecode(c.in, buf, c.capacity, &ended);
    EXPECT_EQ(n, c.length) << c.in;
    EXPECT_EQ(ended, c.ended) << c.in;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), c.want) << c.in;
  }
}

TEST_F(CookieTest, HeadersKeepTheirTextAndAddAttributesAfter) {
  CookieAttributes ext;
  // Default attributes give HttpOnly alone, followed by the no-cache lines.
  EXPECT_EQ(FormatCookieHeader(CookieHeader::kLocal, "V", s_, ext),
            "Set-Cookie: vexa-local=V; path=/; HttpOnly\r\nPragma: no-cache\r\nCache-control: no-cache\r\n"
            "Expires: Mon, 01 Jan 1990 00:00:00 GMT\r\n");
  CookieAttributes filter{false, true, false};
  EXPECT_EQ(FormatCookieHeader(CookieHeader::kDomain, "V", s_, filter),
            "Set-Cookie: crumbtool=V; path=/; domain=.example.com; HttpOnly; Secure\r\n");
  CookieAttributes handoff{true, true, true};
  EXPECT_EQ(FormatCookieHeader(CookieHeader::kLegacy, "V", s_, CookieAttributes{false, false, true}),
            "Set-Cookie: lantra_dom2=V; path=/; domain=.example.com; HttpOnly\r\n");
  EXPECT_EQ(FormatCookieHeader(CookieHeader::kLocal, "V", s_, handoff).substr(0, 71),
            "Set-Cookie: vexa-local=V; path=/; HttpOnly; Secure; SameSite=None\r\nPrag");
  // The handle cookie gets no-cache lines even with every flag off; the largest 32-bit value
  // prints in full.
  EXPECT_EQ(FormatHandleCookie(4294967295ul, CookieAttributes{false, false, false}),
            "Set-Cookie: KelHandle=4294967295; path=/; HttpOnly\r\nPragma: no-cache\r\nCache-control: no-cache\r\n"
            "Expires: Mon, 01 Jan 1990 00:00:00 GMT\r\n");
  EXPECT_FALSE(CookieAttributesFor(s_, true, false).secure);
  EXPECT_TRUE(CookieAttributesFor(s_, true, true).cross_site);
  s_.RequireSecure = 1;
  EXPECT_TRUE(CookieAttributesFor(s_, false, false).secure);
  EXPECT_FALSE(CookieAttributesFor(s_, false, false).cross_site);
  EXPECT_TRUE(UseDomainCookie(s_, "WWW.Example.COM"));
  EXPECT_FALSE(UseDomainCookie(s_, "www.example.org"));
  s_.UseDomain = 0;
  EXPECT_FALSE(UseDomainCookie(s_, "www.example.com"));
}

}  // namespace
}  // namespace lantra
