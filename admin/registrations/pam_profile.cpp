// The logon module's pam-auth-update profile: the one way the logon module
// enters the PAM stacks, through Debian's common-auth.
#include <fstream>
#include <sstream>

#include "admin/registrations/module_files.h"
#include "admin/registrations/registrations.h"
#include "platform/paths/paths.h"
#include "platform/process/run.h"

namespace qv::admin {
namespace {

constexpr int kPamAuthUpdateMs = 60000;

}  // namespace

bool LogonPamProfileEnabled() {
  std::ifstream in(qv::paths::Root() + "/etc/pam.d/common-auth");
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find(kLogonPamModule) != std::string::npos;
}

bool SetLogonPamProfile(bool on, std::string* error) {
  // Lines an earlier release put into service files would ask a second time.
  if (!SetPamFront(PamFront::kLogon, false)) {
    if (error != nullptr) *error = "a PAM service file under " + PamDir() + " could not be rewritten";
    return false;
  }
  const std::string root = qv::paths::Root();
  const std::string profile = root + "/usr/share/pam-configs/" + kLogonPamProfile;
  if (!std::ifstream(profile)) {
    if (!on) return true;  // never installed: nothing names the module
    if (error != nullptr) *error = "the pam-auth-update profile " + profile + " is missing";
    return false;
  }
  std::vector<std::string> argv{"pam-auth-update", on ? "--enable" : "--disable", kLogonPamProfile};
  if (!root.empty()) argv.insert(argv.begin() + 1, {"--root", root});
  qv::process::RunResult run = qv::process::RunAndWait(argv, kPamAuthUpdateMs, {"/usr/sbin", "/sbin"});
  if (run.error != 0 || run.timedOut || run.exitStatus != 0 || LogonPamProfileEnabled() != on) {
    if (error != nullptr) {
      *error = run.error != 0 ? "pam-auth-update could not be run"
               : run.timedOut ? "pam-auth-update did not finish"
                              : "pam-auth-update did not " + std::string(on ? "enable" : "disable") + " the profile " +
                                    kLogonPamProfile + " in " + root +
                                    "/etc/pam.d/common-auth (local changes to common-* stop it: see its message)";
    }
    return false;
  }
  return true;
}

}  // namespace qv::admin
