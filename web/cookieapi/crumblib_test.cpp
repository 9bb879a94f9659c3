/*
 * Tests the cookie API from its pieces up: the tag area's split, set and join, the uuencode
 * mapping and tag encryption, then the C functions against an agent running in this process, the
 * page object, the command-line parser and runner, and the installed program run in a child
 * process. Each fixture case starts with the test clock fixed and instance 1's bindings and schema
 * seeded, and ends with LantraTerm. Cases that expect settings call StartAgent first; cases that
 * check missing settings call the API before it, or never call it. The helpers hand each returned
 * text to Take, which copies it and releases it.
 */
#include "web/cookieapi/crumblib.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "authclient/testsupport.h"
#include "platform/kobj/kobj.h"
#include "web/agent.h"
#include "web/cookie.h"
#include "web/cookieapi/crumbtool_cli.h"
#include "web/cookieapi/crumbtool_object.h"
#include "web/cookieapi/fetch.h"
#include "web/cookieapi/tagcrypt.h"
#include "web/cookieapi/tags.h"
#include "web/cookieapi_block.h"
#include "web/metabase_ops.h"
#include "web/properties.h"
#include "web/timebase.h"
#include "runtime/cert/rc5.h"

namespace lantra::cookieapi {
namespace {

using namespace qv::mb;

// Client address and browser string sent with every request; a cookie is tied to them, so the same
// cookie from another address reads as no cookie.
constexpr char kClient[] = "192.0.2.10";
constexpr char kBrowser[] = "Mozilla/5.0 test";

// Root of the build tree, from QV_BUILD_DIR or else the current directory; the agent library and
// the installed program are found under it.
std::string BuildDir() {
  const char* build = std::getenv("QV_BUILD_DIR");
  return build ? build : ".";
}

// Takes a returned text and releases it.
std::string Take(char* text) {
  // A null result becomes the text "<null>" so cases can compare it with EXPECT_EQ; the pointer is
  // passed to VexaFreeMemory either way.
  std::string s = text ? text : "<null>";
  VexaFreeMemory(text);
  return s;
}

// "vexa-local=v; path=/; HttpOnly" -> "vexa-local=v"
std::string CookieOf(const std::string& header) { return header.substr(0, header.find(';')); }

// Builds a tag area: each entry followed by a NUL, then one more NUL ending the area, so
// Area({"a=1"}) is "a=1\0\0" and Area({}) is a single NUL.
std::string Area(const std::vector<std::string>& entries) {
  std::string a;
  for (const auto& e : entries) a += e + '\0';
  return a + '\0';
}

// SetTag drops any entry with the same name and puts the new one at the front, and the value may
// itself contain '='. Removing the last entry leaves an area of just the ending NUL, and a null
// area splits into no tags.
TEST(CookieApiTags, SetPutsTheNewEntryFirstAndDropsTheOld) {
  std::string area = Area({"a=1", "ab=2", "b=3"});
  TagList tags = SplitTags(reinterpret_cast<const uint8_t*>(area.data()), area.size());
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_STREQ(FindTag(tags, "a"), "1");  // "ab=" does not match "a"
  EXPECT_EQ(FindTag(tags, "c"), nullptr);
  SetTag(tags, "b", "x=y");
  EXPECT_EQ(JoinTags(tags), Area({"b=x=y", "a=1", "ab=2"}));
  EXPECT_TRUE(RemoveTag(tags, "ab"));
  EXPECT_FALSE(RemoveTag(tags, "ab"));
  EXPECT_TRUE(RemoveTag(tags, "b"));
  EXPECT_TRUE(RemoveTag(tags, "a"));
  EXPECT_EQ(JoinTags(tags), std::string(1, '\0'));
  EXPECT_TRUE(SplitTags(nullptr, 0).empty());
}

// Seven bytes pad to three groups of three, giving twelve characters: three zero bytes give four
// spaces, three 0xff bytes four '_', and 0x41 with two zero pad bytes gives "00" and two spaces.
// Decoding returns all nine bytes, pad included.
TEST(CookieApiTagCrypt, UuencodeMapping) {
  const uint8_t bytes[] = {0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x41};
  // Each 6-bit group plus 0x20; the last group padded with zeros.
  EXPECT_EQ(UuEncode(bytes, sizeof bytes), std::string("    ____00  "));
  std::string back;
  ASSERT_TRUE(UuDecode("    ____00  ", &back));
  EXPECT_EQ(back, std::string("\0\0\0\xff\xff\xff\x41\0\0", 9));
  EXPECT_FALSE(UuDecode("ab", &back));  // lower case is outside the mapping
}

// Raw encrypted data is a two-byte length, then the bytes, then uuencoded. For n = 10 that is 12
// raw bytes and 16 characters, matching (n + 2 + 2) / 3 * 4. Every character stays in the
// mapping's range 0x20..0x5f.
TEST(CookieApiTagCrypt, RoundTripsEveryLengthAndFollowsTheTailRule) {
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Lengths around the 8-byte block: empty, short tails, whole blocks and a long value.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 23u, 100u}) {
    SCOPED_TRACE(n);
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>('a' + i % 26));
    std::string text, back;
    ASSERT_TRUE(EncryptTagValue(key, plain, &text));
    EXPECT_EQ(text.size(), (n + 2 + 2) / 3 * 4);
    for (char c : text) EXPECT_TRUE(c >= 0x20 && c <= 0x5f);
    ASSERT_TRUE(DecryptTagValue(key, text, &back));
    EXPECT_EQ(back, plain);
  }
  // 10 bytes: one CBC block, two bytes masked with E(that ciphertext block).
  std::string text, raw;
  ASSERT_TRUE(EncryptTagValue(key, "0123456789", &text));
  ASSERT_TRUE(UuDecode(text, &raw));
  // The first two raw bytes hold the length: 10, then 0.
  EXPECT_EQ(raw[0], 10);
  EXPECT_EQ(raw[1], 0);
  // Rebuilds the expected first block by hand with the same key: the plaintext XORed with
  // kCookieApiIv, then encrypted once.
  qv::rc5::Schedule schedule;
  ASSERT_TRUE(qv::rc5::Setup(&schedule, key, 8));
  uint8_t block[8];
  std::memcpy(block, "01234567", 8);
  for (int i = 0; i < 8; ++i) block[i] ^= kCookieApiIv[i];
  qv::rc5::EncryptBlock(schedule, block);
  EXPECT_EQ(std::memcmp(raw.data() + 2, block, 8), 0);
  // Encrypting that ciphertext block once more gives the mask for the two tail bytes.
  qv::rc5::EncryptBlock(schedule, block);
  EXPECT_EQ(static_cast<uint8_t>(raw[10]), static_cast<uint8_t>('8' ^ block[0]));
  EXPECT_EQ(static_cast<uint8_t>(raw[11]), static_cast<uint8_t>('9' ^ block[1]));
  // A stored length past the data is cut to the data.
  raw[0] = static_cast<char>(0xff);
  // With the first length byte set to 0xff the stored length is 255, but only 10 data bytes follow
  // the 2-byte header of the 12 raw bytes, so 10 bytes come back.
  std::string back;
  ASSERT_TRUE(DecryptTagValue(key, UuEncode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), &back));
  EXPECT_EQ(back.size(), raw.size() - 2);
  // Empty text has no length header, so decryption fails.
  EXPECT_FALSE(DecryptTagValue(key, "", &back));
}

