// authpanel's command line as a script runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "admin/registrations/admin_fixture.h"
#include "admin/registrations/registrations.h"

namespace {

using namespace qv::admin;
using namespace qv::admin::testing;

class AuthpanelCli : public AdminTest {
 protected:
  // Runs authpanel with the test's root; its exit status and output.
  int Run(const std::string& args, std::string* out = nullptr, const std::string& prefix = "") {
    std::string command = prefix + std::string(getenv("QV_BUILD_DIR")) + "/bin/authpanel " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
    int status = ::pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(AuthpanelCli, StatusShowsTheComponentTexts) {
  std::string out;
  // No configuration record and not a domain member.
  ASSERT_EQ(Run("status", &out), 0);
  EXPECT_EQ(out,
            "Local: Cannot find AUTHCONF.REC.\nRemote: Cannot find AUTHCONF.REC.\n"
            "Web: Cannot find AUTHCONF.REC.\nNetwork: Cannot find AUTHCONF.REC.\n");
  WriteFile(root_ + "/etc/tavrik/authconf.rec", "server = kel1 10.0.0.5\n");
  ASSERT_EQ(Run("status", &out), 0);
  EXPECT_EQ(out,
            "Local: Dazar software not installed.\nRemote: NT/RAS not installed.\n"
            "Web: IIS v4.0 or later not installed.\nNetwork: Dazar software not installed.\n");
  InstallModule(kLogonGateModule);
  // The network agent is installed but cannot start: without its settings,
  // then without its root certificate.
  SetDwordValue(kNetworkKey, "Dazar", 1);
  SetTextValue(kMsv10Key, "Auth0", "dcfilter");
  InstallModule("dcfilter.dll");
  ASSERT_EQ(Run("status", &out), 0);
  EXPECT_NE(out.find("Local: Security features available.\n  local challenge in force: no\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Network: Initialization of Credential Manager failed.\n"), std::string::npos) << out;
  WriteFile(root_ + "/root.der", "not a certificate");
  SetTextValue(kNetworkKey, "CACertPath", root_ + "/root.der");
  ASSERT_EQ(Run("status", &out), 0);
  EXPECT_NE(out.find("Network: Credential Manager failed to load root certificate.\n"), std::string::npos) << out;
}

TEST_F(AuthpanelCli, LocalOnAndOffChangeChainAndPamStack) {
  const std::string login = "@include common-auth\n";
  WriteFile(PamDir() + "/login", login);
  SetTextValue(kWinlogonKey, "GinaDLL", "msgina.dll");
  EXPECT_EQ(Run("local on"), 1);  // the module is not installed
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "msgina.dll");
  InstallModule(kLogonGateModule);
  InstallModule("msgina.dll");
  ASSERT_EQ(Run("local on"), 0);
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "logongate.dll");
  EXPECT_TRUE(PamFrontPresent(PamFront::kLogon, "login"));
  ASSERT_EQ(Run("local off"), 0);
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "msgina.dll");
  EXPECT_EQ(ReadFile(PamDir() + "/login"), login);
}

TEST_F(AuthpanelCli, UsageAndAdministrators) {
  EXPECT_EQ(Run("local maybe"), 2);
  EXPECT_EQ(Run("frobnicate"), 2);
  std::string out;
  ASSERT_EQ(Run("--help", &out), 0);
  EXPECT_NE(out.find("SYNOPSIS"), std::string::npos);
  // Anybody may look; only an administrator may change.
  ::chmod(root_.c_str(), 0755);
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  EXPECT_EQ(Run("remote on", &out, nobody), 4);
  EXPECT_NE(out.find("only an administrator"), std::string::npos) << out;
}

}  // namespace
