/*
 * Exercises the management pages, the command line and the web administration page against a store
 * the fixture prepares. SnapinTest freezes the local clock, gives site 1 a plain and a secure
 * binding and site 2 only a plain one, seeds the schema, and saves each site's settings once so
 * each holds its own secret. ScriptedPrompter answers questions from a table and records the ids
 * of messages and questions, which the tests compare. Cli runs RunGatesnap non-interactively on
 * string streams, so unanswered questions are No. Within a test the steps run in order and each
 * sees the store left by the ones before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "authclient/testsupport.h"
#include "platform/resolver/resolver.h"
#include "web/metabase_ops.h"
#include "web/formatter.h"
#include "web/settings.h"
#include "web/snapin/admin_page.h"
#include "web/snapin/domain_config.h"
#include "web/snapin/domain_secret.h"
#include "web/snapin/gatesnap_cli.h"
#include "web/snapin/protection.h"
#include "web/snapin/site_page.h"
#include "web/timebase.h"

namespace lantra::snapin {
namespace {

using namespace qv::mb;

// Site 1 has the agent and a secure binding; site 2 has neither, as the tests below rely on.
constexpr char kSite[] = "/LM/W3SVC/1";
constexpr char kSite2[] = "/LM/W3SVC/2";

// Answers questions from a script and records what was shown and asked.
struct ScriptedPrompter : Prompter {
  // Questions missing from the map are answered No.
  std::map<int, bool> answers;
  // Ids in call order, so tests can check which messages and questions came and how often.
  std::vector<int> shown, asked;
  void Show(int id, const std::string&) override { shown.push_back(id); }
  bool Ask(int id, const std::string&) override {
    asked.push_back(id);
    return answers.count(id) ? answers[id] : false;
  }
};

// Time returned by the test clock; no test here changes it.
int64_t g_now = 1700000000;

class SnapinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLocalClockForTesting([] { return g_now; });
    // Site 1 gets one plain and one secure binding and site 2 only a plain one; the
    // require-secure, redirect and domain tests depend on this.
    ASSERT_EQ(Lantra_SetBindings(kSite, {":80:www.example.com"}, {":443:www.example.com"}), S_OK);
    ASSERT_EQ(Lantra_SetBindings(kSite2, {":80:web2.example.com"}, {}), S_OK);
    ASSERT_EQ(LantraSeedSchema(), S_OK);
    uint32_t status = 0;
    // Both sites must be readable from the store before any test runs.
    ASSERT_EQ(Lantra_GetStatus(nullptr, kSite, &status), S_OK);
    ASSERT_EQ(Lantra_GetStatus(nullptr, kSite2, &status), S_OK);
    // Sets site 1's status; the tests treat site 1 as having the agent and site 2 as not.
    ASSERT_EQ(Lantra_SetStatus(nullptr, kSite, 3), S_OK);
    // Pages opened and saved once: each site stores its own secret.
    for (const char* site : {kSite, kSite2}) {
      LANTRA_SETTINGS s;
      ASSERT_EQ(Lantra_LoadSettings(nullptr, site, &s), S_OK);
      ASSERT_EQ(Lantra_SaveSettings(nullptr, site, &s), S_OK);
    }
  }
  // Undoes the process-wide hooks so one test's clock, resolver or cached settings cannot leak
  // into the next.
  void TearDown() override {
    FreeAllSettings();
    SetLocalClockForTesting(nullptr);
    qv::resolver::SetForProcess(nullptr);
  }
  // Reads a dword from the site's Lantra key; tests expect it to rise on every save and stay put
  // on a refusal, which tells whether anything was written.
  static int32_t LastSaved(const char* site) {
    Key key;
    uint32_t v = 0;
    EXPECT_EQ(OpenKeyRetry(std::string(site) + "/Lantra", METADATA_PERMISSION_READ, &key), S_OK);
    EXPECT_EQ(key.GetDword("", 0x20019, &v), S_OK);
    return static_cast<int32_t>(v);
  }
  // Copies a site's stored secret through the settings API.
  static void Secret(const char* site, uint8_t out[kSecretSize]) {
    LANTRA_SETTINGS s;
    ASSERT_EQ(Lantra_LoadSettings(nullptr, site, &s), S_OK);
    std::memcpy(out, s.secret, kSecretSize);
  }
  // Temporary directory for secret files, owned by root_.
  std::string Dir() { return root_.path(); }

  kel::test::TempRoot root_;
  ScriptedPrompter prompter_;
};

TEST_F(SnapinTest, SavingTheSitePageMovesLastSavedTimeAndTheAgentReloads) {
  // The agent's cache, keyed by site number, starts with an expiration of 15.
  LANTRA_SETTINGS* cached = LantraGetCachedSettings("1");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->ExpireAfter, 15);
  SitePage page;
  HRESULT hr;
  ASSERT_EQ(LoadSitePage(kSite, &page, &hr), 0);
  EXPECT_TRUE(page.enabled);
  EXPECT_TRUE(page.secure_port);
  int32_t before = LastSaved(kSite);
  // Three saves within one second: each one is a change.
  for (int32_t minutes : {20, 25, 30}) {
    page.ExpireAfter = minutes;
    ASSERT_EQ(ApplySitePage(kSite, page, false, true, prompter_, &hr), 0);
    int32_t now = LastSaved(kSite);
    // Strictly greater although the clock is frozen, so each save must move the value by itself.
    EXPECT_GT(now, before);
    before = now;
    cached = LantraGetCachedSettings("1");
    ASSERT_NE(cached, nullptr);
    // The cache reflects each save at once, without a restart.
    EXPECT_EQ(cached->ExpireAfter, minutes);
  }
  // Disabling applies the status.
  page.enabled = false;
  ASSERT_EQ(ApplySitePage(kSite, page, false, true, prompter_, &hr), 0);
  uint32_t status = 0;
  ASSERT_EQ(Lantra_GetStatus(nullptr, kSite, &status), S_OK);
  EXPECT_EQ(status, 1u);
}

TEST_F(SnapinTest, ExpirationMustBeOneMinuteToOneDay) {
  SitePage page;
  HRESULT hr;
  ASSERT_EQ(LoadSitePage(kSite, &page, &hr), 0);
  int32_t before = LastSaved(kSite);
  // One step outside each end of the range, and values far outside, are all refused.
  for (int32_t bad : {0, -1, 1441, 9999}) {
    page.ExpireAfter = bad;
    EXPECT_EQ(ApplySitePage(kSite, page, false, true, prompter_, &hr), kBadExpiration);
  }
  // No refused value was saved.
  EXPECT_EQ(LastSaved(kSite), before);
  for (int32_t good : {1, 1440}) {
    page.ExpireAfter = good;
    EXPECT_EQ(ApplySitePage(kSite, page, false, true, prompter_, &hr), 0);
  }
  // Each refusal showed its message once.
  EXPECT_EQ(std::count(prompter_.shown.begin(), prompter_.shown.end(), kBadExpiration), 4);
  EXPECT_EQ(MessageText(kBadExpiration), "Cookie expiration time must be between 1 minute and 1440 minutes (1 day).");
  // The error text carries the code in hex.
  EXPECT_EQ(MessageText(kMetabaseError, static_cast<long>(0x80070005)),
            "An error occured when accessing the Metabase.\nError: 80070005.");
}

TEST_F(SnapinTest, QuestionsGuardTheRiskyBoxes) {
  SitePage page;
  HRESULT hr;
  ASSERT_EQ(LoadSitePage(kSite, &page, &hr), 0);
  ASSERT_EQ(page.DisableOnFail, 1);
  // No answer is set, so the question gets No: true is still returned, yet the box keeps its
  // value.
  EXPECT_TRUE(SetDisableOnFail(&page, false, prompter_));  // No to 1005
  EXPECT_EQ(page.DisableOnFail, 1);
  prompter_.answers[kAskKeepServing] = true;
  EXPECT_TRUE(SetDisableOnFail(&page, false, prompter_));
  EXPECT_EQ(page.DisableOnFail, 0);
  // Redirect needs RequireSecure, which needs a secure binding.
  EXPECT_FALSE(SetRedirectSecure(&page, true, prompter_));
  ASSERT_TRUE(SetRequireSecure(&page, true));
  EXPECT_TRUE(SetRedirectSecure(&page, true, prompter_));  // No to 1018
  EXPECT_EQ(page.RedirectSecure, 0);
  prompter_.answers[kAskRedirect] = true;
  EXPECT_TRUE(SetRedirectSecure(&page, true, prompter_));
  EXPECT_EQ(page.RedirectSecure, 1);
  // The failed redirect attempt asked nothing, so only four questions were recorded.
  EXPECT_EQ(prompter_.asked, (std::vector<int>{kAskKeepServing, kAskKeepServing, kAskRedirect, kAskRedirect}));
  SitePage plain;
  ASSERT_EQ(LoadSitePage(kSite2, &plain, &hr), 0);
  EXPECT_FALSE(SetRequireSecure(&plain, true));  // not enabled, no secure binding
}

TEST_F(SnapinTest, ProtectionMarksHaveThreeStatesAndApplyRecursively) {
  const std::string dir = std::string(kSite) + "/Root/docs", file = dir + "/a.htm";
  HRESULT hr;
  EXPECT_EQ(LoadNodePage(file, &hr).mark, Mark::kClear);
  // Marks the file, then its directory, each without touching what lies below.
  ASSERT_EQ(ApplyNodePage(file, true, false), S_OK);
  ASSERT_EQ(ApplyNodePage(dir, true, false), S_OK);
  // An unmarked file under a protected directory reports inherited.
  NodePage page = LoadNodePage(dir + "/b.htm", &hr);
  EXPECT_TRUE(page.enabled);
  EXPECT_EQ(page.mark, Mark::kInherited);
  EXPECT_EQ(LoadNodePage(dir, &hr).mark, Mark::kProtected);
  // Unprotecting the directory recursively clears the file's own mark.
  ASSERT_EQ(ApplyNodePage(dir, false, true), S_OK);
  EXPECT_EQ(LoadNodePage(file, &hr).mark, Mark::kClear);
  // The site page's protection applies to the root.
  SitePage site;
  ASSERT_EQ(LoadSitePage(kSite, &site, &hr), 0);
  site.protect = true;
  ASSERT_EQ(ApplySitePage(kSite, site, true, true, prompter_, &hr), 0);
  // After the site page protects the root recursively, the file's mark comes from above again.
  EXPECT_EQ(LoadNodePage(file, &hr).mark, Mark::kInherited);
  // Pages of a site without the agent are disabled.
  EXPECT_FALSE(LoadNodePage(std::string(kSite2) + "/Root/x", &hr).enabled);
}

TEST_F(SnapinTest, HostUrlsAreCheckedAndTrimmed) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: invalid
  };
  // A port with no digits is dropped, but digits followed by other characters, a path, another
  // scheme, an empty host or a space make the URL invalid.
  const Case cases[] = {
      {"https://web2.example.com:8443/", "https://web2.example.com:8443"},
      {"http://web_3-a.example.com//", "http://web_3-a.example.com"},
      {"http://h:abc", "http://h"},
      {"http://h:", "http://h"},
      {"http://h:80x", nullptr},
      {"https://h/path", nullptr},
      {"ftp://h", nullptr},
      {"https://", nullptr},
      {"http://h h", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(NormalizeHostUrl(c.in, &out), c.out != nullptr);
    if (c.out) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// Names by table; other names and addresses are unknown.
struct FakeResolver : qv::resolver::Resolver {
  // Name to address, used by Forward.
  std::map<std::string, uint32_t> forward;
  std::map<uint32_t, std::string> reverse;
  // Unknown names report error 11001, the code the lookup-failed message check expects further
  // down.
  qv::resolver::Result Forward(const char* name, uint32_t* address, int* error) override {
    auto it = forward.find(name);
    if (it == forward.end()) {
      *error = 11001;
      return qv::resolver::Result::kNotFound;
    }
    *address = it->second;
    return qv::resolver::Result::kOk;
  }
  // Fails when the name and its terminator do not fit in size, so the copy below fits the buffer.
  qv::resolver::Result Reverse(uint32_t address, char* name, size_t size, int*) override {
    auto it = reverse.find(address);
    if (it == reverse.end() || it->second.size() >= size) return qv::resolver::Result::kNotFound;
    std::strcpy(name, it->second.c_str());
    return qv::resolver::Result::kOk;
  }
};

TEST_F(SnapinTest, DomainConfigurationChecksNameCookieAndHosts) {
  FakeResolver resolver;
  qv::resolver::SetForProcess(&resolver);
  DomainPage page;
  HRESULT hr;
  ASSERT_EQ(LoadDomainPage(kSite, &page, &hr), 0);
  // The cookie name a fresh page starts with.
  EXPECT_EQ(page.CookieName, "crumbtool");
  page.UseDomain = true;
  page.DomainName = "example.com";
  page.MultipleDomains = true;
  page.DomainHosts = {"https://web2.example.com:8443/"};
  // A domain that site 1's binding belongs to is saved without a question.
  ASSERT_EQ(ApplyDomainPage(kSite, page, prompter_, &hr), 0);
  EXPECT_TRUE(prompter_.asked.empty());
  DomainPage back;
  ASSERT_EQ(LoadDomainPage(kSite, &back, &hr), 0);
  // Stored with a leading dot, and the host without its trailing slash.
  EXPECT_EQ(back.DomainName, ".example.com");
  EXPECT_EQ(back.DomainHosts, std::vector<std::string>{"https://web2.example.com:8443"});

  // The reserved name is refused and the stored one kept.
  page.CookieName = "vexa-local";
  // The refusal returns its message id.
  EXPECT_EQ(ApplyDomainPage(kSite, page, prompter_, &hr), kReservedCookieName);
  ASSERT_EQ(LoadDomainPage(kSite, &back, &hr), 0);
  EXPECT_EQ(back.CookieName, "crumbtool");
  page.CookieName = "sso";

  // A domain no binding belongs to: the question, and No keeps the old one.
  page.DomainName = "other.org";
  // With no matching binding the question is asked, gets No by default, and its id is returned.
  EXPECT_EQ(ApplyDomainPage(kSite, page, prompter_, &hr), kAskUnverifiedDomain);
  ASSERT_EQ(LoadDomainPage(kSite, &back, &hr), 0);
  EXPECT_EQ(back.DomainName, ".example.com");
  // The bindings' host names are resolved: a name registered in the domain
  // for the address of the binding's host passes.
  resolver.forward["www.example.com"] = 0x0100007f;
  resolver.reverse[0x0100007f] = "gw.other.org";
  prompter_.asked.clear();
  ASSERT_EQ(ApplyDomainPage(kSite, page, prompter_, &hr), 0);
  EXPECT_TRUE(prompter_.asked.empty());
  ASSERT_EQ(LoadDomainPage(kSite, &back, &hr), 0);
  EXPECT_EQ(back.DomainName, ".other.org");
  EXPECT_EQ(back.CookieName, "sso");
  // A failed look-up is shown, then the question asked; Yes goes on.
  ASSERT_EQ(Lantra_SetBindings(kSite2, {":80:nowhere.test"}, {}), S_OK);
  DomainPage two;
  ASSERT_EQ(LoadDomainPage(kSite2, &two, &hr), 0);
  two.UseDomain = true;
  two.DomainName = ".example.com";
  prompter_.answers[kAskUnverifiedDomain] = true;
  prompter_.shown.clear();
  ASSERT_EQ(ApplyDomainPage(kSite2, two, prompter_, &hr), 0);
  // The failed lookup is shown once; the question then gets Yes and the page is saved.
  EXPECT_EQ(prompter_.shown, std::vector<int>{kLookupFailed});
  EXPECT_EQ(MessageText(kLookupFailed, 11001), "Failed gethostbyname() call.\nError: 11001.");
  // Emptying the host list is saved too.
  page.DomainHosts.clear();
  // Saving an empty list replaces the stored hosts rather than keeping them.
  ASSERT_EQ(ApplyDomainPage(kSite, page, prompter_, &hr), 0);
  ASSERT_EQ(LoadDomainPage(kSite, &back, &hr), 0);
  EXPECT_TRUE(back.DomainHosts.empty());
}

TEST_F(SnapinTest, SecretFilesCarryTheSecretBetweenSites) {
  const std::string file = Dir() + "/domain.qvi";
  // Checks run before the file is created: mismatch first, then length, where 5 and 33 characters
  // get the same id; no file is left behind.
  EXPECT_EQ(ExportSecret(kSite, file, "secret1", "secret2", prompter_), kPasswordsDiffer);
  EXPECT_EQ(ExportSecret(kSite, file, "short", "short", prompter_), kPasswordTooShort);
  EXPECT_EQ(ExportSecret(kSite, file, std::string(33, 'x'), std::string(33, 'x'), prompter_), kPasswordTooShort);
  EXPECT_FALSE(std::filesystem::exists(file));
  // A missing directory fails at creation.
  EXPECT_EQ(ExportSecret(kSite, Dir() + "/missing/domain.qvi", "secret1", "secret1", prompter_), kCannotCreateFile);
  ASSERT_EQ(ExportSecret(kSite, file, "secret1", "secret1", prompter_), 0);
  EXPECT_EQ(std::filesystem::file_size(file), kSecretFileSize);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  uint8_t one[kSecretSize], two[kSecretSize], after[kSecretSize];
  Secret(kSite, one);
  Secret(kSite2, two);
  ASSERT_NE(std::memcmp(one, two, kSecretSize), 0);
  // Site 2 has its own secret: 1019 first, and No changes nothing.
  EXPECT_EQ(ImportSecret(kSite2, file, "secret1", prompter_), kAskOverrideSecret);
  prompter_.answers[kAskOverrideSecret] = true;
  // With Yes, a wrong password still leaves site 2's secret as it was.
  EXPECT_EQ(ImportSecret(kSite2, file, "wrong-password", prompter_), kWrongPassword);
  Secret(kSite2, after);
  EXPECT_EQ(std::memcmp(after, two, kSecretSize), 0);
  EXPECT_EQ(ImportSecret(kSite2, Dir() + "/none.qvi", "secret1", prompter_), kCannotOpenFile);
  // A file too short to hold the secret fails on reading.
  std::ofstream(Dir() + "/short.qvi") << "abc";
  EXPECT_EQ(ImportSecret(kSite2, Dir() + "/short.qvi", "secret1", prompter_), kCannotReadFile);
  int32_t saved = LastSaved(kSite2);
  // Success copies site 1's secret into site 2 and counts as a save.
  ASSERT_EQ(ImportSecret(kSite2, file, "secret1", prompter_), 0);
  Secret(kSite2, after);
  EXPECT_EQ(std::memcmp(after, one, kSecretSize), 0);
  EXPECT_GT(LastSaved(kSite2), saved);
  EXPECT_TRUE(std::count(prompter_.shown.begin(), prompter_.shown.end(), kWrongPassword));
}

TEST_F(SnapinTest, ImportAsksWhenTheDomainNamesDiffer) {
  LANTRA_SETTINGS s;
  ASSERT_EQ(Lantra_LoadSettings(nullptr, kSite, &s), S_OK);
  // Site 1's domain now differs from site 2's, so importing its secret meets a domain check.
  std::strcpy(s.DomainName, ".Example.com");
  ASSERT_EQ(Lantra_SaveSettings(nullptr, kSite, &s), S_OK);
  const std::string file = Dir() + "/d.qvi";
  ASSERT_EQ(ExportSecret(kSite, file, "secret1", "secret1", prompter_), 0);
  prompter_.answers[kAskOverrideSecret] = true;
  EXPECT_EQ(ImportSecret(kSite2, file, "secret1", prompter_), kDomainMismatch);  // Cancel
  LANTRA_SETTINGS two;
  ASSERT_EQ(Lantra_LoadSettings(nullptr, kSite2, &two), S_OK);
  // Same name differing only in case: the import goes on with just the override question.
  std::strcpy(two.DomainName, ".example.COM");
  ASSERT_EQ(Lantra_SaveSettings(nullptr, kSite2, &two), S_OK);
  prompter_.asked.clear();
  EXPECT_EQ(ImportSecret(kSite2, file, "secret1", prompter_), 0);  // same name without case
  EXPECT_EQ(prompter_.asked, std::vector<int>{kAskOverrideSecret});
}

TEST_F(SnapinTest, GenerateMakesANewSecretAndExportsIt) {
  uint8_t before[kSecretSize], after[kSecretSize];
  Secret(kSite, before);
  const std::string file = Dir() + "/new.qvi";
  EXPECT_EQ(GenerateSecret(kSite, file, "secret1", "secret1", prompter_), kAskOverrideSecret);
  prompter_.answers[kAskOverrideSecret] = true;
  ASSERT_EQ(GenerateSecret(kSite, file, "secret1", "secret1", prompter_), 0);
  Secret(kSite, after);
  EXPECT_NE(std::memcmp(before, after, kSecretSize), 0);
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string domain;
  uint8_t secret[kSecretSize];
  // The exported file unlocks with the password to the newly stored secret.
  ASSERT_EQ(UnlockSecretFile(bytes, "secret1", &domain, secret), 0);
  EXPECT_EQ(std::memcmp(secret, after, kSecretSize), 0);
  // An export that does not complete keeps the new secret and says so.
  EXPECT_EQ(GenerateSecret(kSite, file, "secret1", "other1", prompter_), kExportLater);
  EXPECT_EQ(prompter_.shown.back(), kExportLater);
}

// Exit code and the text written to each stream.
struct CliRun {
  int code;
  std::string out, err;
};

// Runs the command line on string streams with interactive false, so questions without --yes or
// --no get No; input supplies the password lines.
CliRun Cli(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = RunGatesnap(args, in, out, err, false);
  return {code, out.str(), err.str()};
}

// A TLS listener on an IPv6 address keeps "require secure": the port of a
// bracketed binding, or of an unbracketed one as earlier releases wrote it.
TEST_F(SnapinTest, RequireSecureHoldsWithAnIpv6SecureBinding) {
  struct Case {
    const char* binding;
    const char* shown;
  } cases[] = {
      {"[::1]:443:www.example.com", "require-secure on\n"},
      {"[2001:db8::1]:8443:", "require-secure on\n"},
      {"::1:443:www.example.com", "require-secure on\n"},  // unbracketed, read from the right
      {"[::1]443:", "require-secure off (no secure binding)\n"},
  };
  // For each binding, sets require-secure through the command line, checks show and the stored
  // settings, then turns it off so the next case starts alike; in the last case no colon follows
  // the bracket, so no port is found.
  for (const Case& c : cases) {
    ASSERT_EQ(Lantra_SetBindings(kSite, {":80:www.example.com"}, {c.binding}), S_OK);
    // The result is kept only for the failure message; show and the stored settings are the
    // checks.
    CliRun r = Cli({"site", "--require-secure", "on"});
    EXPECT_NE(Cli({"show"}).out.find(c.shown), std::string::npos) << c.binding << " " << r.err;
    LANTRA_SETTINGS s;
    ASSERT_EQ(Lantra_LoadSettings(nullptr, kSite, &s), S_OK);
    EXPECT_EQ(s.RequireSecure != 0, std::string(c.shown) == "require-secure on\n") << c.binding;
    Cli({"site", "--require-secure", "off"});
  }
}

TEST_F(SnapinTest, CommandLineRunsThePages) {
  // The range check happens in the page, which shows its message; the command adds nothing to err.
  CliRun r = Cli({"site", "--expire-after", "0"});
  EXPECT_EQ(r.code, kSnapRefused);
  EXPECT_EQ(r.err, MessageText(kBadExpiration) + "\n");
  r = Cli({"site", "--disable-on-fail", "off"});  // answered No: the box stays set
  EXPECT_EQ(r.code, kSnapOk);
  EXPECT_NE(Cli({"show"}).out.find("disable-on-fail on\n"), std::string::npos);
  r = Cli({"--yes", "site", "--disable-on-fail", "off", "--expire-after", "30"});
  EXPECT_EQ(r.code, kSnapOk) << r.err;
  r = Cli({"show"});
  EXPECT_NE(r.out.find("disable-on-fail off\n"), std::string::npos);
  EXPECT_NE(r.out.find("expire-after 30\n"), std::string::npos);
  EXPECT_NE(r.out.find("cookie-name crumbtool\n"), std::string::npos);
  EXPECT_EQ(Cli({"--site", "2", "site", "--expire-after", "30"}).code, kSnapUsage);  // agent not enabled there
  // Site numbers start at 1.
  EXPECT_EQ(Cli({"--site", "0", "show"}).code, kSnapUsage);
  // A site webgated has not made yet: said, with what to do.
  r = Cli({"--site", "7", "show"});
  EXPECT_EQ(r.code, kSnapRefused);
  EXPECT_NE(r.err.find("no site 7 yet"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("systemctl start webgated"), std::string::npos) << r.err;
  // Marks /docs, so a file below it reads as inherited.
  EXPECT_EQ(Cli({"protect", "/docs", "on"}).code, kSnapOk);
  EXPECT_EQ(Cli({"protect", "/docs/x.htm"}).out, "on (inherited)\n");
  r = Cli({"--yes", "domain", "--use-domain", "on", "--domain-name", "example.com", "--cookie-name", "vexa-local"});
  EXPECT_EQ(r.code, kSnapRefused);
  EXPECT_EQ(r.err, MessageText(kReservedCookieName) + "\n");
  // The host list needs --multiple on, given here in the same command.
  r = Cli({"domain", "--multiple", "on", "--add-host", "https://web2.example.com:8443/"});
  EXPECT_EQ(r.code, kSnapOk) << r.err;
  EXPECT_NE(Cli({"show"}).out.find("host https://web2.example.com:8443\n"), std::string::npos);
  const std::string file = Dir() + "/cli.qvi";
  // Export reads the password twice from input.
  EXPECT_EQ(Cli({"secret", "export", file}, "secret1\nsecret1\n").code, kSnapOk);
  // --yes answers the override question so the password check is reached.
  r = Cli({"--yes", "--site", "2", "secret", "import", file}, "bad-password\n");
  EXPECT_EQ(r.code, kSnapRefused);
  EXPECT_NE(r.err.find(MessageText(kWrongPassword)), std::string::npos);
  EXPECT_EQ(Cli({"--yes", "--site", "2", "secret", "import", file}, "secret1\n").code, kSnapOk);
  EXPECT_EQ(Cli({"--help"}).code, kSnapOk);
  EXPECT_EQ(Cli({"bogus"}).code, kSnapUsage);
}

// Admin page set to accept one listener host and a group, with a membership check that admits only
// the test user.
class AdminPageTest : public SnapinTest {
 protected:
  AdminPageTest()
      : page_(AdminConfig{{"127.0.0.1:8081"}, "webadmins", [](const std::string& user, const std::string& group) {
                            return user == "alice" && group == "webadmins";
                          }}) {}
  // Posts as the given user with that user's form token put first in the body.
  AdminResponse Post(const std::string& path, const std::string& body, const std::string& user = "alice") {
    return page_.Handle({"POST", path, "127.0.0.1:8081", user, "csrf=" + page_.TokenFor(user) + "&" + body});
  }
  // Reads one dword of site 1's Lantra key by id.
  static int32_t Stored(uint32_t id) {
    Key key;
    uint32_t v = 0;
    EXPECT_EQ(OpenKeyRetry(std::string(kSite) + "/Lantra", METADATA_PERMISSION_READ, &key), S_OK);
    EXPECT_EQ(key.GetDword("", id, &v), S_OK);
    return static_cast<int32_t>(v);
  }
  AdminPage page_;
};

TEST_F(AdminPageTest, OnlyAnAdministratorThroughTheRightHostWithTheFormsToken) {
  // A wrong Host header is refused first; no user, or a user outside the group, is forbidden.
  EXPECT_EQ(page_.Handle({"GET", "/", "evil.example:8081", "alice", ""}).status, 421);
  EXPECT_EQ(page_.Handle({"GET", "/", "127.0.0.1:8081", "", ""}).status, 403);
  EXPECT_EQ(page_.Handle({"GET", "/", "127.0.0.1:8081", "bob", ""}).status, 403);
  AdminResponse r = page_.Handle({"GET", "/", "127.0.0.1:8081", "alice", ""});
  ASSERT_EQ(r.status, 200);
  // The form embeds the user's token.
  EXPECT_NE(r.body.find("name=\"csrf\" value=\"" + page_.TokenFor("alice") + "\""), std::string::npos);
  EXPECT_NE(r.body.find("Enable Vexa Web Access Authentication Feature Set on This Server"), std::string::npos);
  int32_t before = Stored(0x20007);
  // A POST without the token, or with another user's, changes nothing.
  EXPECT_EQ(page_.Handle({"POST", "/site", "127.0.0.1:8081", "alice", "enabled=1&ExpireAfter=99"}).status, 403);
  EXPECT_EQ(page_.Handle({"POST", "/site", "127.0.0.1:8081", "alice",
                          "csrf=" + page_.TokenFor("bob") + "&enabled=1&ExpireAfter=99"})
                .status,
            403);
  EXPECT_EQ(Stored(0x20007), before);
  // DELETE is refused as a method not allowed.
  EXPECT_EQ(page_.Handle({"DELETE", "/", "127.0.0.1:8081", "alice", ""}).status, 405);
}

TEST_F(AdminPageTest, TheSiteFormAsksAndSaves) {
  // TemplatesPath carries '<b>' URL-encoded, to check it is escaped when echoed back.
  const std::string base = "site=1&enabled=1&ExpireAfter=45&DisableOnFail=1&RequireSecure=1&TemplatesPath=%3Cb%3E";
  AdminResponse r = Post("/site", base);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Saved."), std::string::npos);
  EXPECT_EQ(Stored(0x20007), 45);
  EXPECT_NE(r.body.find("value=\"&lt;b&gt;\""), std::string::npos);  // escaped
  EXPECT_EQ(r.body.find("<b>"), std::string::npos);
  // A bad expiration shows its message and saves nothing.
  r = Post("/site", "site=1&enabled=1&ExpireAfter=0&DisableOnFail=1");
  EXPECT_NE(r.body.find(MessageText(kBadExpiration)), std::string::npos);
  EXPECT_EQ(Stored(0x20007), 45);
  // Clearing the disable box asks first; No keeps it set.
  r = Post("/site", "site=1&enabled=1&ExpireAfter=45");
  EXPECT_NE(r.body.find("class=\"question\""), std::string::npos);
  // The question is offered as an answer_<id> form field.
  EXPECT_NE(r.body.find("name=\"answer_1005\" value=\"no\""), std::string::npos);
  // The answer travels with the resubmitted form; No keeps the box set, and Yes clears it.
  r = Post("/site", "site=1&enabled=1&ExpireAfter=50&answer_1005=no");
  EXPECT_EQ(Stored(0x20004), 1);
  EXPECT_EQ(Stored(0x20007), 50);
  r = Post("/site", "site=1&enabled=1&ExpireAfter=50&answer_1005=yes");
  EXPECT_EQ(Stored(0x20004), 0);
}

TEST_F(AdminPageTest, TheDomainAndProtectFormsSave) {
  // The posted host is echoed back in normalized form.
  AdminResponse r = Post("/domain", "site=1&UseDomain=1&DomainName=example.com&CookieName=&MultipleDomains=1&"
                                    "DomainHosts=https%3A%2F%2Fweb2.example.com%3A8443%2F&DomainHosts=");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("value=\"https://web2.example.com:8443\""), std::string::npos) << r.body;
  r = Post("/domain", "site=1&UseDomain=1&DomainName=example.com&CookieName=vexa-local");
  // Messages in the page are HTML-escaped.
  EXPECT_NE(r.body.find(HtmlEscape(MessageText(kReservedCookieName))), std::string::npos);
  r = Post("/protect", "site=1&path=%2Fdocs&protect=1&recursive=1");
  ASSERT_EQ(r.status, 200);
  HRESULT hr;
  EXPECT_EQ(LoadNodePage(std::string(kSite) + "/Root/docs", &hr).mark, Mark::kProtected);
  // A path that does not start with / is a bad request.
  EXPECT_EQ(Post("/protect", "site=1&path=..%2Fx&protect=1").status, 400);
  // Site 2 has no agent, so the protect form is refused as a conflict.
  EXPECT_EQ(Post("/protect", "site=2&path=%2Fdocs&protect=1").status, 409);
}

}  // namespace
}  // namespace lantra::snapin