// Time the replaced clock reports; it is a global because the clock lambda captures nothing.
int64_t g_later = 0;

// A running agent serving instance 1 in this process.
class CookieApiTest : public ::testing::Test {
 protected:
  // Fixes the test clock, gives instance 1 its bindings and seeds the schema; the status read for
  // instance 1 must succeed before any case runs.
  void SetUp() override {
    kel::test::SetTime(kel::test::kTime);
    ASSERT_EQ(Lantra_SetBindings("/LM/W3SVC/1", {":80:"}, {":443:"}), S_OK);
    ASSERT_EQ(LantraSeedSchema(), S_OK);
    uint32_t status = 0;
    ASSERT_EQ(Lantra_GetStatus(nullptr, "/LM/W3SVC/1", &status), S_OK);
  }
  // LantraTerm runs after every case, whether or not StartAgent was called.
  void TearDown() override { LantraTerm(); }

  // Loads the auth client library from the build tree and caches instance 1's settings, which
  // NewCookie and several cases read through settings_.
  void StartAgent() {
    ASSERT_TRUE(LantraInitWith((BuildDir() + "/lib/libauthclient.so").c_str()));
    settings_ = LantraGetCachedSettings("1");
    ASSERT_NE(settings_, nullptr);
  }

  // Issues a cookie for `user` bound to kClient and kBrowser, with an optional tag area; an empty
  // area is passed as null. The buffer is sized by V44CookieBufferSize for that area, and the
  // result is prefixed with kLocalCookie to form the request's cookie text.
  std::string NewCookie(const std::string& tags_area = "", const char* user = "alice") {
    std::vector<char> out(V44CookieBufferSize(tags_area.size()));
    EXPECT_TRUE(LantraNewV44Cookie(user, "nonce", "shell-text", kClient, kBrowser,
                                   tags_area.empty() ? nullptr : reinterpret_cast<const uint8_t*>(tags_area.data()),
                                   tags_area.size(), out.data(), *settings_));
    return std::string(kLocalCookie) + out.data();
  }

