// Test fixture of the panel's model: a private root with the settings keys,
// and an Asker that records what it was told and answers from a script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "admin/panel/model/asker.h"
#include "admin/panel/model/settings_values.h"
#include "admin/panel/model/system_hooks.h"
#include "admin/panel/model/texts.h"
#include "admin/registrations/admin_fixture.h"

namespace qv::panel::testing {

using qv::reg::testing::SetDwordValue;
using qv::reg::testing::SetTextValue;

struct Shown {
  int number;
  Icon icon;
  std::vector<std::string> args;
  // Equality includes the arguments, so expected vectors must list them exactly; AskYesNo records
  // none.
  bool operator==(const Shown& o) const { return number == o.number && icon == o.icon && args == o.args; }
};

class ScriptedAsker : public Asker {
 public:
  void Tell(int text, Icon icon, const std::vector<std::string>& args) override {
    told.push_back({text, icon, args});
  }
  // Answers are used front first, one per question; an empty script answers No, and the third
  // argument is ignored.
  bool AskYesNo(int text, Icon icon, bool) override {
    asked.push_back({text, icon, {}});
    bool yes = !answers.empty() && answers.front();
    if (!answers.empty()) answers.pop_front();
    return yes;
  }
  std::vector<int> ToldNumbers() const {
    std::vector<int> out;
    for (const Shown& s : told) out.push_back(s.number);
    return out;
  }
  std::vector<int> AskedNumbers() const {
    std::vector<int> out;
    for (const Shown& s : asked) out.push_back(s.number);
    return out;
  }
  // Clears what was told and asked but keeps any unused scripted answers.
  void Clear() {
    told.clear();
    asked.clear();
  }

  std::deque<bool> answers;  // empty: No
  std::vector<Shown> told, asked;
};

class ModelTest : public qv::admin::testing::AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // The settings keys exist as the package creates them.
    for (const char* key : {kLogonGateKey, kDialGateKey, kNetworkKey, kClientKey, qv::admin::kWinlogonKey})
      SetTextValue(key, "Installed", "1");
    // Both hooks capture this fixture, so TearDown resets them before the base teardown; starts
    // are recorded and succeed as startSucceeds says, and reboots are only counted.
    Hooks().startProgram = [this](const std::vector<std::string>& argv) {
      started.push_back(argv);
      return startSucceeds;
    };
    Hooks().reboot = [this] {
      ++reboots;
      return true;
    };
  }
  void TearDown() override {
    ResetHooks();
    AdminTest::TearDown();
  }

  // Written under root_, the fixture's private root.
  void WriteRecord() { WriteFile(root_ + "/etc/tavrik/authconf.rec", "server = kel1 10.0.0.5\n"); }
  // A domain member: this machine's domain names a controller.
  void JoinDomain() {
    SetTextValue("SOFTWARE\\Tavrik\\Accounts", "Domain", "CORP");
    SetTextValue("SOFTWARE\\Tavrik\\Accounts\\Domains\\CORP", "DomainControllers", "DC1");
  }
  // Asserts that the deletion succeeded; in this void helper a failed assert returns from the
  // helper, not from the calling test.
  static void DeleteKey(const char* key) {
    ASSERT_EQ(qv::reg::DeleteKey(qv::reg::HKEY_LOCAL_MACHINE, key), qv::reg::ERROR_SUCCESS) << key;
  }

  ScriptedAsker asker;
  std::vector<std::vector<std::string>> started;
  bool startSucceeds = true;
  int reboots = 0;
};

}  // namespace qv::panel::testing
