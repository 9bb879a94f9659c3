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

TEST_F(AuthpanelCli, LocalOnAndOffChangeChainAndPamProfile) {
  ASSERT_FALSE(PamConfigTemplate().empty()) << "pam-auth-update cannot run here";
  // A block an earlier release put into login: on takes it out, so that
  // login asks once, through common-auth.
  const std::string login = "@include common-auth\n";
  WriteFile(PamDir() + "/login", login);
  ASSERT_TRUE(SetPamFront(PamFront::kLogon, true));
  SetTextValue(kWinlogonKey, "GinaDLL", "msgina.dll");
  EXPECT_EQ(Run("local on"), 1);  // the module is not installed
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "msgina.dll");
  EXPECT_FALSE(LogonPamProfileEnabled());
  InstallModule(kLogonGateModule);
  InstallModule("msgina.dll");
  std::string out;
  ASSERT_EQ(Run("local on", &out), 0) << out;
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "logongate.dll");
  EXPECT_TRUE(LogonPamProfileEnabled());
  EXPECT_EQ(ReadFile(PamDir() + "/login"), login);
  const std::string commonAuth = ReadFile(PamDir() + "/common-auth");
  EXPECT_EQ(commonAuth.find("pam_logongate.so"), commonAuth.rfind("pam_logongate.so")) << commonAuth;
  ASSERT_EQ(Run("local on"), 0);  // again: still one line
  EXPECT_EQ(ReadFile(PamDir() + "/common-auth"), commonAuth);
  ASSERT_EQ(Run("local off", &out), 0) << out;
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "msgina.dll");
  EXPECT_FALSE(LogonPamProfileEnabled());
  EXPECT_EQ(ReadFile(PamDir() + "/login"), login);
  // Without the profile installed, on fails and says why.
  std::filesystem::remove(root_ + "/usr/share/pam-configs/logongate");
  EXPECT_EQ(Run("local on", &out), 1);
  EXPECT_NE(out.find("pam-configs/logongate is missing"), std::string::npos) << out;
}

// "ssh on" with a stand-in for sshd on PATH that accepts or refuses the
// configuration, as sshd -t does.
TEST_F(AuthpanelCli, SshOnKeepsOnlyADropInSshdAccepts) {
  ASSERT_FALSE(PamConfigTemplate().empty()) << "pam-auth-update cannot run here";
  InstallModule(kLogonGateModule);
  const std::string fakeBin = root_ + "/fakebin";
  WriteFile(fakeBin + "/sshd", "#!/bin/sh\n[ \"$1\" = -t ] && [ \"$2\" = -f ] || exit 9\n"
                               "grep -q Broken \"$3\" && exit 255\nexit 0\n");
  ::chmod((fakeBin + "/sshd").c_str(), 0755);
  const std::string path = "PATH=" + fakeBin + ":/usr/bin:/bin:/usr/sbin:/sbin ";
  const std::string dropIn = root_ + "/etc/ssh/sshd_config.d/10-tavrik-auth.conf";
  std::string out;
  struct Case {
    bool sshdInstalled;
    bool templateInstalled;
    const char* config;
    int status;
    const char* said;
  } cases[] = {
      {false, true, "", 1, "sshd is not installed here"},
      {true, false, "Include /etc/ssh/sshd_config.d/*.conf\n", 1, "ssh/10-tavrik-auth.conf is missing"},
      {true, true, "Broken\n", 1, "sshd -t refused the configuration"},
      {true, true, "Include /etc/ssh/sshd_config.d/*.conf\n", 0, "sshd -t accepts the configuration"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_ + "/etc/ssh");
    std::filesystem::remove_all(root_ + "/usr/share/tavrik/ssh");
    if (c.sshdInstalled) WriteFile(root_ + "/etc/ssh/sshd_config", c.config);
    if (c.templateInstalled) WriteFile(root_ + "/usr/share/tavrik/ssh/10-tavrik-auth.conf", "UsePAM yes\n");
    EXPECT_EQ(Run("ssh on", &out, path), c.status) << c.said << "\n" << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::exists(dropIn), c.status == 0) << c.said;
    EXPECT_EQ(LogonPamProfileEnabled(), c.status == 0) << c.said;
  }
  EXPECT_EQ(ReadFile(dropIn), "UsePAM yes\n");
  // Off takes the drop-in and, with the local challenge off, the profile out.
  ASSERT_EQ(Run("ssh off", &out, path), 0) << out;
  EXPECT_FALSE(std::filesystem::exists(dropIn));
  EXPECT_FALSE(LogonPamProfileEnabled());
  // With the local challenge on, the profile stays.
  SetTextValue(kWinlogonKey, "GinaDLL", "msgina.dll");
  InstallModule("msgina.dll");
  ASSERT_EQ(Run("local on", &out, path), 0) << out;
  ASSERT_EQ(Run("ssh on", &out, path), 0) << out;
  ASSERT_EQ(Run("ssh off", &out, path), 0) << out;
  EXPECT_TRUE(LogonPamProfileEnabled());
}