  // Wrappers for instance 1 with an empty REMOTE_USER; `encrypted` set to 1 encrypts the value on
  // set and decrypts it on get.
  std::string Get(const std::string& cookie, const char* tag, int encrypted = 0) {
    return Take(VexaGetTagField(1, cookie.c_str(), "", kClient, kBrowser, tag, encrypted));
  }
  std::string Set(const std::string& cookie, const char* tag, const char* data, int encrypted = 0) {
    return Take(VexaSetTagField(1, cookie.c_str(), "", kClient, kBrowser, tag, data, encrypted));
  }

  kel::test::TempRoot root_;
  // Instance 1's cached settings; null until StartAgent.
  LANTRA_SETTINGS* settings_ = nullptr;
};

// Before StartAgent every call reports VEXA_NO_SETTINGS. After it only instance 1 is served, so
// instances 0, -1, 2 and 256 still report it.
TEST_F(CookieApiTest, WithoutTheAgentOrItsInstanceTheSettingsAreMissing) {
  std::string cookie = "vexa-local=x";
  EXPECT_EQ(Take(VexaGetUserName(1, cookie.c_str(), "", kClient, kBrowser)), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_NO_SETTINGS);
  EXPECT_EQ(Set(cookie, "t", "v"), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_NO_SETTINGS);
  StartAgent();
  for (int instance : {0, -1, 2, 256}) {
    SCOPED_TRACE(instance);
    EXPECT_EQ(Take(VexaGetShellField(instance, cookie.c_str(), "", kClient, kBrowser)), "<null>");
    EXPECT_EQ(VexaGetLastError(), VEXA_NO_SETTINGS);
  }
}

