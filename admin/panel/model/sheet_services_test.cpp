// The sheet with the services it restarts: the Network page's certificate
// and the dial-in service after a Remote change.
#include <gtest/gtest.h>

#include "admin/panel/model/model_fixture.h"
#include "admin/panel/model/sheet.h"
#include "admin/registrations/certificate_fixture.h"
#include "admin/registrations/module_files.h"
#include "admin/registrations/registrations.h"

namespace qv::panel {
namespace {

using qv::reg::testing::SetDwordValue;
using qv::reg::testing::SetTextValue;
using testing::ScriptedAsker;

class SheetServicesTest : public qv::admin::testing::CertificateFlowTest {
 protected:
  // Every test starts with a server record file, and with Installed set to "1" under each of the
  // four gate keys, before it builds the sheet.
  void SetUp() override {
    CertificateFlowTest::SetUp();
    WriteFile(root_ + "/etc/tavrik/authconf.rec", std::string("server = kel1 10.0.0.5\n"));
    for (const char* key : {kLogonGateKey, kDialGateKey, kNetworkKey, kClientKey}) SetTextValue(key, "Installed", "1");
  }
  void InstallModule(const std::string& name) {
    // Only the file's existence at ModulePath is set up; its contents are fixed text.
    std::string path = qv::admin::ModulePath(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, std::string("module"));
  }
  // A test service by that name, as relaysvc is.
  void AddService(const std::string& name) {
    std::string program = root_ + "/bin/" + name;
    // The service program is a symbolic link to the build's fake service binary, registered
    // through ImagePath under the Services key.
    std::filesystem::create_symlink(std::string(getenv("QV_BUILD_DIR")) + "/bin/admin_fake_service", program);
    SetTextValue("SYSTEM\\CurrentControlSet\\Services\\" + name, "ImagePath", program);
  }
  ScriptedAsker asker;
};

// Imports a certificate, applies the Network challenge, then deletes the certificate and checks
// that the challenge is written off again.
TEST_F(SheetServicesTest, DeletingTheCertificateTurnsTheChallengeOffAndApplies) {
  SetDwordValue(kNetworkKey, "Dazar", 1);
  SetTextValue(qv::admin::kMsv10Key, "Auth0", "dcfilter");
  InstallModule("dcfilter.dll");
  std::unique_ptr<Sheet> sheet = Sheet::BuildChecked(asker, {});
  ASSERT_TRUE(sheet->Has(PageKind::kNetwork)) << sheet->main().NetworkLine();
  NetworkPage& page = *sheet->network();
  EXPECT_FALSE(page.enabling().challenge);

  const std::string file = WriteCredentials(dc_, "dc1");
  // The import callback supplies the written credentials file as the chosen path, together with
  // its password.
  EXPECT_TRUE(page.Import({[&](std::string* path) { return *path = file, true; }, [] { return "s3cret"; }}));
  EXPECT_TRUE(asker.told.empty());
  EXPECT_EQ(page.certificateName().rfind("DC1.example.com", 0), 0u) << page.certificateName();
  CertificateProperties properties;
  ASSERT_TRUE(page.View(&properties));
  EXPECT_NE(properties.issuer.find("Test Root"), std::string::npos);
  EXPECT_TRUE(page.enabling().challenge);
  page.ChooseChallenge(kChallengeAll);
  // The sheet-wide Apply writes the chosen challenge to the Network key.
  ASSERT_TRUE(sheet->Apply());
  EXPECT_EQ(ReadDword(kNetworkKey, "Enabled"), 2u);
  EXPECT_EQ(State(), 4u);

  // One yes answer is queued for the delete question, and 259 must be the only question asked.
  asker.answers = {true};
  EXPECT_TRUE(page.Delete());
  EXPECT_EQ(asker.AskedNumbers(), (std::vector<int>{259}));
  EXPECT_FALSE(page.certificateInstalled());
  EXPECT_EQ(page.certificateName(), "No Server certificate installed.");
  EXPECT_EQ(page.values().type, kChallengeOff);
  // The delete applied the sheet itself, so the page shows no change and Cancel reads Close.
  EXPECT_FALSE(page.Changed());
  EXPECT_TRUE(sheet->cancelIsClose());
  EXPECT_EQ(ReadDword(kNetworkKey, "Enabled"), 0u);
  EXPECT_EQ(State(), 1u);
}

TEST_F(SheetServicesTest, RemoteChangeRestartsTheDialInService) {
  SetTextValue(qv::admin::kRasKey, "x", "1");
  SetTextValue(qv::admin::kRemoteAccessParametersKey, "x", "1");
  InstallModule(qv::admin::kDialGateModule);
  qv::admin::testing::InstallProgram(qv::admin::kDialHostProgram);
  AddService("dialhost");
  // The dial-in service must be running first, or AfterOk would skip question 239.
  ASSERT_EQ(qv::admin::ControlService("dialhost", qv::admin::kServiceStart, nullptr), 0u);
  std::unique_ptr<Sheet> sheet = Sheet::BuildChecked(asker, {});
  ASSERT_NE(sheet->remote(), nullptr) << sheet->main().RemoteLine();
  sheet->remote()->ChooseChallenge(kChallengeAll);
  ASSERT_TRUE(sheet->Apply());
  // Apply set the flag, which means the sheet loaded with security off and this change turned it
  // on.
  EXPECT_TRUE(sheet->remote()->restartPending());
  asker.answers = {true};
  sheet->AfterOk();
  // Only question 239 was asked and nothing was told, so the stop-and-start returned no error.
  EXPECT_EQ(asker.asked, (std::vector<testing::Shown>{{239, Icon::kInformation, {}}}));
  EXPECT_TRUE(asker.told.empty());
  EXPECT_EQ(qv::admin::QueryServiceState("dialhost"), 4u);
  // Stops the service so it does not outlive the test.
  qv::admin::ControlService("dialhost", qv::admin::kServiceStop, nullptr);
}

}  // namespace
}  // namespace qv::panel
