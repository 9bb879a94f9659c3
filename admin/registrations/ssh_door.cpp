// sshd's drop-in for the passcode prompt: installed only when `sshd -t`
// accepts the whole configuration with it.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "admin/registrations/registrations.h"
#include "platform/paths/paths.h"
#include "platform/process/run.h"

namespace qv::admin {
namespace {

// How long `sshd -t` may run before the check counts as failed.
constexpr int kSshdCheckMs = 30000;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string SshDropInPath() { return qv::paths::Root() + "/etc/ssh/sshd_config.d/" + kSshDropInName; }
std::string SshDropInTemplate() { return qv::paths::Root() + "/usr/share/tavrik/ssh/" + kSshDropInName; }

SshResult CheckSshdConfig(std::string* detail) {
  const std::string config = qv::paths::Root() + "/etc/ssh/sshd_config";
  if (!Exists(config)) return SshResult::kNoSshd;
  qv::process::RunResult run =
      qv::process::RunAndWait({"sshd", "-t", "-f", config}, kSshdCheckMs, {"/usr/sbin", "/sbin"});
  // A nonzero error means sshd could not be run at all (searched in /usr/sbin and /sbin), reported
  // like a missing sshd.
  if (run.error != 0) return SshResult::kNoSshd;
  if (run.timedOut || run.exitStatus != 0) {
    if (detail != nullptr) *detail = run.timedOut ? "sshd -t did not finish" : "sshd -t refused the configuration";
    return SshResult::kCheckFailed;
  }
  return SshResult::kOk;
}

SshResult SetSshDropIn(bool on, std::string* detail) {
  const std::string path = SshDropInPath();
  if (!on) {
    // Removal fails only when remove fails and the file is still there; an already absent drop-in
    // is fine.
    if (std::remove(path.c_str()) != 0 && Exists(path)) return SshResult::kWriteFailed;
    return SshResult::kOk;
  }
  // Without sshd_config under the root, nothing is written.
  if (!Exists(qv::paths::Root() + "/etc/ssh/sshd_config")) return SshResult::kNoSshd;
  std::ifstream in(SshDropInTemplate(), std::ios::binary);
  if (!in) {
    if (detail != nullptr) *detail = SshDropInTemplate() + " is missing";
    return SshResult::kWriteFailed;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Recorded before writing, so a failed check takes out only a drop-in this call created; an
  // existing one stays, now with the template's text.
  const bool had = Exists(path);
  if (!qv::paths::MakeDirs(qv::paths::Root() + "/etc/ssh/sshd_config.d") ||
      qv::paths::WriteFileReplacing(path, text.str(), 0644) != 0) {
    if (detail != nullptr) *detail = path + " could not be written";
    return SshResult::kWriteFailed;
  }
  SshResult check = CheckSshdConfig(detail);
  // A configuration sshd refuses would keep it from starting: take ours out.
  if (check != SshResult::kOk && !had) std::remove(path.c_str());
  return check;
}

}  // namespace qv::admin