TEST_F(CookieApiTest, UserAndShellComeFromAValidCookieOnly) {
  StartAgent();
  std::string cookie = NewCookie();
  EXPECT_EQ(Take(VexaGetUserName(1, cookie.c_str(), nullptr, kClient, kBrowser)), "alice");
  EXPECT_EQ(VexaGetLastError(), VEXA_OK);
  EXPECT_EQ(Take(VexaGetShellField(1, cookie.c_str(), "alice", kClient, kBrowser)), "shell-text");
  struct Case {
    const char* what;
    std::string cookie;
    const char* client;
  };
  std::string tampered = cookie;
  // Swapping one character between 'A' and 'B' always changes it, whatever it was, so the cookie's
  // check must fail.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  // Each case must read as no cookie: no vexa-local cookie at all, a changed body, and a valid
  // cookie sent from another address.
  const std::vector<Case> cases = {
      {"no cookie", "other=1", kClient},
      {"tampered", tampered, kClient},
      {"other client", cookie, "192.0.2.99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Take(VexaGetUserName(1, c.cookie.c_str(), "", c.client, kBrowser)), "<null>");
    EXPECT_EQ(VexaGetLastError(), VEXA_NO_COOKIE);
  }
  // Sixteen minutes past issue; the clock is reset to nullptr afterwards so later cases use the
  // real one.
  g_later = LocalTime() + 16 * 60;  // past ExpireAfter (15 minutes)
  SetLocalClockForTesting([] { return g_later; });
  EXPECT_EQ(Take(VexaGetUserName(1, cookie.c_str(), "", kClient, kBrowser)), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_NO_COOKIE);
  SetLocalClockForTesting(nullptr);
}

// No StartAgent here: argument errors must be reported as VEXA_BAD_ARGUMENT, not VEXA_NO_SETTINGS.
TEST_F(CookieApiTest, ArgumentsAreChecked) {
  std::string cookie = "vexa-local=x";
  // The tag name is checked before the agent is asked.
  EXPECT_EQ(Get(cookie, ""), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_BAD_ARGUMENT);
  EXPECT_EQ(Set(cookie, "", "v"), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_BAD_ARGUMENT);
  EXPECT_EQ(Take(VexaDeleteTagField(1, cookie.c_str(), "", kClient, kBrowser, "")), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_BAD_ARGUMENT);
  EXPECT_EQ(Take(VexaGetUserName(1, nullptr, "", kClient, kBrowser)), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_BAD_ARGUMENT);
  EXPECT_EQ(Set(cookie, "t", nullptr), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_BAD_ARGUMENT);
  // Code 104's text is the invalid-argument message; code 0 has no text and gives null.
  EXPECT_STREQ(VexaResultText(104), "Failed to process Vexa cookie data. Invalid argument passed.");
  EXPECT_EQ(VexaResultText(0), nullptr);
}

// A fresh cookie has no tag area, so get and delete report VEXA_NO_TAGS. Once an area exists, a
// missing tag gives null with VEXA_OK.
TEST_F(CookieApiTest, TagsAreSetReadAndDeleted) {
  StartAgent();
  std::string plain = NewCookie();
  EXPECT_EQ(Get(plain, "a"), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_NO_TAGS);
  EXPECT_EQ(Take(VexaDeleteTagField(1, plain.c_str(), "", kClient, kBrowser, "a")), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_NO_TAGS);

  // Set returns a full Set-Cookie value; CookieOf cuts off its attributes so the next call can
  // send it back as the request's cookie.
  std::string header = Set(plain, "a", "1");
  ASSERT_EQ(VexaGetLastError(), VEXA_OK);
  EXPECT_EQ(header.rfind("vexa-local=", 0), 0u);
  EXPECT_NE(header.find("; path=/; HttpOnly"), std::string::npos);
  std::string c1 = CookieOf(header);
  std::string c2 = CookieOf(Set(c1, "b", "2"));
  std::string c3 = CookieOf(Set(c2, "a", "second"));
  // One entry of "a", with the second value, first in the area.
  auto parsed = NewParsedCookie(c3.size());
  int domain = 0;
  // Validating the cookie directly exposes the raw tag area, so it can be compared byte for byte.
  ASSERT_EQ(LantraValidV44Cookie(c3.c_str(), nullptr, kClient, kBrowser, parsed.get(), &domain, *settings_),
            V44_VALID_COOKIE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed->tags), parsed->tags_length), Area({"a=second", "b=2"}));
  EXPECT_EQ(Get(c3, "a"), "second");
  EXPECT_EQ(Take(VexaGetUserName(1, c3.c_str(), "", kClient, kBrowser)), "alice");
  EXPECT_EQ(Get(c3, "missing"), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_OK);
  EXPECT_EQ(Take(VexaDeleteTagField(1, c3.c_str(), "", kClient, kBrowser, "missing")), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_OK);

  // Deleting also returns a new Set-Cookie value; chaining the two deletes removes both tags.
  std::string c4 = CookieOf(Take(VexaDeleteTagField(1, c3.c_str(), "", kClient, kBrowser, "a")));
  EXPECT_EQ(Get(c4, "b"), "2");
  std::string c5 = CookieOf(Take(VexaDeleteTagField(1, c4.c_str(), "", kClient, kBrowser, "b")));
  ASSERT_EQ(VexaGetLastError(), VEXA_OK);
  // The only tag gone: the cookie has an empty area.
  EXPECT_EQ(Get(c5, "b"), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_NO_TAGS);
  // The shell field survives all the tag changes.
  EXPECT_EQ(Take(VexaGetShellField(1, c5.c_str(), "", kClient, kBrowser)), "shell-text");
}

// Encryption is deterministic for a given key. Reading plain returns exactly what EncryptTagValue
// gives with the site secret, and reading with 1 returns the original value, for lengths 0 to 27.
TEST_F(CookieApiTest, EncryptedTagsReadPlainGiveTheStoredText) {
  StartAgent();
  for (const char* value : {"", "x", "seven77", "exactly8", "a longer value of 27 bytes."}) {
    SCOPED_TRACE(value);
    std::string c = CookieOf(Set(NewCookie(), "secret", value, 1));
    ASSERT_EQ(VexaGetLastError(), VEXA_OK);
    std::string stored;
    ASSERT_TRUE(EncryptTagValue(settings_->secret, value, &stored));
    EXPECT_EQ(Get(c, "secret"), stored);
    EXPECT_EQ(Get(c, "secret", 1), value);
  }
}

