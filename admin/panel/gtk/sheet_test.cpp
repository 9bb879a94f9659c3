// authpanel's property sheet on a private X server, driven with xdotool the
// way an administrator would; every message box is read back from the
// record file (TAVRIK_UI_RECORD) and the settings from the registry. Each
// page leaves a screenshot in build/<preset>/screenshots/.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "admin/registrations/admin_fixture.h"
#include "admin/registrations/module_files.h"
#include "admin/registrations/registrations.h"
#include "logon/reserve/reserve_cipher.h"
#include "platform/metabase/metabase.h"
#include "platform/registry/registry.h"
#include "platform/registry/test_values.h"
#include "platform/ui/gtk/testing/x_session.h"
#include "runtime/cert/cert_fixture.h"

// The leak checker's list for GTK's process-wide state (x_session.cpp),
// handed on to authpanel in the sanitized build.
extern "C" const char* __lsan_default_suppressions();

namespace {

using qv::reg::testing::SetDwordValue;
using qv::reg::testing::SetTextValue;
using qv::ui::testing::XSession;

constexpr char kCaption[] = "Vexa KEL/Dazar for Linux";
constexpr char kLogonGateKey[] = "SOFTWARE\\Tavrik\\LOGONGATE";
constexpr char kDialGateKey[] = "SOFTWARE\\Tavrik\\DIALGATE";
constexpr char kClientKey[] = "SOFTWARE\\Tavrik\\KELCLIENT";
constexpr char kText214[] = "Reserve Password must be 6 to 12 characters";
constexpr char kText213[] = "Reserve Password and confirmation do not match.";
constexpr char kText220[] = "can result in all users being locked out";
constexpr char kText210[] = "Discard all changes made in the Remote security?";
constexpr char kText250[] = "Session Certificate lifetime must be between 0 and 100 hours.";

// The registrations' readers of values ("<absent>" and -1 when missing).
struct Readers : qv::admin::testing::AdminTest {
  using AdminTest::Dword;
  using AdminTest::Text;
};

class PanelSheet : public qv::cert::testing::CertTest {
 protected:
  void SetUp() override {
    CertTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the sheet opens only for an administrator (root)";
    std::string why;
    if (!x_.Start(why)) GTEST_SKIP() << why;
    setenv("TAVRIK_ROOT", root_.c_str(), 1);
    setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
    std::filesystem::create_directories(root_ + "/lib");
    setenv("TAVRIK_LIBDIR", (root_ + "/lib").c_str(), 1);
    Install(root_ + "/lsan.supp", __lsan_default_suppressions());
    setenv("LSAN_OPTIONS", ("suppressions=" + root_ + "/lsan.supp").c_str(), 1);
    record_ = root_ + "/record.jsonl";
    setenv("TAVRIK_UI_RECORD", record_.c_str(), 1);
    // Local: the configuration record and the logon module.
    Install(root_ + "/etc/tavrik/authconf.rec", "server = kel1 10.0.0.5\n");
    Install(qv::admin::ModulePath(qv::admin::kLogonGateModule), "module");
    // The PAM configuration whose profile switching Local on enables.
    const std::string& pam = qv::admin::testing::PamConfigTemplate();
    ASSERT_FALSE(pam.empty()) << "pam-auth-update cannot run here";
    std::filesystem::copy(pam, root_, std::filesystem::copy_options::recursive);
    // Network: the agent marked installed, its filter registered, the root
    // and this machine's certificate installed.
    SetDwordValue(qv::admin::kNetworkKey, "Dazar", 1);
    SetTextValue(qv::admin::kMsv10Key, "Auth0", "dcfilter");
    Install(qv::admin::ModulePath("dcfilter.dll"), "module");
    MakeDomain();
    ASSERT_EQ(StoreDc(dc_), QV_OK);
    // The settings keys exist (the pages open them, never create them).
    for (const char* key : {kLogonGateKey, kDialGateKey, kClientKey}) {
      qv::reg::Key k;
      ASSERT_EQ(k.Create(qv::reg::HKEY_LOCAL_MACHINE, key, qv::reg::KEY_ALL_ACCESS), qv::reg::ERROR_SUCCESS);
    }
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      ::waitpid(child_, nullptr, 0);
    }
    for (const char* name : {"TAVRIK_ROOT", "TAVRIK_EVENT_SYSLOG", "TAVRIK_LIBDIR", "TAVRIK_UI_RECORD", "LSAN_OPTIONS"}) {
      unsetenv(name);
    }
    CertTest::TearDown();
  }

