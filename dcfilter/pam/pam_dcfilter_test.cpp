// pam_dcfilter.so in a PAM stack run by pamtester (pam_wrapper keeps the
// stack and nss_wrapper the accounts in the test's root), challenging
// through a promptsvc on loopback.
#include <gtest/gtest.h>

#include "dcfilter/testing/workstation_fixture.h"

namespace qv::dcfilter {
namespace {

class PamDcfilterTest : public testing::WorkstationTest {
 protected:
  void SetUp() override {
    WorkstationTest::SetUp();
    PrepareRoot("demo");
    StartPromptsvc();
    SetDword(kSettingsKey, "Enabled", 1);
    SetText(kSettingsKey, "ChallengeGroup", "tokenusers");
    std::ofstream(root_ + "/passwd") << "demo:x:4001:4001::/tmp:/bin/sh\n"
                                     << "other:x:4002:4002::/tmp:/bin/sh\n";
    std::ofstream(root_ + "/group") << "demo:x:4001:\nother:x:4002:\ntokenusers:x:5000:demo\n";
    std::filesystem::create_directories(root_ + "/pam.d");
    const std::string module = lib_ + "/pam_dcfilter.so";
    std::ofstream(root_ + "/pam.d/netsvc") << "auth required pam_permit.so\n"
                                           << "account required " << module << "\n"
                                           << "account required pam_permit.so\n";
    std::ofstream(root_ + "/pam.d/netsvc-auth") << "auth required " << module << " auth\n"
                                                << "account required " << module << "\n"
                                                << "account required pam_permit.so\n";
  }

  // pamtester's exit status (0 when every operation succeeded).
  int Pamtester(const std::string& service, const std::string& user, const std::string& ops,
                const std::string& rhost = "127.0.0.1") {
    const std::string out = root_ + "/pamtester.out";
    const std::string cmd = "LD_PRELOAD='" QV_SANITIZER_PRELOAD
                            "libpam_wrapper.so libnss_wrapper.so' PAM_WRAPPER=1 "
                            "PAM_WRAPPER_SERVICE_DIR=" +
                            root_ + "/pam.d NSS_WRAPPER_PASSWD=" + root_ +
                            "/passwd NSS_WRAPPER_GROUP=" + root_ + "/group TAVRIK_ROOT=" + root_ +
                            " LD_LIBRARY_PATH=" + lib_ + " pamtester " +
                            (rhost.empty() ? "" : "-I rhost=" + rhost + " ") + service + " " +
                            user + " " + ops + " > " + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    last_ = testing::FileText(out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string last_;
};

TEST_F(PamDcfilterTest, ChallengeThenCachedThenWrongPasscode) {
  Script(FirstLogonAnswers());
  ASSERT_EQ(Pamtester("netsvc", "demo", "acct_mgmt"), 0) << last_;
  const size_t prompts = Prompts();
  EXPECT_GE(prompts, 3u);
  auto ok = Events(QVE_AM_AUTH_SUCCEEDED);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["inserts"][0], "demo");
  EXPECT_EQ(ok[0]["inserts"][1], "DEMO");
  EXPECT_EQ(ok[0]["inserts"][2], "localhost");  // the address resolved to its name

  // The workstation's session certificate answers without a prompt.
  EXPECT_EQ(Pamtester("netsvc", "demo", "acct_mgmt"), 0) << last_;
  EXPECT_EQ(Prompts(), prompts);

  // Not a member of the group: the module stays out of the decision.
  EXPECT_EQ(Pamtester("netsvc", "other", "acct_mgmt"), 0) << last_;
  EXPECT_EQ(Events(QVS_AM_AUTH_FAILED).size(), 0u);

  // No remote host: nobody to ask, refused.
  EXPECT_NE(Pamtester("netsvc", "demo", "acct_mgmt", ""), 0) << last_;
  EXPECT_EQ(Events(QVS_SUBAUTH_NO_WORKSTATION).size(), 1u);

  // Without the certificate, wrong passcodes are refused.
  ClearWorkstationCache();
  Script({"dialog 101 ok 1003=1234000000", "dialog 101 ok 1003=1234000001",
          "dialog 101 ok 1003=1234000002"});
  EXPECT_NE(Pamtester("netsvc", "demo", "acct_mgmt"), 0) << last_;
  EXPECT_EQ(Events(QVS_AM_AUTH_FAILED).size(), 1u);
}

TEST_F(PamDcfilterTest, AuthOptionChallengesOncePerHandle) {
  Script(FirstLogonAnswers());
  ASSERT_EQ(Pamtester("netsvc-auth", "demo", "authenticate acct_mgmt"), 0) << last_;
  EXPECT_EQ(Events(QVE_AM_AUTH_SUCCEEDED).size(), 1u);  // not again in the account step
  // A logon that skips the authentication step is challenged in the account step.
  EXPECT_EQ(Pamtester("netsvc-auth", "demo", "acct_mgmt"), 0) << last_;
  EXPECT_EQ(Events(QVE_AM_AUTH_SUCCEEDED).size(), 2u);
}

}  // namespace
}  // namespace qv::dcfilter