TEST_F(CookieApiTest, TheDomainCookieIsAnsweredWithADomainHeader) {
  // Saves the domain settings for instance 1 before the agent starts, so the settings it caches
  // include them.
  LANTRA_SETTINGS s;
  ASSERT_EQ(Lantra_LoadSettings(nullptr, "/LM/W3SVC/1", &s), S_OK);
  s.UseDomain = 1;
  s.RequireSecure = 1;
  std::strcpy(s.DomainName, ".example.com");
  ASSERT_EQ(Lantra_SaveSettings(nullptr, "/LM/W3SVC/1", &s), S_OK);
  StartAgent();
  std::string local = NewCookie();
  // Renames the issued cookie to the site's domain cookie name, keeping its body.
  std::string domain = std::string(settings_->CookieName) + local.substr(std::strlen(kLocalCookie));
  std::string header = Set(domain, "t", "v");
  ASSERT_EQ(VexaGetLastError(), VEXA_OK);
  // The reply uses the domain cookie's name and carries the domain and the Secure flag that
  // RequireSecure asks for.
  EXPECT_EQ(header.rfind("crumbtool=", 0), 0u);
  EXPECT_NE(header.find("; path=/; domain=.example.com; HttpOnly; Secure"), std::string::npos);
  EXPECT_EQ(Get(CookieOf(header), "t"), "v");
}

TEST_F(CookieApiTest, AStalledAgentCostsABoundedWait) {
  // Objects that nobody answers on: an agent stuck before its reply.
  qv::kobj::Mutex mutex;
  qv::kobj::Event request, ready;
  qv::kobj::SharedMemory memory;
  // Creating the shared mutex, events and memory under the agent's names makes an agent look
  // present while nothing replies.
  ASSERT_EQ(mutex.Create(kSharedMutex, false), qv::kobj::OpenStatus::Created);
  ASSERT_TRUE(qv::kobj::IsOpen(request.Create(kSharedRequest, false, false)));
  ASSERT_TRUE(qv::kobj::IsOpen(ready.Create(kSharedReady, false, false)));
  ASSERT_TRUE(qv::kobj::IsOpen(memory.Create(kSharedObject, kSharedSize)));
  LANTRA_SETTINGS s;
  int32_t delta = 0;
  // With no reply, the fetch must give up after the wait of 50 passed to it and return false.
  EXPECT_FALSE(FetchAgentSettings(1, &s, &delta, 50));
  // A wrong-sized block is refused too.
  memory.Close();
  // A 12-byte block under the same name does not have kSharedSize, and the fetch refuses it.
  ASSERT_TRUE(qv::kobj::IsOpen(memory.Create(kSharedObject, 12)));
  EXPECT_FALSE(FetchAgentSettings(1, &s, &delta, 50));
}

// A forked child starts the agent and writes one byte through the pipe saying whether that worked;
// pause keeps it alive until the parent kills it.
TEST_F(CookieApiTest, AnAgentThatDiedLeavesNothingToWaitFor) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = LantraInitWith((BuildDir() + "/lib/libauthclient.so").c_str()) && LantraGetCachedSettings("1");
    char c = ok ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child's byte arrives, so the agent is up before the first fetch.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  LANTRA_SETTINGS s;
  int32_t delta = 0;
  EXPECT_TRUE(FetchAgentSettings(1, &s, &delta));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Killed without stopping: its objects went with it.
  EXPECT_FALSE(FetchAgentSettings(1, &s, &delta));
  // With the agent gone, the API reports VEXA_NO_SETTINGS.
  EXPECT_EQ(Take(VexaGetUserName(1, "vexa-local=x", "", kClient, kBrowser)), "<null>");
  EXPECT_EQ(VexaGetLastError(), VEXA_NO_SETTINGS);
}

// The object form over a page's server variables.
struct FakePage : CrumbtoolRequest, CrumbtoolResponse {
  // Server variables ServerVariable answers from; a missing key reads as absent.
  std::map<std::string, std::string> vars;
  // Every header added, in order, for the case to inspect.
  std::vector<std::pair<std::string, std::string>> headers;
  bool ServerVariable(const char* name, std::string* value) override {
    auto it = vars.find(name);
    if (it == vars.end()) return false;
    *value = it->second;
    return true;
  }
  bool AddHeader(const char* name, const std::string& value) override {
    headers.emplace_back(name, value);
    return true;
  }
};