  static void Install(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Starts "authpanel sheet [switch]" and waits for its window, focused.
  void Open(const char* option = nullptr) {
    Start(option);
    sheet_ = x_.WaitForWindow(kCaption);
    ASSERT_FALSE(sheet_.empty()) << "no sheet";
    x_.Focus(sheet_);
  }

  // Starts "authpanel sheet [switch]" (as `uid` when not 0).
  void Start(const char* option, uid_t uid = 0) {
    std::string program = std::string(getenv("QV_BUILD_DIR")) + "/bin/authpanel";
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), "sheet", option, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // Waits for a message box over the sheet and gives it the keyboard.
  void Box(const std::string& shot) {
    std::string box = x_.WaitForWindow(kCaption, 2);
    ASSERT_FALSE(box.empty()) << "no message box";
    ASSERT_NE(box, sheet_);
    x_.Focus(box);
    Shot(shot);
  }

  // The newest window with the sheet's caption once it is not the sheet
  // (gone after OK); "" when none came.
  std::string NextWindow() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string id = x_.WaitForWindow(kCaption, 1, 0);
      if (!id.empty() && id != sheet_) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  // Presses keys in the sheet.
  void Keys(const std::string& keys) {
    x_.Focus(sheet_);
    x_.Keys(keys);
  }
  // Goes `count` pages on.
  void NextPage(int count = 1) {
    for (int i = 0; i < count; ++i) Keys("ctrl+Next");
  }

  void Shot(const std::string& name) {
    // Only for the picture: lets the last key's drawing reach the screen.
    (void)x_.Xdotool("sleep 0.3");
    EXPECT_FALSE(x_.Screenshot(name).empty()) << name;
  }

  std::string Record() const {
    std::ifstream in(record_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Waits (bounded) until the record holds `text` (written as its box closed).
  bool Recorded(const std::string& text) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Record().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits (bounded) for authpanel to end; its exit status, -1 when it did not.
  int Exited() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  static int64_t Dword(const char* key, const char* name) { return Readers::Dword(key, name); }
  static std::string Text(const char* key, const char* name) { return Readers::Text(key, name); }
  // The stored reserve password deciphered; "<none>" when absent or bad.
  static std::string ReservePassword() {
    qv::reg::Key k;
    uint8_t stored[qv::reserve::kStoredSize] = {};
    uint32_t size = sizeof stored;
    char text[qv::reserve::kStoredSize + 1] = {};
    if (k.Open(qv::reg::HKEY_LOCAL_MACHINE, kLogonGateKey, qv::reg::KEY_READ) != qv::reg::ERROR_SUCCESS ||
        qv::reg::QueryValue(k.get(), "ReservePassword", nullptr, stored, &size) != qv::reg::ERROR_SUCCESS ||
        size != sizeof stored || !qv::reserve::OpenPassword(stored, text)) {
      return "<none>";
    }
    return text;
  }

  XSession& x_ = XSession::Shared();
  std::string record_;
  std::string sheet_;
  pid_t child_ = -1;
};

TEST_F(PanelSheet, AnyoneElseGetsMessage201AndNoSheet) {
  // The record is the only file the other user writes.
  ::chmod(root_.c_str(), 0755);
  Install(record_, "");
  ::chmod(record_.c_str(), 0666);
  Start(nullptr, 65534);
  std::string box = x_.WaitForWindow(kCaption);
  ASSERT_FALSE(box.empty());
  x_.Focus(box);
  Shot("authpanel_201");
  x_.Keys("Return");
  EXPECT_EQ(Exited(), 4);
  EXPECT_TRUE(Recorded("You must be an Administrator to set Vexa KEL/Dazar options.")) << Record();
}

TEST(AuthpanelSheetCommand, WithoutADisplaySaysSo) {
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(getenv("QV_BUILD_DIR")) +
                        "/bin/authpanel 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_NE(out.find("no display"), std::string::npos) << out;
}

TEST_F(PanelSheet, EveryPageWithTheWebPageFirst) {
  // Remote: dialhost, its keys and the security dialog's module; Web:
  // webgated and the web agent's library.
  for (const char* key : {qv::admin::kRasKey, qv::admin::kRemoteAccessParametersKey}) {
    qv::reg::Key k;
    ASSERT_EQ(k.Create(qv::reg::HKEY_LOCAL_MACHINE, key, qv::reg::KEY_ALL_ACCESS), qv::reg::ERROR_SUCCESS);
  }
  Install(qv::admin::ModulePath("dialgate.dll"), "module");
  qv::admin::testing::InstallProgram(qv::admin::kDialHostProgram);
  qv::admin::testing::InstallProgram(qv::admin::kWebHostProgram);
  Install(qv::admin::ModulePath(qv::admin::kWebGateModule), "module");

  Open("/Lantra");
  Shot("authpanel_web");
  // The page before Web is Remote: an edit there makes Cancel ask 210.
  Keys("ctrl+Prior");
  Keys("alt+c Down");
  Shot("authpanel_remote");
  Keys("Escape");
  Box("authpanel_remote_210");
  x_.Keys("alt+y");
  ASSERT_TRUE(Recorded(kText210)) << Record();
  EXPECT_EQ(Exited(), 0);
  EXPECT_EQ(Dword(kDialGateKey, "Enabled"), -1);
}

TEST_F(PanelSheet, GroupPickerFillsTheGroupField) {
  qv::reg::Key winlogon;
  ASSERT_EQ(winlogon.Create(qv::reg::HKEY_LOCAL_MACHINE, qv::admin::kWinlogonKey, qv::reg::KEY_ALL_ACCESS),
            qv::reg::ERROR_SUCCESS);
  Open();
  NextPage();
  // "Users in" shows the group row; "Select..." opens the picker on this
  // machine's groups, and a double-click (Return) on the first one chooses it.
  Keys("alt+c Down Tab Tab space");
  std::string picker = x_.WaitForWindow("Select User Group");
  ASSERT_FALSE(picker.empty());
  x_.Focus(picker);
  x_.Keys("Tab Down");
  Shot("authpanel_group_picker");
  x_.Keys("Return");
  ASSERT_TRUE(Recorded("Select User Group")) << Record();
  std::string record = Record();
  size_t at = record.find("\\\\DC1\\");
  ASSERT_NE(at, std::string::npos) << record;
  Shot("authpanel_local_group");
  Keys("alt+c Tab Return");
  // The local challenge went on: dialog 116 offers the restart; the default
  // is not to restart.
  std::string restart = NextWindow();
  ASSERT_FALSE(restart.empty());
  x_.Focus(restart);
  Shot("authpanel_restart_116");
  x_.Keys("Return");
  EXPECT_TRUE(Recorded("You need to restart the computer")) << Record();
  EXPECT_EQ(Exited(), 0) << Record();
  EXPECT_EQ(Dword(kLogonGateKey, "Enabled"), 1);
  EXPECT_EQ(Text(kLogonGateKey, "ChallengeGroup").rfind("\\\\DC1\\", 0), 0u) << Text(kLogonGateKey, "ChallengeGroup");
}

TEST_F(PanelSheet, ReservePasswordNeedsLettersAndDigitsAndTwelveCharactersAtMost) {
  // The local challenge in force for all users, the reserve password on.
  SetTextValue(qv::admin::kWinlogonKey, "GinaDLL", "logongate.dll");
  SetDwordValue(kLogonGateKey, "Enabled", 2);
  SetTextValue(kLogonGateKey, "ReserveOption", "1");
  Open();
  NextPage();
  // Six letters: refused, both fields emptied, the page stays.
  Keys("alt+p");
  x_.Type("abcdef");
  Keys("alt+o");
  x_.Type("abcdef");
  NextPage();
  Box("authpanel_local_214");
  x_.Keys("Return");
  ASSERT_TRUE(Recorded(kText214)) << Record();
  // Letters and digits, twelve of them: a thirteenth typed into the password
  // field is not taken, so the two fields match and OK stores twelve.
  Keys("alt+p");
  x_.Type("abcdefghij12X");
  Keys("alt+o");
  x_.Type("abcdefghij12");
  Shot("authpanel_local");
  x_.Keys("Return");
  EXPECT_EQ(Exited(), 0);
  EXPECT_EQ(Record().find(kText213), std::string::npos) << Record();
  EXPECT_EQ(ReservePassword(), "abcdefghij12");
  EXPECT_EQ(Text(kLogonGateKey, "ReserveOption"), "1");
}

TEST_F(PanelSheet, AllUsersTurnsTheReserveOptionOnAndDemandsAPassword) {
  Open();
  NextPage();
  // The list from "OFF" down to "All users": question 220, answered Yes.
  Keys("alt+c Down Down");
  Box("authpanel_local_220");
  x_.Keys("alt+y");
  ASSERT_TRUE(Recorded(kText220)) << Record();
  // The reserve option is now on and no password was typed: leaving refuses.
  Shot("authpanel_local_all_users");
  NextPage();
  Box("authpanel_local_all_users_214");
  x_.Keys("Return");
  EXPECT_TRUE(Recorded(kText214)) << Record();
}

TEST_F(PanelSheet, NetworkLifetimeAbove100IsRefusedAndTheLoadedOneReturns) {
  SetDwordValue(qv::admin::kNetworkKey, "Enabled", 2);
  SetDwordValue(qv::admin::kNetworkKey, "SessionCertLifetime", 24);
  Open();
  NextPage(2);
  Shot("authpanel_network");
  // "View..." shows the installed certificate's properties (dialog 135).
  Keys("alt+v");
  std::string properties = x_.WaitForWindow("Server Certificate Properties");
  ASSERT_FALSE(properties.empty());
  x_.Focus(properties);
  Shot("authpanel_certificate_135");
  x_.Keys("Return");
  ASSERT_TRUE(x_.WaitForNoWindow("Server Certificate Properties"));
  Keys("alt+l");
  x_.Type("101");
  x_.Keys("Return");
  Box("authpanel_network_250");
  x_.Keys("Return");
  ASSERT_TRUE(Recorded(kText250)) << Record();
  // The focus is back on the lifetime, which holds 24 again: OK stores it.
  Keys("Return");
  EXPECT_EQ(Exited(), 0);
  EXPECT_EQ(Dword(qv::admin::kNetworkKey, "SessionCertLifetime"), 24);
  EXPECT_EQ(Dword(qv::admin::kNetworkKey, "Enabled"), 2);
}

TEST_F(PanelSheet, AdvancedPageWritesAllSixValuesOnOk) {
  SetTextValue(kClientKey, "PrimaryInterfaceIP", "10.1.2.3");
  SetDwordValue(kClientKey, "EventLogControl", 2);
  SetDwordValue(kClientKey, "TraceLevel", 5);
  SetDwordValue(kClientKey, "TraceDest", 3);
  SetDwordValue(kDialGateKey, "InitTimeOut", 30);
  SetDwordValue(kDialGateKey, "RegTimeOut", 60);
  Open();
  Shot("authpanel_main");
  NextPage(3);
  Shot("authpanel_advanced");
  // Gone from the registry while the sheet is open: OK writes every value
  // of the page again, edited or not.
  {
    qv::reg::Key k;
    ASSERT_EQ(k.Open(qv::reg::HKEY_LOCAL_MACHINE, kClientKey, qv::reg::KEY_ALL_ACCESS), qv::reg::ERROR_SUCCESS);
    for (const char* name : {"PrimaryInterfaceIP", "EventLogControl", "TraceLevel", "TraceDest"}) {
      EXPECT_EQ(qv::reg::DeleteValue(k.get(), name), qv::reg::ERROR_SUCCESS) << name;
    }
    qv::reg::Key d;
    ASSERT_EQ(d.Open(qv::reg::HKEY_LOCAL_MACHINE, kDialGateKey, qv::reg::KEY_ALL_ACCESS), qv::reg::ERROR_SUCCESS);
    EXPECT_EQ(qv::reg::DeleteValue(d.get(), "InitTimeOut"), qv::reg::ERROR_SUCCESS);
    EXPECT_EQ(qv::reg::DeleteValue(d.get(), "RegTimeOut"), qv::reg::ERROR_SUCCESS);
  }
  // One edit: the event log filter from Medium to High.
  Keys("alt+v Down alt+a Return");
  EXPECT_EQ(Exited(), 0);
  EXPECT_EQ(Text(kClientKey, "PrimaryInterfaceIP"), "10.1.2.3");
  EXPECT_EQ(Dword(kClientKey, "EventLogControl"), 3);
  EXPECT_EQ(Dword(kClientKey, "TraceLevel"), 5);
  EXPECT_EQ(Dword(kClientKey, "TraceDest"), 3);
  EXPECT_EQ(Dword(kDialGateKey, "InitTimeOut"), 30);
  EXPECT_EQ(Dword(kDialGateKey, "RegTimeOut"), 60);
  EXPECT_EQ(Record().find("Vexa KEL/Dazar is not properly installed"), std::string::npos) << Record();
}

}  // namespace
