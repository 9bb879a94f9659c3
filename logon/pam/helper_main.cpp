// logongate-helper: runs the logon check for pam_logongate.so when its
// caller is not root (screen lockers). Installed set-user-ID root; asks its
// questions on standard output and reads the answers on standard input.
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logon/challenge/dialogs.h"
#include "logon/challenge/gate_state.h"
#include "logon/pam/logon_check.h"
#include "logon/pam/relay.h"
#include "platform/process/clean_start.h"

namespace {

constexpr char kHelp[] =
    "Usage: logongate-helper USER logon|unlock\n"
    "\n"
    "Runs the token challenge of pam_logongate.so for USER on behalf of a\n"
    "caller that is not root, such as a screen locker. Questions go to\n"
    "standard output as \"<style> <text>\" lines and answers are read from\n"
    "standard input as \"<ok> <text>\" lines (see logon/pam/relay.h). A caller\n"
    "other than root may only ask about its own account. Its failed checks\n"
    "are counted per user only (no client address).\n"
    "\n"
    "Nothing of the caller's process steers the check: the helper starts with\n"
    "fixed resource limits, default signal actions, only descriptors 0 to 2\n"
    "and, when set-user-ID, no environment. A component that cannot be loaded\n"
    "or started here denies the logon (event 0xC0000BC9) instead of offering\n"
    "the reserve password, which stays for root's callers (login, sshd) when\n"
    "the server cannot be reached.\n"
    "\n"
    "Exit status: 0 the user passed, 1 not, 2 usage error or refused caller.\n";

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: the caller chose the limits, signals and
  // descriptors this process started with.
  if (!qv::process::CleanStart()) {
    std::fputs("logongate-helper: cannot reset the process\n", stderr);
    return 2;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc != 3 || (std::strcmp(argv[2], "logon") != 0 && std::strcmp(argv[2], "unlock") != 0)) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  if (getuid() != geteuid()) {
    // Set-user-ID: nothing of the caller's environment reaches the check
    // (no private root, no trace settings, no ui choice).
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  }
  if (getuid() != 0) {
    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr || std::strcmp(pw->pw_name, argv[1]) != 0) {
      std::fputs("logongate-helper: a user may only ask about their own account\n", stderr);
      return 2;
    }
  }
  if (geteuid() == 0 && setuid(0) != 0) return 2;
  // The dialog templates are this program's own.
  void* self = dlopen(nullptr, RTLD_NOW);
  qv::logon::State().trustedCaller = false;
  qv::logon::RelayConversation conversation(0, 1);
  bool pass = qv::logon::RunLogonCheck(argv[1], std::strcmp(argv[2], "unlock") == 0,
                                       conversation, self);
  return pass ? 0 : 1;
}