// Before OnStartPage there is no request to read, so the result is kNoPage. A missing tag area
// still gives kOk, with the library's code in error(), empty output and no header. Removing
// REMOTE_ADDR makes the next call return kMissingVariable.
TEST_F(CookieApiTest, ObjectReadsTheRequestAndAddsTheHeader) {
  StartAgent();
  FakePage page;
  page.vars = {{"INSTANCE_ID", "1"}, {"HTTP_COOKIE", NewCookie()}, {"REMOTE_ADDR", kClient},
               {"HTTP_USER_AGENT", kBrowser}};
  ICrumbtool tool;
  std::string out;
  EXPECT_EQ(tool.VexaGetUserName(&out), CrumbtoolStatus::kNoPage);
  tool.OnStartPage(&page, &page);
  EXPECT_EQ(tool.VexaGetUserName(&out), CrumbtoolStatus::kOk);
  EXPECT_EQ(out, "alice");
  EXPECT_EQ(tool.VexaGetTagField("t", false, &out), CrumbtoolStatus::kOk);
  EXPECT_EQ(tool.error(), VEXA_NO_TAGS);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(page.headers.empty());
  ASSERT_EQ(tool.VexaSetTagField("t", "v", true, &out), CrumbtoolStatus::kOk);
  EXPECT_EQ(tool.error(), 0);
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0].first, "Set-Cookie");
  EXPECT_EQ(page.headers[0].second, out);
  // Sends the new cookie back as the next request's cookie.
  page.vars["HTTP_COOKIE"] = CookieOf(out);
  EXPECT_EQ(tool.VexaGetTagField("t", true, &out), CrumbtoolStatus::kOk);
  EXPECT_EQ(out, "v");
  page.vars.erase("REMOTE_ADDR");
  EXPECT_EQ(tool.VexaDeleteTagField("t", &out), CrumbtoolStatus::kMissingVariable);
  tool.OnEndPage();
}

// The command line.
struct ToolRun {
  int code;
  std::string out, err;
};

// Runs RunCrumbtool in this process with `env` as the environment, capturing the exit code,
// standard output and standard error.
ToolRun RunTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::ostringstream out, err;
  auto lookup = [&](const char* name, std::string* value) {
    auto it = env.find(name);
    if (it == env.end()) return false;
    *value = it->second;
    return true;
  };
  int code = RunCrumbtool(args, lookup, out, err);
  return {code, out.str(), err.str()};
}

// Each argument list must give exit 1 and standard error starting with "Error: ", the reason and
// the usage line, followed by the command list.
TEST(CrumbtoolArgs, EveryUsageError) {
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{}, "Insufficient arguments."},
      {{"-g"}, "Insufficient arguments."},
      {{"-g", "-s", "-user"}, "Multiple commands."},
      {{"-g", "-user", "-shell"}, "Multiple tags or no command specified."},
      {{"-tag", "a", "-g"}, "Multiple tags or no command specified."},
      {{"-g", "-tag"}, "Missing tag name argument."},
      {{"-g", "-tag", "-e"}, "Missing tag name argument."},
      {{"-s", "-tag", "a", "-data", "1", "-data", "2"}, "Multiple data or no command specified."},
      {{"-data", "x", "-s"}, "Multiple data or no command specified."},
      {{"-s", "-tag", "a", "-data"}, "Missing data field argument."},
      {{"-g", "-x"}, "Invalid argument switch."},
      {{"-g", "user"}, "Unexpected argument."},
      {{"-e", "-e"}, "No command specified."},
      {{"-g", "-e"}, "Missing data type."},
      {{"-d", "-user"}, "Missing data type."},
      {{"-s", "-tag", "a"}, "Missing data type or data field contents."},
      {{"-s", "-user", "-data", "x"}, "Missing data type or data field contents."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ToolRun r = RunTool(c.args, {});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_EQ(r.err.rfind(std::string("Error: ") + c.why +
                              "\n\nUsage: crumbtool [[-g|-s|-d] -e] [[-shell|-user|-tag|-data] <tag|data>]\n\n",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("-d -tag <name>"), std::string::npos);
  }
  CrumbtoolArgs a;
  // Switches match in any case, and the data may begin with '-', while a tag name may not.
  EXPECT_EQ(ParseCrumbtoolArgs({"-S", "-E", "-TAG", "t", "-DATA", "-x"}, &a), "");  // switches ignore case
  EXPECT_EQ(a.command, Command::kSet);
  EXPECT_TRUE(a.encrypted);
  EXPECT_EQ(a.tag, "t");
  EXPECT_EQ(a.data, "-x");
}

