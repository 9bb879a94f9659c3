// Test fixture: a fresh private root per test with a system directory of its
// own, and readers of the values the registrations write.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>

#include "admin/registrations/module_files.h"
#include "admin/registrations/registrations.h"
#include "platform/kobj/kobj.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"
#include "platform/registry/test_values.h"

namespace qv::admin::testing {

using qv::reg::testing::SetDwordValue;
using qv::reg::testing::SetTextValue;

// `logongate` loaded while the object lives: the marker it holds.
struct LoadedLogonGate {
  qv::kobj::Mutex marker;
  LoadedLogonGate() {
    EXPECT_EQ(marker.Create(kLogonGateLoadedMutex, false, qv::kobj::Access::Everyone),
              qv::kobj::OpenStatus::Created);
  }
};

// Puts an executable stand-in for a program (dialhost, webgated) into the
// programs' directory.
inline void InstallProgram(const std::string& name) {
  std::string path = ProgramDir() + "/" + name;
  std::filesystem::create_directories(ProgramDir());
  std::ofstream(path) << "#!/bin/sh\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Debian's PAM configuration as pam-auth-update keeps it (common-*, its
// state, the unix profile and the logon module's profile), made once per
// process with the system's pam-auth-update; empty when that cannot run.
struct PamTemplateDir {
  std::string path;
  ~PamTemplateDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};
inline const std::string& PamConfigTemplate() {
  static const PamTemplateDir dir{[] {
    char tmpl[] = "/tmp/qvadmin-pam-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string();
    const std::string d = tmpl;
    std::filesystem::create_directories(d + "/usr/share/pam-configs");
    std::filesystem::create_directories(d + "/etc/pam.d");
    std::filesystem::create_directories(d + "/var/lib/pam");
    // pam-auth-update keeps its answers in debconf: a database of this
    // process's own, never the machine's (nor its lock).
    std::filesystem::create_directories(d + "/debconf");
    std::ofstream(d + "/debconf/debconf.conf")
        << "Config: configdb\nTemplates: templatedb\n\nName: configdb\nDriver: File\nFilename: " << d
        << "/debconf/config.dat\n\nName: templatedb\nDriver: File\nMode: 644\nFilename: " << d
        << "/debconf/templates.dat\n";
    setenv("DEBCONF_SYSTEMRC", (d + "/debconf/debconf.conf").c_str(), 1);
    std::ofstream(d + "/usr/share/pam-configs/unix")
        << "Name: Unix authentication\nDefault: yes\nPriority: 256\nAuth-Type: Primary\nAuth:\n"
           "\t[success=end default=ignore]\tpam_unix.so nullok\nAuth-Initial:\n"
           "\t[success=end default=ignore]\tpam_unix.so nullok\n";
    std::string command = "pam-auth-update --root " + d + " --force --package </dev/null >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(d + "/etc/pam.d/common-auth")) return std::string();
    // Written after the run: the profile starts disabled ("Default: no").
    std::ofstream(d + "/usr/share/pam-configs/logongate")
        << "Name: Token passcode challenge after the password (pam_logongate)\nDefault: no\nPriority: 0\n"
           "Auth-Type: Additional\nAuth:\n\trequired\t/opt/tavrik/lib/pam_logongate.so\n";
    return d;
  }()};
  return dir.path;
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvadmin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("TAVRIK_ROOT", root_.c_str(), 1);
    setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
    qv::paths::SetRootForProcess(root_);
    libDir_ = root_ + "/lib";
    std::filesystem::create_directories(libDir_);
    setenv("TAVRIK_LIBDIR", libDir_.c_str(), 1);
    if (!PamConfigTemplate().empty())
      std::filesystem::copy(PamConfigTemplate(), root_, std::filesystem::copy_options::recursive);
  }
  void TearDown() override {
    unsetenv("TAVRIK_LIBDIR");
    qv::paths::SetRootForProcess("");
    unsetenv("TAVRIK_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Puts the file a platform module name stands for into the system directory.
  void InstallModule(const std::string& platformName) { WriteFile(ModulePath(platformName), "module"); }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The text of a value, "<absent>" when missing.
  static std::string Text(const char* key, const char* name) {
    qv::reg::Key k;
    std::string value;
    if (k.Open(qv::reg::HKEY_LOCAL_MACHINE, key, qv::reg::KEY_READ) != qv::reg::ERROR_SUCCESS ||
        qv::reg::QueryString(k.get(), name, &value) != qv::reg::ERROR_SUCCESS) {
      return "<absent>";
    }
    return value;
  }
  static int64_t Dword(const char* key, const char* name) {
    qv::reg::Key k;
    uint32_t value = 0;
    if (k.Open(qv::reg::HKEY_LOCAL_MACHINE, key, qv::reg::KEY_READ) != qv::reg::ERROR_SUCCESS ||
        qv::reg::QueryDword(k.get(), name, &value) != qv::reg::ERROR_SUCCESS) {
      return -1;
    }
    return value;
  }

  std::string root_;
  std::string libDir_;
};

}  // namespace qv::admin::testing
