// Test fixture: a private root with accounts from fixture files and the
// accounts settings in its registry.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/accounts/accounts.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"
#include "platform/registry/test_values.h"

namespace qv::accounts::testing {

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvaccounts-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("TAVRIK_ROOT", root_.c_str(), 1);
    setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
    qv::paths::SetRootForProcess(root_);
    SetText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName",
            "WS1");
  }
  void TearDown() override {
    UseFixture("");
    qv::paths::SetRootForProcess("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes the fixture files (passwd and group formats) into `dir` below the
  // root and makes them the process's source.
  void UseAccounts(const std::string& passwd, const std::string& group,
                   const std::string& dir = "accounts") {
    const std::string path = root_ + "/" + dir;
    std::filesystem::create_directories(path);
    std::ofstream(path + "/passwd") << passwd;
    std::ofstream(path + "/group") << group;
    UseFixture(path);
  }

  void SetText(const std::string& key, const char* name, const std::string& value) {
    reg::testing::SetTextValue(key, name, value);
  }
  void SetDword(const std::string& key, const char* name, uint32_t value) {
    reg::testing::SetDwordValue(key, name, value);
  }

  void DeleteValue(const std::string& key, const char* name) {
    reg::Key k;
    if (k.Open(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_ALL_ACCESS) == reg::ERROR_SUCCESS)
      reg::DeleteValue(k.get(), name);
  }

  // Domain CORP (corp.example.com), bare domain accounts in 100000..199999,
  // controller DC1.
  void UseCorpDomain() {
    SetText(kSettingsKey, "Domain", "CORP");
    SetText(kSettingsKey, "DnsDomain", "corp.example.com");
    SetDword(kSettingsKey, "DomainIdMin", 100000);
    SetDword(kSettingsKey, "DomainIdMax", 199999);
    SetText(std::string(kDomainsKey) + "\\CORP", "DomainControllers", "DC1");
  }

  std::string root_;
};

}  // namespace qv::accounts::testing
