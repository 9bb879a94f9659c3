/*
 * Exercises the registry checks and registrations against the AdminTest fixture, which gives each
 * test a fresh registry, program and library directories and a private root. Each test seeds
 * registry values or files with the fixture's helpers (SetTextValue, SetDwordValue, InstallModule,
 * WriteFile), calls a routine from registrations.h, then reads the result back with Text and
 * Dword. A missing text value reads as kAbsent and a missing DWORD as -1. Table-driven tests reset
 * the fixture between cases, and the DisableLantra tests walk the uninstaller through its cancel
 * and confirm paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "admin/registrations/admin_fixture.h"
#include "admin/registrations/registrations.h"
#include "admin/registrations/service_ops.h"
#include "platform/kobj/kobj.h"
#include "platform/metabase/metabase.h"

namespace {

using namespace qv::admin;
using namespace qv::admin::testing;

// What Text is expected to read for a value that does not exist; tests compare against it after a
// routine deletes a value.
constexpr char kAbsent[] = "<absent>";

// The loaded marker as the logon module holds it.
TEST_F(AdminTest, LogonModuleCheck) {
  // `installed` copies the module into the library directory, `gina` seeds GinaDLL, and `loaded`
  // holds the marker during the check. `ginaAfter` is GinaDLL after the check, because
  // CheckLogonModule may delete it.
  struct Case {
    const char* name;
    bool installed;
    const char* gina;  // nullptr: absent
    bool loaded;
    uint32_t status;
    bool inForce;
    const char* ginaAfter;
  };
  // Row 1: GinaDLL names logongate.dll but the file is missing, so the value is deleted and 1000
  // is reported. Row 2 shows the name is matched ignoring case. Row 4: another module is on top
  // but logongate is loaded, so the challenge is in force. Row 6: only a value naming our module
  // is repaired, so other.dll stays.
  const Case cases[] = {
      {"named, file missing: value deleted", false, "logongate.dll", false, 1000, false, kAbsent},
      {"named in capitals, installed", true, "LOGONGATE.DLL", false, 0, true, "LOGONGATE.DLL"},
      {"another module, not loaded", true, "msgina.dll", false, 0, false, "msgina.dll"},
      {"another module, loaded below it", true, "msgina.dll", true, 0, true, "msgina.dll"},
      {"absent, not installed", false, nullptr, false, 1000, false, kAbsent},
      {"another module kept while missing", false, "other.dll", false, 1000, false, "other.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp gives every case a clean registry and directories inside this one test
    // body.
    TearDown();
    SetUp();
    // Creates the Winlogon key even in the cases that write no GinaDLL.
    SetTextValue(kWinlogonKey, "Userinit", "x");
    if (c.installed) InstallModule(kLogonGateModule);
    if (c.gina != nullptr) SetTextValue(kWinlogonKey, "GinaDLL", c.gina);
    // The holder keeps the loaded marker only while it lives, so it must outlive the checks below.
    // It is destroyed at the end of each iteration, before the next TearDown.
    std::unique_ptr<LoadedLogonGate> loaded;
    if (c.loaded) loaded = std::make_unique<LoadedLogonGate>();
    LocalCheck check = CheckLogonModule();
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.challengeInForce, c.inForce);
    EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), c.ginaAfter);
    // NotAtTop is expected only while loaded and GinaDLL still names a module; only row 4
    // ("msgina.dll", loaded) gives true.
    EXPECT_EQ(LogonGateNotAtTop(), c.loaded && c.gina != nullptr);
  }
}

// Asking twice must not leave a marker behind; once the holder is destroyed, the answer turns
// false again.
TEST_F(AdminTest, LoadedMeansALiveHolderNotAFileLeftBehind) {
  EXPECT_FALSE(LogonGateLoaded());
  {
    LoadedLogonGate gate;
    EXPECT_TRUE(LogonGateLoaded());
    EXPECT_TRUE(LogonGateLoaded());  // asking does not make it stick
  }
  EXPECT_FALSE(LogonGateLoaded());
}

// Status stays 1001 until the RAS key, the RemoteAccess parameters key and the dialhost program
// all exist. A DllPath naming the absent dialgate module then gives 1002, and the value is
// deleted. Once the module is installed, status is 0 and securityOn follows the registration.
TEST_F(AdminTest, RemoteAccessCheck) {
  EXPECT_EQ(CheckRemoteAccess().status, 1001u);
  SetTextValue(kRasKey, "x", "1");
  EXPECT_EQ(CheckRemoteAccess().status, 1001u);  // no RemoteAccess parameters
  SetDwordValue(kRemoteAccessParametersKey, "x", 1);
  EXPECT_EQ(CheckRemoteAccess().status, 1001u);  // keys without dialhost
  InstallProgram(kDialHostProgram);
  SetTextValue(kRasSecurityHostKey, "DllPath", "%SYSTEMROOT%\\System32\\dialgate.dll");
  RemoteCheck missing = CheckRemoteAccess();
  EXPECT_EQ(missing.status, 1002u);
  EXPECT_FALSE(missing.securityOn);
  EXPECT_EQ(Text(kRasSecurityHostKey, "DllPath"), kAbsent);

  InstallModule(kDialGateModule);
  EXPECT_EQ(CheckRemoteAccess().status, 0u);
  EXPECT_FALSE(CheckRemoteAccess().securityOn);
  ASSERT_TRUE(SetRasSecurityHost(true));
  EXPECT_TRUE(CheckRemoteAccess().securityOn);
}

TEST_F(AdminTest, SecurityHostRegistration) {
  // Without the RAS key nothing can be registered. The second attempt lacks the parameters key
  // that receives SecurityHostTime, and the check on `Other` shows it leaves no value under
  // SecurityHost.
  EXPECT_FALSE(SetRasSecurityHost(true));  // no RAS key
  SetTextValue(kRasSecurityHostKey, "Other", "another product");
  EXPECT_FALSE(SetRasSecurityHost(true));  // written, but no parameters key for the time
  EXPECT_EQ(Text(kRasSecurityHostKey, "Other"), kAbsent);
  SetDwordValue(kRemoteAccessParametersKey, "Keep", 7);
  ASSERT_TRUE(SetRasSecurityHost(true));
  qv::reg::Key host;
  ASSERT_EQ(host.Open(qv::reg::HKEY_LOCAL_MACHINE, kRasSecurityHostKey, qv::reg::KEY_READ), 0);
  uint32_t type = 0, size = 0;
  // A null data buffer asks only for type and size. REG_EXPAND_SZ is the type whose environment
  // references are expanded when read.
  ASSERT_EQ(qv::reg::QueryValue(host.get(), "DllPath", &type, nullptr, &size), 0);
  EXPECT_EQ(type, qv::reg::REG_EXPAND_SZ);
  EXPECT_EQ(Text(kRasSecurityHostKey, "DllPath"), kDialGateHostPath);
  EXPECT_EQ(Dword(kRemoteAccessParametersKey, "SecurityHostTime"), 300);
  host.reset();

  ASSERT_TRUE(SetRasSecurityHost(false));
  EXPECT_EQ(Text(kRasSecurityHostKey, "DllPath"), kAbsent);
  // Off deletes SecurityHostTime (read as -1) but keeps the unrelated `Keep` value.
  EXPECT_EQ(Dword(kRemoteAccessParametersKey, "SecurityHostTime"), -1);
  EXPECT_EQ(Dword(kRemoteAccessParametersKey, "Keep"), 7);
}

// Status is 1011 while Dazar is missing or 0. It is 1013 until Auth0 names a filter whose module
// file exists: "dcfilter" passes once dcfilter.dll is installed, and another name gives 1013
// again.
TEST_F(AdminTest, NetworkCheckAndRegistration) {
  EXPECT_EQ(CheckNetwork(), 1011u);
  SetDwordValue(kNetworkKey, "Dazar", 0);
  EXPECT_EQ(CheckNetwork(), 1011u);
  SetDwordValue(kNetworkKey, "Dazar", 1);
  EXPECT_EQ(CheckNetwork(), 1013u);
  SetTextValue(kMsv10Key, "Auth0", "dcfilter");
  EXPECT_EQ(CheckNetwork(), 1013u);  // file missing
  InstallModule("dcfilter.dll");
  EXPECT_EQ(CheckNetwork(), 0u);
  SetTextValue(kMsv10Key, "Auth0", "other.flt");
  EXPECT_EQ(CheckNetwork(), 1013u);

  // Off keeps another product's filter; on writes ours and the mark.
  SetDwordValue(kNetworkKey, "Dazar", 0);
  // Off leaves other.flt, since only our filter's name is removed. On then overwrites it with
  // dcfilter and sets Dazar back to 1.
  ASSERT_TRUE(SetNetworkFilterRegistration(false));
  EXPECT_EQ(Text(kMsv10Key, "Auth0"), "other.flt");
  ASSERT_TRUE(SetNetworkFilterRegistration(true));
  EXPECT_EQ(Dword(kNetworkKey, "Dazar"), 1);
  EXPECT_EQ(Text(kMsv10Key, "Auth0"), "dcfilter");
  EXPECT_EQ(CheckNetwork(), 0u);
  ASSERT_TRUE(SetNetworkFilterRegistration(false));
  EXPECT_EQ(Text(kMsv10Key, "Auth0"), kAbsent);
}

TEST_F(AdminTest, WebCheckLooksForTheInstalledHosts) {
  // A metabase with the agent's keys is no web server: webgated writes it.
  qv::mb::Key root;
  ASSERT_EQ(qv::mb::OpenKey("/", qv::mb::METADATA_PERMISSION_READ | qv::mb::METADATA_PERMISSION_WRITE, 1000, &root),
            qv::mb::S_OK);
  ASSERT_EQ(root.AddKey("LM/W3SVC/LantraGlobal"), qv::mb::S_OK);
  root.Close();
  // The metabase key alone still gives 1003, so web detection looks at the installed host program
  // and module files.
  EXPECT_EQ(CheckWeb(), 1003u);
  EXPECT_STREQ(AdminText(CheckWeb()), "Web: webgated or the nginx module not installed.");

  struct Case {
    const char* name;
    bool webgated, nginxModule, agent;
    uint32_t status;
  } cases[] = {
      {"webgated, no agent library", true, false, false, 1004},
      {"webgated", true, false, true, 0},
      {"nginx module only", false, true, true, 0},
      {"both hosts", true, true, true, 0},
      {"agent library, no host", false, false, true, 1003},
  };
  // The fixture is not reset here, so each case deletes the program, library and <root>/usr
  // directories. "webgated, no agent library" gives 1004, a host without the agent. "agent
  // library, no host" gives 1003.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ProgramDir());
    std::filesystem::remove_all(libDir_);
    std::filesystem::remove_all(root_ + "/usr");
    if (c.webgated) InstallProgram(kWebHostProgram);
    if (c.nginxModule) WriteFile(NginxModulePath(), "module");
    if (c.agent) InstallModule(kWebGateModule);
    EXPECT_EQ(CheckWeb(), c.status);
  }
}

// GinaDLL was absent, so nothing is moved into QVNextGina. With third.dll on top, it moves to
// QVNextGina. The second call finds logongate.dll already on top and does not overwrite QVNextGina
// with it.
TEST_F(AdminTest, PuttingTheModuleInPlace) {
  // Absent GinaDLL: only GinaDLL is written.
  SetTextValue(kWinlogonKey, "QVNextGina", "kept.dll");
  ASSERT_TRUE(SetLogonModuleChain(true));
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "logongate.dll");
  EXPECT_EQ(Text(kWinlogonKey, "QVNextGina"), "kept.dll");
  // Another module moves below; putting it in place twice keeps it there.
  SetTextValue(kWinlogonKey, "GinaDLL", "third.dll");
  ASSERT_TRUE(SetLogonModuleChain(true));
  ASSERT_TRUE(SetLogonModuleChain(true));
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "logongate.dll");
  EXPECT_EQ(Text(kWinlogonKey, "QVNextGina"), "third.dll");
}

TEST_F(AdminTest, TakingTheModuleOut) {
  // Taking the module out fails when the Winlogon key does not exist.
  EXPECT_FALSE(SetLogonModuleChain(false));  // no Winlogon key
  struct Case {
    const char* name;
    const char* next;  // nullptr: absent
    bool nextInstalled;
    const char* ginaAfter;
  };
  // GinaDLL gets the QVNextGina module back only when that module is installed; otherwise GinaDLL
  // is deleted. QVNextGina is removed in every case. The loop does not reset the fixture, so each
  // case rewrites GinaDLL.
  const Case cases[] = {
      {"no next module", nullptr, false, kAbsent},
      {"next module found", "third.dll", true, "third.dll"},
      {"next module missing", "gone.dll", false, kAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTextValue(kWinlogonKey, "GinaDLL", "logongate.dll");
    if (c.next != nullptr) SetTextValue(kWinlogonKey, "QVNextGina", c.next);
    if (c.nextInstalled) InstallModule(c.next);
    ASSERT_TRUE(SetLogonModuleChain(false));
    EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), c.ginaAfter);
    EXPECT_EQ(Text(kWinlogonKey, "QVNextGina"), kAbsent);
  }
}

TEST_F(AdminTest, PamFrontsKeepWhatWasThere) {
  const std::string login = "# login\nauth  optional  pam_faildelay.so\n@include common-auth\n"
                            "auth  optional  pam_group.so\n@include common-account\nsession required pam_env.so\n";
  const std::string sshd = "auth required pam_unix.so\naccount required pam_nologin.so\n";
  WriteFile(PamDir() + "/login", login);
  WriteFile(PamDir() + "/sshd", sshd);
  WriteFile(PamDir() + "/sudo", "@include common-auth\n");

  // In login the block goes right after "@include common-auth", before pam_group. The second call
  // adds no second block, which the find/rfind comparison confirms. sudo is not in the default
  // list and stays untouched.
  ASSERT_TRUE(SetPamFront(PamFront::kLogon, true));
  ASSERT_TRUE(SetPamFront(PamFront::kLogon, true));  // once only
  std::string withFront = ReadFile(PamDir() + "/login");
  EXPECT_NE(withFront.find("@include common-auth\n# BEGIN tavrik logongate\nauth    required    " + libDir_ +
                           "/pam_logongate.so\n# END tavrik logongate\nauth  optional  pam_group.so\n"),
            std::string::npos)
      << withFront;
  EXPECT_EQ(withFront.find("BEGIN tavrik logongate"), withFront.rfind("BEGIN tavrik logongate"));
  EXPECT_EQ(ReadFile(PamDir() + "/sudo"), "@include common-auth\n");  // not a configured service
  EXPECT_TRUE(PamFrontPresent(PamFront::kLogon, "login"));

  // Without an include line, after the last line of the stack.
  ASSERT_TRUE(SetPamFront(PamFront::kNetwork, true));
  EXPECT_EQ(ReadFile(PamDir() + "/sshd"), "auth required pam_unix.so\naccount required pam_nologin.so\n"
                                          "# BEGIN tavrik dcfilter\naccount    required    " +
                                              libDir_ + "/pam_dcfilter.so\n# END tavrik dcfilter\n");

  ASSERT_TRUE(SetPamFront(PamFront::kLogon, false));
  ASSERT_TRUE(SetPamFront(PamFront::kNetwork, false));
  // Removing both fronts restores both files byte for byte.
  EXPECT_EQ(ReadFile(PamDir() + "/login"), login);
  EXPECT_EQ(ReadFile(PamDir() + "/sshd"), sshd);

  // The configured list; names that leave the directory are dropped.
  const char list[] = "sudo\0../shadow\0login\0";
  qv::reg::Key admin;
  ASSERT_EQ(admin.Create(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\Admin", qv::reg::KEY_ALL_ACCESS), 0);
  ASSERT_EQ(qv::reg::SetValue(admin.get(), "LogonPamServices", qv::reg::REG_MULTI_SZ, list, sizeof list), 0);
  EXPECT_EQ(PamServices(PamFront::kLogon), (std::vector<std::string>{"sudo", "login"}));
  EXPECT_EQ(PamServices(PamFront::kNetwork), (std::vector<std::string>{"sshd"}));
}

// The context is a pair: `first` is the answer to give, and `second` receives the message text
// shown.
bool Answer(const std::string& text, void* context) {
  auto* answer = static_cast<std::pair<bool, std::string>*>(context);
  answer->second = text;
  return answer->first;
}

// Sets up every registration the uninstaller takes out: the chain with third.dll on top, the RAS
// host, network Enabled = 2, the PAM block, the pam-auth-update profile, the block again as an
// earlier release left it, and the sshd drop-in.
TEST_F(AdminTest, DisableLantra) {
  InstallModule(kLogonGateModule);
  SetTextValue(kWinlogonKey, "GinaDLL", "third.dll");
  SetTextValue(kWinlogonKey, "QVNextGina", "msgina.dll");
  SetDwordValue(kRemoteAccessParametersKey, "x", 1);
  SetTextValue(kRasKey, "x", "1");
  ASSERT_TRUE(SetRasSecurityHost(true));
  SetDwordValue(kNetworkKey, "Enabled", 2);
  const std::string login = "@include common-auth\n";
  WriteFile(PamDir() + "/login", login);
  ASSERT_TRUE(SetPamFront(PamFront::kLogon, true));
  ASSERT_FALSE(PamConfigTemplate().empty()) << "pam-auth-update cannot run here";
  std::string error;
  ASSERT_TRUE(SetLogonPamProfile(true, &error)) << error;
  ASSERT_TRUE(SetPamFront(PamFront::kLogon, true));  // as an earlier release left it
  WriteFile(SshDropInPath(), "UsePAM yes\n");

  // Loaded below another module and cancelled: nothing changes.
  auto gate = std::make_unique<LoadedLogonGate>();
  std::pair<bool, std::string> answer{false, ""};
  // Answering false cancels with 0, and every registration checked below is unchanged. third.dll
  // is not installed, so product, company and description read "Not available".
  EXPECT_EQ(DisableLantraWith(Answer, &answer), 0);
  EXPECT_EQ(answer.second.substr(0, 44), "Cannot remove the Vexa KEL/Dazar software.\nV");
  EXPECT_NE(answer.second.find("Product: Not available\nCompany: Not available\nFile: " + libDir_ +
                               "/third.dll\nDescription: Not available"),
            std::string::npos)
      << answer.second;
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "third.dll");
  EXPECT_EQ(Text(kRasSecurityHostKey, "DllPath"), kDialGateHostPath);
  EXPECT_EQ(Dword(kNetworkKey, "Enabled"), 2);
  EXPECT_TRUE(PamFrontPresent(PamFront::kLogon, "login"));

  answer.first = true;
  // The library search path of a sanitizer run holds the build's libmsgina.so.
  const char* searchPath = std::getenv("LD_LIBRARY_PATH");
  const std::string savedPath = searchPath != nullptr ? searchPath : "";
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(DisableLantraWith(Answer, &answer), 1);
  // Restored so that later tests see the search path they started with.
  if (searchPath != nullptr) setenv("LD_LIBRARY_PATH", savedPath.c_str(), 1);
  // QVNextGina names msgina.dll, which is not installed, so GinaDLL is deleted rather than
  // restored. The network is switched off (Enabled = 0), the PAM file is back to its start, the
  // profile is disabled and the drop-in is removed.
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), kAbsent);  // msgina.dll is not installed here
  EXPECT_EQ(Text(kWinlogonKey, "QVNextGina"), kAbsent);
  EXPECT_EQ(Text(kRasSecurityHostKey, "DllPath"), kAbsent);
  EXPECT_EQ(Dword(kNetworkKey, "Enabled"), 0);
  EXPECT_EQ(ReadFile(PamDir() + "/login"), login);
  EXPECT_FALSE(LogonPamProfileEnabled());
  EXPECT_FALSE(std::filesystem::exists(SshDropInPath()));
}

TEST_F(AdminTest, DisableLantraTakesOutAModuleInForce) {
  InstallModule(kLogonGateModule);
  InstallModule("msgina.dll");
  SetTextValue(kWinlogonKey, "GinaDLL", "logongate.dll");
  SetTextValue(kWinlogonKey, "QVNextGina", "msgina.dll");
  // GinaDLL names logongate.dll itself, so no confirmation is asked and a null callback is
  // accepted. The installed msgina.dll is put back on top.
  EXPECT_EQ(DisableLantraWith(nullptr, nullptr), 1);
  EXPECT_EQ(Text(kWinlogonKey, "GinaDLL"), "msgina.dll");
  EXPECT_EQ(Dword(kNetworkKey, "Enabled"), -1);  // no network key: nothing written
}

// 1016 is a gap in the status numbers and 262 has no text, so both give nullptr. The service
// messages fill their %s with the error text for 1060 and 5.
TEST(AdminTexts, StatusAndServiceMessages) {
  EXPECT_STREQ(AdminText(1000), "Local: Dazar software not installed.");
  EXPECT_STREQ(AdminText(1017), "Network: Credential Manager failed to load root certificate.");
  EXPECT_EQ(AdminText(1016), nullptr);
  EXPECT_EQ(AdminText(262), nullptr);
  EXPECT_EQ(ServiceErrorMessage(269, 1060),
            "Failed to start the service.\nThe specified service does not exist as an installed service.");
  EXPECT_EQ(ServiceErrorMessage(268, 5), "Failed to set the service startup type.\nAccess is denied.");
}

}  // namespace
