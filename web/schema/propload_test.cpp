/*
 * Tests for the schema tool against a temporary root. They cover seeding twice, removal and
 * repeated removal, removal with no sites, and migration from the registry. Each test calls
 * RunPropload directly and compares the exact progress text with the store's contents afterwards.
 * The fixture gives every test a fresh store in which the default site exists with one binding.
 */
#include "web/schema/propload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "authclient/testsupport.h"
#include "platform/registry/registry.h"
#include "web/metabase_ops.h"
#include "web/properties.h"
#include "web/schema/migrate.h"

namespace lantra::schema {
namespace {

using namespace qv::mb;
namespace reg = qv::reg;

constexpr char kUpdateLines[] =
    "Beginning Lantra update of the web settings schema...\n"
    "Successfully updated the web settings schema to support Lantra.\n";

class ProploadTest : public ::testing::Test {
 protected:
  // Giving site 1 a binding makes /LM/W3SVC/1 exist, which removal and migration both need.
  void SetUp() override { ASSERT_EQ(Lantra_SetBindings(kDefaultSite, {":80:www.example.com"}, {}), S_OK); }

  // Captures the progress text of one run so that tests can compare it line for line.
  int Run(int mode, std::string* lines) {
    std::ostringstream out;
    int r = RunPropload(mode, out);
    *lines = out.str();
    return r;
  }
  // A property counts as registered when /Schema/Properties/names holds a string under its id.
  static bool HasName(uint32_t id) {
    Key names;
    std::string name;
    return OpenKeyRetry("/Schema/Properties/names", METADATA_PERMISSION_READ, &names) == S_OK &&
           names.GetString("", id, &name) == S_OK;
  }
  static bool KeyExists(const std::string& path) {
    Key k;
    return OpenKeyRetry(path, METADATA_PERMISSION_READ, &k) == S_OK;
  }
  // Deletes site 1 so that the site list is empty and migration has no target.
  static void DropDefaultSite() {
    Key service;
    ASSERT_EQ(OpenKeyRetry("/LM/W3SVC", METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE, &service), S_OK);
    ASSERT_EQ(service.DeleteKey("1"), S_OK);
  }
  // Writes one value under HKLM in the registry, creating the key if needed. The fixture's
  // temporary root also holds the registry.
  static void SetOld(const char* key, const char* name, uint32_t type, const void* data, uint32_t size) {
    reg::HKEY h = nullptr;
    ASSERT_EQ(reg::CreateKey(reg::HKEY_LOCAL_MACHINE, key, reg::KEY_ALL_ACCESS, &h, nullptr), reg::ERROR_SUCCESS);
    ASSERT_EQ(reg::SetValue(h, name, type, data, size), reg::ERROR_SUCCESS);
    reg::CloseKey(h);
  }

