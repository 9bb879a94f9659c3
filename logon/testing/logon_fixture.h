// Test fixture for the logon module: a private root per test, the logon host
// run as a child process with the scripted ui back end, and readers for what
// the user saw and what was logged.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "authclient/testsupport.h"
#include "platform/paths/paths.h"
#include "platform/paths/test_records.h"
#include "platform/registry/registry.h"

namespace qv::logon::testing {

using Json = nlohmann::json;

// The PIN given to the test user, which Passcode puts before each token code.
inline constexpr char kPin[] = "1234";
inline constexpr char kComputer[] = "WKS7";
inline constexpr char kLogonGateKey[] = "SOFTWARE\\Tavrik\\LOGONGATE";
inline constexpr char kWinlogonKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// Each test gets a fresh directory under /tmp as TAVRIK_ROOT, holding the settings, the logs and
// the ui script and record; child programs such as logonhost find it through the environment, and
// this process finds it through SetRootForProcess.
class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/logon_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the created directory's name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("TAVRIK_ROOT", root_.c_str(), 1);
    qv::paths::SetRootForProcess(root_);
    setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
    setenv("TAVRIK_UI", "scripted", 1);
    setenv("TAVRIK_UI_SCRIPT", (root_ + "/script").c_str(), 1);
    setenv("TAVRIK_UI_RECORD", (root_ + "/record").c_str(), 1);
    setenv("TAVRIK_NETWORK_UP", "1", 1);
    setenv("FIXTURE_GINA_LOG", (root_ + "/gina.log").c_str(), 1);
    // By default the fixture module hands out a token for the test's own uid; DomainAccount
    // switches this to none.
    setenv("FIXTURE_GINA_UID", std::to_string(getuid()).c_str(), 1);
    // A fixed clock for the token codes that Passcode and the tests build.
    kel::test::SetTime(kel::test::kTime);
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    user_ = pw->pw_name;
    SetString("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName",
              kComputer);
    // Points the gate's next logon module at the fixture library.
    SetString(kWinlogonKey, "QVNextGina", Build("lib/libfixture_gina.so"));
    kel::test::PutUser(user_, kPin);
    // Starts every test with an empty script.
    Script({});
  }

  void TearDown() override {
    // TAVRIK_ROOT is not unset here; the next SetUp overwrites it.
    for (const char* name :
         {"TAVRIK_UI", "TAVRIK_UI_SCRIPT", "TAVRIK_UI_RECORD", "TAVRIK_NETWORK_UP",
          "FIXTURE_GINA_LOG", "FIXTURE_GINA_UID", "FIXTURE_GINA_LOGON", "FIXTURE_GINA_UNLOCK",
          "FIXTURE_GINA_USER", "FIXTURE_GINA_DOMAIN", "TAVRIK_FAKE_TIME"}) {
      unsetenv(name);
    }
    std::filesystem::remove_all(root_);
  }

  static std::string Build(const std::string& rel) {
    const char* dir = std::getenv("QV_BUILD_DIR");
    // Without QV_BUILD_DIR, paths are relative to the working directory, e.g. ./bin/logonhost.
    return std::string(dir != nullptr ? dir : ".") + "/" + rel;
  }

  static void SetString(const char* key, const char* name, const std::string& value) {
    qv::reg::Key k;
    ASSERT_EQ(k.Create(qv::reg::HKEY_LOCAL_MACHINE, key, qv::reg::KEY_ALL_ACCESS),
              qv::reg::ERROR_SUCCESS);
    // The size counts the terminating NUL, so the stored REG_SZ data includes it.
    ASSERT_EQ(qv::reg::SetValue(k.get(), name, qv::reg::REG_SZ, value.c_str(),
                                static_cast<uint32_t>(value.size() + 1)),
              qv::reg::ERROR_SUCCESS);
  }
  static void SetDword(const char* key, const char* name, uint32_t value) {
    qv::reg::Key k;
    ASSERT_EQ(k.Create(qv::reg::HKEY_LOCAL_MACHINE, key, qv::reg::KEY_ALL_ACCESS),
              qv::reg::ERROR_SUCCESS);
    ASSERT_EQ(qv::reg::SetValue(k.get(), name, qv::reg::REG_DWORD, &value, sizeof value),
              qv::reg::ERROR_SUCCESS);
  }
  static void SetBinary(const char* key, const char* name, const void* data, uint32_t size) {
    qv::reg::Key k;
    ASSERT_EQ(k.Create(qv::reg::HKEY_LOCAL_MACHINE, key, qv::reg::KEY_ALL_ACCESS),
              qv::reg::ERROR_SUCCESS);
    ASSERT_EQ(qv::reg::SetValue(k.get(), name, qv::reg::REG_BINARY, data, size),
              qv::reg::ERROR_SUCCESS);
  }
  static bool HasValue(const char* key, const char* name) {
    qv::reg::Key k;
    if (k.Open(qv::reg::HKEY_LOCAL_MACHINE, key, qv::reg::KEY_READ) != qv::reg::ERROR_SUCCESS) {
      return false;
    }
    uint32_t size = 0;
    // Null type and data pointers ask only for the size, so this checks that the value exists
    // without reading it.
    return qv::reg::QueryValue(k.get(), name, nullptr, nullptr, &size) == qv::reg::ERROR_SUCCESS;
  }

  void Script(const std::vector<std::string>& lines) {
    // Drops script.pos along with the script, so no earlier run's position carries over to the new
    // lines.
    std::filesystem::remove(root_ + "/script.pos");
    std::ofstream out(root_ + "/script", std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
  }
  // The PIN followed by a token code, e.g. "1234" and then kel::test::Code(0); `steps` moves the
  // code away from the current one.
  static std::string Passcode(int steps = 0) { return std::string(kPin) + kel::test::Code(steps); }
  static std::string AnswerPasscode(int steps = 0) {
    return "dialog 101 ok 1003=" + Passcode(steps);
  }

  // Runs the logon host with `args`; its standard output.
  std::string Host(const std::string& args, int* exitStatus = nullptr) {
    // stderr is appended to host.err, so only the host's standard output is captured and returned.
    std::string command = Build("bin/logonhost") + " " + args + " 2>>" + root_ + "/host.err";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    int status = pclose(pipe);
    // A run ended by a signal reports -1; if popen fails, an empty string comes back and
    // *exitStatus is left as it was.
    if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }
  // The logon module in front of the fixture module.
  std::string Gate(const std::string& steps, int* exitStatus = nullptr) {
    return Host("--module " + Build("lib/liblogongate.so") + " " + steps, exitStatus);
  }

  // The scripted ui's record, one JSON object per line, which DialogTemplates and BoxTexts filter.
  std::vector<Json> Shown() const { return paths::testing::ReadJsonLines(root_ + "/record"); }
  std::vector<int> DialogTemplates() const {
    std::vector<int> out;
    for (auto& r : Shown()) {
      if (r["kind"] == "dialog") out.push_back(r["template"].get<int>());
    }
    return out;
  }
  std::vector<std::string> BoxTexts() const { return paths::testing::BoxTexts(Shown()); }
  std::vector<Json> Events() const {
    return paths::testing::ReadJsonLines(root_ + "/var/log/tavrik/events.jsonl");
  }
  std::vector<std::string> EventCodes() const {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(e["code"]);
    return out;
  }
  std::vector<Json> EventsWith(const char* code) const {
    return paths::testing::WithCode(Events(), code);
  }
  std::vector<std::string> GinaCalls() const {
    std::vector<std::string> out;
    std::ifstream in(root_ + "/gina.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool RebootRequested() const {
    return std::filesystem::exists(root_ + "/run/tavrik/reboot-requested");
  }

  std::string root_;
  std::string user_;
};

}  // namespace qv::logon::testing
