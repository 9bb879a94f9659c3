/*
 * Tests the settings store and cache under a private root. It covers defaults for a new site, the
 * shared saved secret and the refusal of sites without one, and reloading on a new LastSavedTime.
 * It also covers checks on stored texts and secure bindings, the registry switch, protection marks
 * and the filter load order. SetUp empties cache and store, then gives site 1 an HTTP and a secure
 * binding and site 2 only an HTTP one; the secure-binding test relies on this.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/eventtext/eventtext.h"
#include "platform/metabase/metabase.h"
#include "platform/paths/paths.h"
#include "platform/paths/test_records.h"
#include "platform/paths/test_root.h"
#include "platform/registry/registry.h"
#include "web/metabase_ops.h"
#include "web/properties.h"
#include "web/settings.h"

namespace lantra {
namespace {

using namespace qv::mb;

// Registered at load time, so the whole suite runs under its own root.
auto* const g_root =
    ::testing::AddGlobalTestEnvironment(new qv::paths::testing::PrivateRootEnvironment("web_settings_test"));

constexpr uint32_t RW = METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is emptied first, since a record left from another test would outlive the removed
    // store.
    FreeAllSettings();
    std::filesystem::remove_all(StoreDir());
    ASSERT_EQ(Lantra_SetBindings("/LM/W3SVC/1", {":80:"}, {":443:"}), S_OK);
    ASSERT_EQ(Lantra_SetBindings("/LM/W3SVC/2", {":8080:"}, {}), S_OK);
  }
  void TearDown() override { FreeAllSettings(); }

  static void Set(const std::string& path, uint32_t id, uint32_t v) {
    Key k;
    ASSERT_EQ(OpenKey(path, RW, 100, &k), S_OK);
    ASSERT_EQ(k.SetDword("", id, v), S_OK);
  }
  // Starts at 99, so a call that writes nothing fails the comparison. The tests call this on a
  // site before loading its settings.
  static uint32_t Status(const char* site) {
    uint32_t st = 99;
    EXPECT_EQ(Lantra_GetStatus("Localhost", site, &st), S_OK);
    return st;
  }
};

TEST_F(SettingsTest, InstancesOutOfRangeOrNotSetUpGetNoRecord) {
  // Out of range, empty, or with trailing text: each is refused by the number check.
  for (const char* id : {"0", "256", "-1", "", "1x"}) EXPECT_EQ(LantraGetCachedSettings(id), nullptr) << id;
  EXPECT_EQ(LantraGetCachedSettings("1"), nullptr);  // no LastSavedTime yet
  EXPECT_EQ(Status("/LM/W3SVC/1"), 0u);                // no schema either
}

TEST_F(SettingsTest, NewSiteKeyGetsTheDefaults) {
  ASSERT_EQ(LantraSeedSchema(), S_OK);
  ASSERT_EQ(LantraSeedSchema(), S_OK);  // twice is fine
  EXPECT_EQ(Status("/LM/W3SVC/1/Root/anything"), 1u);
  EXPECT_EQ(Status("/LM/W3SVC/1"), 1u);
  LANTRA_SETTINGS* s = LantraGetCachedSettings("1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ExpireAfter, 15);
  EXPECT_EQ(s->DisableOnFail, 1);
  EXPECT_EQ(s->LastSavedTime, 1);
  EXPECT_STREQ(s->CookieName, "crumbtool=");
  EXPECT_STREQ(s->SecurePort, "443");
  EXPECT_STREQ(s->TemplatesPath, InstallDir().c_str());
  EXPECT_EQ(s->UseDomain, 0);
  EXPECT_TRUE(s->DomainHosts.empty());
  uint32_t flag = 7;
  EXPECT_EQ(Lantra_GetDisableOnFail(nullptr, "/LM/W3SVC/1", &flag), S_OK);
  EXPECT_EQ(flag, 1u);
  // A failing read leaves the output as it was, still 1 from the call before.
  EXPECT_NE(Lantra_GetDisableOnFail(nullptr, "/LM/W3SVC/9", &flag), S_OK);
  EXPECT_EQ(flag, 1u);
  // A null host is accepted above, but a host other than Localhost is rejected.
  EXPECT_EQ(Lantra_GetStatus("otherhost", "/LM/W3SVC/1", &flag), E_INVALIDARG);

  Key global;
  ASSERT_EQ(OpenKey(kGlobalKey, METADATA_PERMISSION_READ, 100, &global), S_OK);
  std::string url;
  EXPECT_EQ(global.GetString("", MD_LANTRA_URL, &url), S_OK);
  EXPECT_EQ(url, kDefaultLantraUrl);
}

// Every process checks a site's cookies with the one secret saved when the
// site was made; a site without one is refused (and logged once a minute),
// never given a secret of one process's own, until a secret is saved.
TEST_F(SettingsTest, EveryProcessChecksCookiesWithTheSavedSecret) {
  QVEventTextReload();
  ASSERT_EQ(LantraSeedSchema(), S_OK);
  Status("/LM/W3SVC/1");
  // Two separate loads must agree on the secret byte for byte, as separate processes would.
  LANTRA_SETTINGS first, second;
  ASSERT_EQ(Lantra_LoadSettings(nullptr, "/LM/W3SVC/1", &first), S_OK);
  ASSERT_EQ(Lantra_LoadSettings(nullptr, "/LM/W3SVC/1", &second), S_OK);
  EXPECT_TRUE(first.secret_stored);
  EXPECT_NE(first.secret[0], 0);
  EXPECT_EQ(std::memcmp(first.secret, second.secret, kSecretSize), 0);
  EXPECT_EQ(first.LastSavedTime, 1);  // made, not changed

  // Site 2 loses its secret (a store from before secrets were saved).
  Status("/LM/W3SVC/2");
  {
    Key k;
    ASSERT_EQ(OpenKey("/LQ/K4TQM/8/Znhlof", RW, 100, &k), S_OK);
    ASSERT_EQ(k.DeleteData("", MD_DOMAIN_DATA, BINARY_METADATA), S_OK);
  }
  Set("/LQ/K4TQM/8/Znhlof", MD_USE_DOMAIN, 1);
  LANTRA_SETTINGS none;
  ASSERT_EQ(Lantra_LoadSettings(nullptr, "/LM/W3SVC/2", &none), S_OK);
  EXPECT_FALSE(none.secret_stored);
  EXPECT_EQ(none.UseDomain, 0);  // no other host could check its cookies
  // Every byte is zero: no secret was made up for the site.
  EXPECT_EQ(std::count(none.secret, none.secret + kSecretSize, 0), static_cast<long>(kSecretSize));
  // Saving its other settings stores no secret of zeros.
  none.ExpireAfter = 20;
  ASSERT_EQ(Lantra_SaveSettings(nullptr, "/LM/W3SVC/2", &none), S_OK);
  LANTRA_SETTINGS reread;
  ASSERT_EQ(Lantra_LoadSettings(nullptr, "/LM/W3SVC/2", &reread), S_OK);
  EXPECT_FALSE(reread.secret_stored);
  EXPECT_EQ(reread.ExpireAfter, 20);

  EXPECT_EQ(LantraGetCachedSettings("2"), nullptr);
  // Refused twice in a row, yet the event below is written only once, and site 1 is still served.
  EXPECT_EQ(LantraGetCachedSettings("2"), nullptr);
  auto events = qv::paths::testing::ReadJsonLines(qv::paths::LogDir() + "/events.jsonl");
  auto refused = qv::paths::testing::WithCode(events, "0xC0001B88");
  ASSERT_EQ(refused.size(), 1u);  // once a minute
  EXPECT_EQ(refused[0]["inserts"][0], "2");
  EXPECT_NE(LantraGetCachedSettings("1"), nullptr);

  bool made = false;
  // EnsureSecret makes the missing secret and moves LastSavedTime on, which makes the cache
  // rebuild. A second call keeps both the secret and the cached record, and a site path that is
  // not a number fails.
  ASSERT_EQ(Lantra_EnsureSecret("/LM/W3SVC/2", &made), S_OK);
  EXPECT_TRUE(made);
  LANTRA_SETTINGS* cached = LantraGetCachedSettings("2");
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->secret_stored);
  EXPECT_GT(cached->LastSavedTime, reread.LastSavedTime);  // running processes reload
  uint8_t kept[kSecretSize];
  std::memcpy(kept, cached->secret, kSecretSize);
  ASSERT_EQ(Lantra_EnsureSecret("/LM/W3SVC/2", &made), S_OK);
  EXPECT_FALSE(made);
  ASSERT_EQ(LantraGetCachedSettings("2"), cached);
  EXPECT_EQ(std::memcmp(cached->secret, kept, kSecretSize), 0);
  EXPECT_NE(Lantra_EnsureSecret("/LM/W3SVC/x", &made), S_OK);
}

TEST_F(SettingsTest, SaveRoundTripAndReloadOnlyOnLastSavedTime) {
  ASSERT_EQ(LantraSeedSchema(), S_OK);
  Status("/LM/W3SVC/1");
  Status("/LM/W3SVC/2");
  LANTRA_SETTINGS* one = LantraGetCachedSettings("1");
  LANTRA_SETTINGS* two = LantraGetCachedSettings("2");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);

  LANTRA_SETTINGS edit;
  // A Localhost load is edited and saved as a whole; the cached record for site 1 must then show
  // every field without being replaced.
  ASSERT_EQ(Lantra_LoadSettings("Localhost", "/LM/W3SVC/1", &edit), S_OK);
  std::strcpy(edit.DomainName, ".example.com");
  std::memset(edit.secret, 0x5a, sizeof edit.secret);
  edit.UseDomain = 1;
  edit.ExpireAfter = 30;
  edit.RequireSecure = 1;
  std::strcpy(edit.CookieName, "sso=");
  edit.DomainHosts = {"https://a.example.com", "https://b.example.org"};
  ASSERT_EQ(Lantra_SaveSettings("Localhost", "/LM/W3SVC/1", &edit), S_OK);
  // Instance 2 is changed without a new LastSavedTime: its record stays.
  Set("/LQ/K4TQM/8/Znhlof", MD_EXPIRE_AFTER, 99);

  ASSERT_EQ(LantraGetCachedSettings("1"), one);
  EXPECT_STREQ(one->DomainName, ".example.com");
  EXPECT_EQ(one->UseDomain, 1);
  EXPECT_EQ(one->ExpireAfter, 30);
  EXPECT_EQ(one->RequireSecure, 1);
  EXPECT_STREQ(one->CookieName, "sso=");
  // The secret is all 0x5a, so ipad[0] is 0x5a^0x36 = 0x6c, while opad[63] lies past the secret
  // and stays the bare 0x5c.
  EXPECT_EQ(one->secret[31], 0x5a);
  EXPECT_EQ(one->ipad[0], 0x5a ^ 0x36);
  EXPECT_EQ(one->opad[63], 0x5c);
  EXPECT_EQ(one->DomainHosts.size(), 2u);
  ASSERT_EQ(LantraGetCachedSettings("2"), two);
  EXPECT_EQ(two->ExpireAfter, 15);

  // The record travels whole through its exchanged form (but the hosts).
  uint8_t wire[kWireSize];
  // Instance 1 was loaded with a secret, so it is copied; instance 3 was never loaded, so it is
  // not.
  ASSERT_TRUE(LantraCopySettingsWire(1, wire));
  LANTRA_SETTINGS copy;
  SettingsFromWire(wire, &copy);
  EXPECT_STREQ(copy.DomainName, ".example.com");
  EXPECT_STREQ(copy.CookieName, "sso=");
  EXPECT_STREQ(copy.SecurePort, "443");
  EXPECT_EQ(copy.ExpireAfter, 30);
  EXPECT_EQ(std::memcmp(copy.opad, one->opad, kPadSize), 0);
  // The inner state is rebuilt from the copied pads, so it matches the source record's byte for
  // byte.
  EXPECT_EQ(std::memcmp(&copy.inner, &one->inner, sizeof copy.inner), 0);
  EXPECT_FALSE(LantraCopySettingsWire(3, wire));
}

TEST_F(SettingsTest, SecureBindingAndStoredTextsAreChecked) {
  ASSERT_EQ(LantraSeedSchema(), S_OK);
  Status("/LM/W3SVC/2");
  Set("/LQ/K4TQM/8/Znhlof", MD_REQUIRE_SECURE, 1);
  Set("/LQ/K4TQM/8/Znhlof", MD_USE_DOMAIN, 1);  // the site's secret was saved when it was made
  {
    Key k;
    ASSERT_EQ(OpenKey("/LQ/K4TQM/8/Znhlof", RW, 100, &k), S_OK);
    // A 64-character domain name is not kept, so the load gives an empty name. The deleted cookie
    // name falls back to the default.
    ASSERT_EQ(k.SetString("", MD_DOMAIN_NAME, std::string(64, 'd')), S_OK);
    ASSERT_EQ(k.DeleteData("", MD_COOKIE_NAME, 0), S_OK);
  }
  LANTRA_SETTINGS* s = LantraGetCachedSettings("2");
  ASSERT_NE(s, nullptr);
  // Site 2 has no secure binding from SetUp, so RequireSecure reads back as 0 and SecurePort is
  // empty.
  EXPECT_EQ(s->RequireSecure, 0);
  EXPECT_STREQ(s->SecurePort, "");
  // UseDomain holds here because site 2 still has its secret, unlike the site without one above.
  EXPECT_EQ(s->UseDomain, 1);
  EXPECT_STREQ(s->DomainName, "");
  EXPECT_STREQ(s->CookieName, "crumbtool=");
}

TEST_F(SettingsTest, IgnoreBrowserAddressComesFromTheRegistry) {
  // Nothing in the registry yet gives 0; at the end the value is removed again.
  EXPECT_EQ(ReadIgnoreBrowserIPAddress(), 0);
  qv::reg::Key key;
  ASSERT_EQ(key.Create(qv::reg::HKEY_LOCAL_MACHINE, "Software\\Tavrik\\Lantra", qv::reg::KEY_ALL_ACCESS),
            qv::reg::ERROR_SUCCESS);
  uint32_t one = 1;
  ASSERT_EQ(qv::reg::SetValue(key.get(), "IgnoreBrowserIPAddress", qv::reg::REG_DWORD, &one, 4),
            qv::reg::ERROR_SUCCESS);
  EXPECT_EQ(ReadIgnoreBrowserIPAddress(), 1);
  qv::reg::DeleteValue(key.get(), "IgnoreBrowserIPAddress");
}

TEST_F(SettingsTest, ProtectionMarks) {
  ASSERT_EQ(LantraSeedSchema(), S_OK);
  Status("/LM/W3SVC/1");
  // Nothing is marked yet, so the root reads 0.
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root"), 0u);
  ASSERT_EQ(Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/docs/a.htm", 0), S_OK);  // makes the keys
  ASSERT_EQ(Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/docs/sub", 0), S_OK);
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/docs/a.htm"), 0u);
  ASSERT_EQ(Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/docs", 1), S_OK);
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/docs"), 1u);
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/docs/a.htm"), 0u);  // its own mark holds
  // Backslash separators are accepted, and a path with no key of its own reads 3 here.
  EXPECT_EQ(Lantra_GetProtected(nullptr, "\\LM\\W3SVC\\1\\Root\\docs\\new\\x.htm"), 3u);

  ASSERT_EQ(Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/docs", 1 | 2), S_OK);
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/docs/a.htm"), 3u);
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/docs/sub"), 3u);
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/docs"), 1u);
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/other"), 2u);
}

TEST_F(SettingsTest, EnableAndDisableKeepOtherFilters) {
  ASSERT_EQ(LantraSeedSchema(), S_OK);
  Status("/LM/W3SVC/1");
  {
    Key k;
    ASSERT_EQ(OpenKey("/LM/W3SVC/1", RW, 100, &k), S_OK);
    ASSERT_EQ(k.AddKey("Filters/f1.dll"), S_OK);
    ASSERT_EQ(k.SetString("Filters", MD_FILTER_LOAD_ORDER, "f1.dll"), S_OK);
  }
  auto order = [] {
    Key k;
    std::string o;
    EXPECT_EQ(OpenKey("/LM/W3SVC/1/Filters", METADATA_PERMISSION_READ, 100, &k), S_OK);
    EXPECT_EQ(k.GetString("", MD_FILTER_LOAD_ORDER, &o), S_OK);
    return o;
  };
  // 2 is rejected. 3 puts the agent's two filters ahead of f1.dll and makes Root/Lantra, while 1
  // removes both and leaves f1.dll alone.
  EXPECT_EQ(Lantra_SetStatus(nullptr, "/LM/W3SVC/1", 2), E_INVALIDARG);
  ASSERT_EQ(Lantra_SetStatus(nullptr, "/LM/W3SVC/1", 3), S_OK);
  EXPECT_EQ(order(), "webgatefilter.dll,gatecheck.dll,f1.dll");
  EXPECT_EQ(Status("/LM/W3SVC/1"), 3u);
  ASSERT_EQ(Lantra_SetStatus(nullptr, "/LM/W3SVC/1", 3), S_OK);  // already on: nothing changes
  EXPECT_EQ(order(), "webgatefilter.dll,gatecheck.dll,f1.dll");
  Key dir;
  ASSERT_EQ(OpenKey("/LM/W3SVC/1/Root/Lantra", METADATA_PERMISSION_READ, 100, &dir), S_OK);
  std::string type;
  EXPECT_EQ(dir.GetString("", MD_KEY_TYPE, &type), S_OK);
  EXPECT_EQ(type, "IIsWebVirtualDir");
  dir.Close();
  ASSERT_EQ(Lantra_SetStatus(nullptr, "/LM/W3SVC/1", 1), S_OK);
  EXPECT_EQ(order(), "f1.dll");
  EXPECT_EQ(Status("/LM/W3SVC/1"), 1u);
  EXPECT_EQ(OpenKey("/LM/W3SVC/1/Root/Lantra", METADATA_PERMISSION_READ, 100, &dir), MB_E_PATH_NOT_FOUND);

  // The list helpers alone: adding to an empty list gives just the two filters, and removing keeps
  // the others in their order.
  EXPECT_EQ(LoadOrderEnabled(""), "webgatefilter.dll,gatecheck.dll");
  EXPECT_EQ(LoadOrderDisabled("webgatefilter.dll,gatecheck.dll"), "");
  EXPECT_EQ(LoadOrderDisabled("a.dll,webgatefilter.dll,b.dll,gatecheck.dll"), "a.dll,b.dll");
}

}  // namespace
}  // namespace lantra