// Checks run in order: a missing HTTP_COOKIE gives exit 2 before the library is asked, and a
// cookie with no agent gives exit 3. With the agent running, results print without a line end. A
// missing tag prints nothing with exit 0. After the delete the area is empty, so a get exits 3
// with the library's text.
TEST_F(CookieApiTest, ToolPrintsTheResultWithoutALineEnd) {
  std::map<std::string, std::string> env = {
      {"INSTANCE_ID", "1"}, {"REMOTE_ADDR", kClient}, {"HTTP_USER_AGENT", kBrowser}};
  ToolRun r = RunTool({"-g", "-user"}, env);
  EXPECT_EQ(r.code, kExitEnvironment);
  EXPECT_EQ(r.err, "Missing environment variable, must be executed from CGI environment.");
  env["HTTP_COOKIE"] = "vexa-local=x";
  r = RunTool({"-g", "-user"}, env);
  EXPECT_EQ(r.code, kExitLibrary);
  EXPECT_EQ(r.err,
            "Error: Failed to process Vexa cookie data. Cannot access web access protection configuration data.\n");
  StartAgent();
  env["HTTP_COOKIE"] = NewCookie();
  r = RunTool({"-g", "-user"}, env);
  EXPECT_EQ(r.code, kExitOk);
  EXPECT_EQ(r.out, "alice");
  r = RunTool({"-s", "-e", "-tag", "t", "-data", "v"}, env);
  ASSERT_EQ(r.code, kExitOk);
  env["HTTP_COOKIE"] = CookieOf(r.out);
  r = RunTool({"-g", "-e", "-tag", "t"}, env);
  EXPECT_EQ(r.out, "v");
  r = RunTool({"-g", "-tag", "none"}, env);
  EXPECT_EQ(r.code, kExitOk);
  EXPECT_EQ(r.out, "");
  r = RunTool({"-d", "-tag", "t"}, env);
  EXPECT_EQ(r.code, kExitOk);
  env["HTTP_COOKIE"] = CookieOf(r.out);
  r = RunTool({"-g", "-tag", "t"}, env);
  EXPECT_EQ(r.code, kExitLibrary);
  EXPECT_EQ(r.err, "Error: Failed to process Vexa cookie data. Third party data tag was not found.\n");
}

// The installed program, as a CGI program runs it, against the agent of
// this process.
ToolRun RunProgram(const std::string& args, const std::string& env) {
  // env -i starts the program with only TAVRIK_ROOT and the given variables; 2>&1 folds standard
  // error into the captured output, so err stays empty.
  std::string cmd = "env -i TAVRIK_ROOT='" + std::string(std::getenv("TAVRIK_ROOT")) + "' " + env + " " + BuildDir() +
                    "/bin/crumbtool " + args + " 2>&1";
  ToolRun r{-1, "", ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  // A run that ends by a signal, or never runs, reports -1.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The program runs in its own process and still reaches instance 1's agent in this one. --help is
// answered before the environment is read, so it succeeds with no variables.
TEST_F(CookieApiTest, TheProgramAsksTheAgentOfAnotherProcess) {
  std::string env = std::string("INSTANCE_ID=1 REMOTE_ADDR=") + kClient + " HTTP_USER_AGENT='" + kBrowser + "'";
  ToolRun r = RunProgram("-g -user", env);
  EXPECT_EQ(r.code, kExitEnvironment);
  EXPECT_EQ(RunProgram("-g", env).code, kExitUsage);
  EXPECT_EQ(RunProgram("--help", "").code, kExitOk);
  StartAgent();
  r = RunProgram("-g -user", env + " HTTP_COOKIE='" + NewCookie() + "'");
  EXPECT_EQ(r.code, kExitOk);
  EXPECT_EQ(r.out, "alice");
}

}  // namespace
}  // namespace lantra::cookieapi
