// authpanel's command line as a script runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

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
            "Local: Dazar software not installed.\nRemote: dialhost not installed.\n"
            "Web: webgated or the nginx module not installed.\nNetwork: Dazar software not installed.\n");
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

TEST_F(AuthpanelCli, SetLocalThroughThePage) {
  WriteFile(root_ + "/etc/tavrik/authconf.rec", "server = kel1 10.0.0.5\n");
  InstallModule(kLogonGateModule);
  SetTextValue(kWinlogonKey, "GinaDLL", "msgina.dll");
  SetTextValue("SOFTWARE\\Tavrik\\LOGONGATE", "UseKelProxy", "0");
  SetTextValue("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", "WS1");
  WriteFile(root_ + "/accounts/passwd", "root:x:0:0::/root:/bin/sh\n");
  WriteFile(root_ + "/accounts/group", "staff:x:1500:\n");
  const std::string env = "TAVRIK_ACCOUNTS_FIXTURE=" + root_ + "/accounts ";
  const std::string set =
      "set local type=all 'group=\\\\WS1\\staff' no-token=allow reserve=on password-file=" + root_ + "/pw";
  std::string out;
  // A password without a digit: 214, nothing written.
  WriteFile(root_ + "/pw", "abcdefg\n");
  EXPECT_EQ(Run(set + " --yes", &out, env), 1);
  EXPECT_NE(out.find("Reserve Password must be 6 to 12 characters\n"), std::string::npos) << out;
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "msgina.dll");
  EXPECT_EQ(Dword("SOFTWARE\\Tavrik\\LOGONGATE", "Enabled"), -1);
  // Without --yes the "All users" question is answered No: type stays OFF.
  WriteFile(root_ + "/pw", "abc123\n");
  EXPECT_EQ(Run("set local type=all", &out, env), 0);
  EXPECT_NE(out.find("Are you sure you want to set this option now?\nNo\n"), std::string::npos) << out;
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "msgina.dll");
  // An unknown group is refused before anything is applied.
  EXPECT_EQ(Run("set local type=users-in 'group=\\\\WS1\\nobody'", &out, env), 2);
  EXPECT_EQ(Run("set local no-token=maybe", &out, env), 2);
  ASSERT_EQ(Run(set + " --yes", &out, env), 0) << out;
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "logongate.dll");
  EXPECT_EQ(Text(kWinlogonKey, "QVNextGina"), "msgina.dll");
  EXPECT_EQ(Dword("SOFTWARE\\Tavrik\\LOGONGATE", "Enabled"), 2);
  EXPECT_EQ(Text("SOFTWARE\\Tavrik\\LOGONGATE", "ReserveOption"), "1");
  EXPECT_EQ(Text("SOFTWARE\\Tavrik\\LOGONGATE", "AllowUsersWithoutToken"), "1");
  // The restart is offered and, without --restart, declined.
  EXPECT_NE(out.find("You need to restart the computer in order for the changes to take effect.\nNo\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/run/tavrik/reboot-requested"));
  ASSERT_EQ(Run("show local", &out, env), 0);
  EXPECT_EQ(out,
            "type=all\ngroup=\\\\WS1\\staff\nroad=direct\nsend-domain=off\nscreen-saver=off\nno-token=allow\n"
            "reserve=on\n");
  // Only an administrator may set.
  ::chmod(root_.c_str(), 0755);
  EXPECT_EQ(Run("set local type=off", &out, "setpriv --reuid=65534 --regid=65534 --clear-groups "), 4);
  EXPECT_NE(out.find("You must be an Administrator to set Vexa KEL/Dazar options."), std::string::npos) << out;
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