// "web on SITE" with the real webgated and gatesnap: the site is added once,
// set up with its saved secret, and nginx's next step is named.
TEST_F(AuthpanelCli, WebOnAddsAndSetsUpASiteOnce) {
  const std::string build = std::string(getenv("QV_BUILD_DIR")) + "/bin/";
  std::filesystem::create_directories(ProgramDir());
  for (const char* tool : {"webgated", "gatesnap"}) {
    std::filesystem::create_symlink(build + tool, ProgramDir() + "/" + tool);
  }
  const std::string env = "TAVRIK_WEB_DIR=" + std::string(getenv("QV_SOURCE_DIR")) + "/packaging/web ";
  const std::string config = root_ + "/etc/tavrik/webgated.conf";
  std::string out;
  for (const char* bad : {"x", "0", "256", "01", "/LM/W3SVC/1"}) {
    EXPECT_EQ(Run(std::string("web on ") + bad, &out, env), 1) << bad;
    EXPECT_NE(out.find("SITE is a number from 1 to 255"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_EQ(Run("web on", &out, env), 2);

  // A site of its own beside one on the default socket.
  const std::string socket = root_ + "/run/webgated/nginx.sock";
  WriteFile(config, "site 1\n  listen unix:" + socket + "\n  forward_auth /_door_auth\n");
  ASSERT_EQ(Run("web on 2", &out, env), 0) << out;
  const std::string added = ReadFile(config);
  EXPECT_NE(added.find("site 2\n  listen unix:" + root_ + "/run/webgated/nginx-2.sock\n  forward_auth /_door_auth\n"
                       "  protect /\n"),
            std::string::npos)
      << added;
  const std::string secrets = ReadFile(root_ + "/etc/tavrik/metabase/secret.mb");
  EXPECT_NE(secrets.find("[/LM/W3SVC/2/Lantra]\n0x00020005 server,secure binary:"), std::string::npos) << secrets;
  EXPECT_NE(out.find("site 2: its settings and saved cookie secret are in"), std::string::npos) << out;
  EXPECT_NE(out.find("server unix:" + root_ + "/run/webgated/nginx-2.sock;"), std::string::npos) << out;
  EXPECT_NE(out.find("include /usr/share/doc/tavrik-auth/examples/nginx/webgated-auth.conf;"), std::string::npos)
      << out;
  EXPECT_NE(out.find("webgate_site 2;"), std::string::npos) << out;
  // Again: nothing added, nothing new saved.
  ASSERT_EQ(Run("web on 2", &out, env), 0) << out;
  EXPECT_EQ(ReadFile(config), added);
  EXPECT_NE(out.find("site 2 is in"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(root_ + "/etc/tavrik/metabase/secret.mb"), secrets);
  // A site already there keeps its socket.
  ASSERT_EQ(Run("web on 1", &out, env), 0) << out;
  EXPECT_EQ(ReadFile(config), added);
  EXPECT_NE(out.find("server unix:" + socket + ";"), std::string::npos) << out;

  // Off takes the agent's filters off the site, on puts them back.
  const std::string metabase = root_ + "/etc/tavrik/metabase/metabase.mb";
  const std::string filter = "[/LM/W3SVC/2/Filters/webgatefilter.dll]";
  EXPECT_NE(ReadFile(metabase).find(filter), std::string::npos);
  ASSERT_EQ(Run("web off 2", &out, env), 0) << out;
  EXPECT_EQ(ReadFile(config), added);
  EXPECT_NE(out.find("site 2: the passcode is no longer asked"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(metabase).find(filter), std::string::npos);
  ASSERT_EQ(Run("web on 2", &out, env), 0) << out;
  EXPECT_NE(ReadFile(metabase).find(filter), std::string::npos);

  // A configuration webgated refuses is left as it was.
  WriteFile(config, added + "bogus line\n");
  EXPECT_EQ(Run("web on 3", &out, env), 1) << out;
  EXPECT_NE(out.find("nothing was changed"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(config), added + "bogus line\n");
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