  // Temporary root that holds the store and the registry, so the tests never share state.
  kel::test::TempRoot root_;
};

TEST_F(ProploadTest, UpdateTwiceSucceedsAndKeepsWhatTheAdministratorSet) {
  std::string lines;
  std::ostringstream ignored;
  // Mode 2 is invalid, so it returns E_INVALIDARG and prints nothing.
  EXPECT_EQ(RunPropload(2, ignored), static_cast<int>(E_INVALIDARG));
  EXPECT_EQ(ignored.str(), "");
  ASSERT_EQ(Run(kUpdate, &lines), 0) << lines;
  EXPECT_EQ(lines, kUpdateLines);
  for (const PropertyInfo& p : kSiteProperties) EXPECT_TRUE(HasName(p.id)) << p.name;
  for (const PropertyInfo& p : kGlobalProperties) EXPECT_TRUE(HasName(p.id)) << p.name;
  EXPECT_TRUE(HasName(MD_LANTRA_SECURED));
  {
    Key global;
    ASSERT_EQ(OpenKeyRetry(kGlobalKey, METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE, &global), S_OK);
    std::string url;
    EXPECT_EQ(global.GetString("", MD_LANTRA_URL, &url), S_OK);
    EXPECT_EQ(url, kDefaultLantraUrl);
    // Stands in for an administrator's own value, which the second update must keep.
    ASSERT_EQ(global.SetString("", MD_TEMPLATES_PATH, "/srv/templates"), S_OK);
  }
  // The second update finds the class keys already present; AddIfMissing treats that as success.
  ASSERT_EQ(Run(kUpdate, &lines), 0) << lines;
  EXPECT_EQ(lines, kUpdateLines);  // existing class keys are accepted
  Key global;
  ASSERT_EQ(OpenKeyRetry(kGlobalKey, METADATA_PERMISSION_READ, &global), S_OK);
  std::string path, type;
  EXPECT_EQ(global.GetString("", MD_TEMPLATES_PATH, &path), S_OK);
  EXPECT_EQ(path, "/srv/templates");
  uint32_t major = 0;
  EXPECT_EQ(global.GetDword("", MD_MAJOR_VERSION, &major), S_OK);
  // Version 4 is written on every update, unlike the kept values.
  EXPECT_EQ(major, 4u);
  EXPECT_EQ(global.GetString("", MD_KEY_TYPE, &type), S_OK);
  EXPECT_EQ(type, kGlobalKeyType);
}

TEST_F(ProploadTest, RemoveTakesEverythingAwayAndASecondRemoveStopsAtTheStatus) {
  std::string lines;
  ASSERT_EQ(Run(kUpdate, &lines), 0) << lines;
  uint32_t status = 0;
  ASSERT_EQ(Lantra_GetStatus(nullptr, kDefaultSite, &status), S_OK);
  // Puts the site in a status that RemoveSite accepts and marks a path as protected, so the test
  // can see both undone.
  ASSERT_EQ(Lantra_SetStatus(nullptr, kDefaultSite, 3), S_OK);
  ASSERT_EQ(Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/private", 1), S_OK);
  ASSERT_EQ(Run(kRemove, &lines), 0) << lines;
  EXPECT_EQ(lines,
            "About to remove all LantraRelated data from the web settings...\n"
            "Successfully removed all Lantra related data from the web settings.\n\n");
  EXPECT_FALSE(KeyExists("/LM/W3SVC/1/Lantra"));
  EXPECT_FALSE(KeyExists("/LM/W3SVC/1/Root/Lantra"));
  EXPECT_FALSE(KeyExists(kGlobalKey));
  EXPECT_FALSE(KeyExists("/Schema/Classes/VexaLantraProperties"));
  EXPECT_FALSE(HasName(MD_LANTRA_SECURED));
  EXPECT_FALSE(HasName(MD_FILTER_PRIORITY));
  // Only the low bit of the protection value is checked.
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/private") & 1, 0u);
  // The site's status is checked before anything is deleted: with the
  // schema gone it reads "not installed", and the removal stops there.
  EXPECT_EQ(Run(kRemove, &lines), 1);
  EXPECT_EQ(lines,
            "About to remove all LantraRelated data from the web settings...\n"
            "Lantra is not_installed_on/already_removed_from  the default server\n");
}

TEST_F(ProploadTest, RemoveWithoutSitesReportsTheKeysAlreadyDeleted) {
  // Without site 1 no site is of type IIsWebServer, so removal goes straight to the global key and
  // the schema.
  DropDefaultSite();
  std::string lines;
  ASSERT_EQ(Run(kUpdate, &lines), 0) << lines;
  ASSERT_EQ(Run(kRemove, &lines), 0) << lines;
  // The second removal finds the global key gone and reports it, yet still succeeds.
  ASSERT_EQ(Run(kRemove, &lines), 0) << lines;
  EXPECT_EQ(lines,
            "About to remove all LantraRelated data from the web settings...\n"
            "The key /LM/W3SVC/LantraGlobal has already been deleted.\n"
            "This is most likely due to several /remove operations in sequence.\n"
            "Successfully removed all Lantra related data from the web settings.\n\n");
}

TEST_F(ProploadTest, MigrationCreatesTheSiteKeyAndMovesTheOldSettings) {
  // Old release values. DomainName's size 13 counts the terminating zero of ".example.com".
  const uint32_t expire = 30, use_domain = 1;
  uint8_t secret[kSecretSize];
  // Secret bytes that differ from one another, so a moved or truncated copy would fail the memcmp.
  for (size_t i = 0; i < kSecretSize; ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
  SetOld(kOldKey, "ExpireAfter", reg::REG_DWORD, &expire, 4);
  SetOld(kOldKey, "UseDomain", reg::REG_DWORD, &use_domain, 4);
  SetOld(kOldKey, "DomainName", reg::REG_SZ, ".example.com", 13);
  SetOld(kOldKey, "DomainData", reg::REG_BINARY, secret, kSecretSize);
  SetOld(kOldProtectedKey, "/private", reg::REG_DWORD, &use_domain, 4);
  SetOld(kOldProtectedKey, "\\docs\\a.htm", reg::REG_DWORD, &use_domain, 4);
  ASSERT_FALSE(KeyExists("/LM/W3SVC/1/Lantra"));
  std::string lines;
  ASSERT_EQ(Run(kMigrate, &lines), 0) << lines;
  std::string missing;
  // The registry values left unset, each of which produces two lines.
  for (const char* name : {"AbsoluteExpire", "SendDomain", "DisableOnFail", "GroupSecurity", "NoCacheClient",
                           "RedirectSecure", "RequireSecure"}) {
    missing += std::string("Unable to read value of ") + name + " in registry.\nThe web settings will receive default value.\n";
  }
  EXPECT_EQ(lines, std::string(kUpdateLines) + "Starting migration sequence...\n" +
                       missing.substr(0, missing.find("Unable to read value of DisableOnFail")) +
                       missing.substr(missing.find("Unable to read value of DisableOnFail")) +
                       "Migration complete.\n\n")
      << lines;
  LANTRA_SETTINGS s;
  ASSERT_EQ(Lantra_LoadSettings(nullptr, kDefaultSite, &s), S_OK);
  EXPECT_EQ(s.ExpireAfter, 30);
  EXPECT_EQ(s.UseDomain, 1);
  EXPECT_STREQ(s.DomainName, ".example.com");
  EXPECT_EQ(std::memcmp(s.secret, secret, kSecretSize), 0);
  // DisableOnFail was never written to the registry, so the 1 comes from the site's defaults.
  EXPECT_EQ(s.DisableOnFail, 1);  // the default stays where the registry had nothing
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/private") & 1, 1u);
  // The backslash-separated registry path \docs\a.htm ends up as Root/docs/a.htm under the site.
  EXPECT_EQ(Lantra_GetProtected(nullptr, "/LM/W3SVC/1/Root/docs/a.htm") & 1, 1u);

  // A second migration leaves what the site key now holds.
  const uint32_t other = 99;
  // A new registry value that must not replace the one already migrated.
  SetOld(kOldKey, "ExpireAfter", reg::REG_DWORD, &other, 4);
  ASSERT_EQ(Run(kMigrate, &lines), 0) << lines;
  ASSERT_EQ(Lantra_LoadSettings(nullptr, kDefaultSite, &s), S_OK);
  EXPECT_EQ(s.ExpireAfter, 30);
}

TEST_F(ProploadTest, MigrationNeedsTheDefaultSite) {
  DropDefaultSite();
  std::string lines;
  // Seeding still succeeds here; only the migration step fails, so the exit code is 1.
  EXPECT_EQ(Run(kMigrate, &lines), 1);
  EXPECT_NE(lines.find("Starting migration sequence...\nMigration of values from registry failed.\n"),
            std::string::npos)
      << lines;
}

}  // namespace
}  // namespace lantra::schema
