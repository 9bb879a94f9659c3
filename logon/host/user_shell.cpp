/*
 * Starts the token owner's login shell in a forked child and waits for it. The child drops to the
 * account's groups, gid and uid, moves to its home directory, replaces the environment and execs
 * the shell; the parent returns the exit status. Root is required because the child must change
 * its uid.
 */
#include "logon/host/user_shell.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qv::logon {

int RunUserShell(HANDLE token, const std::string& command) {
  const auto* t = static_cast<const WLX_LOGON_TOKEN*>(token);
  if (t == nullptr || t->dwMagic != WLX_TOKEN_MAGIC || geteuid() != 0) return -1;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(t->uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return -1;
  }
  std::string shell = pw.pw_shell != nullptr && *pw.pw_shell != '\0' ? pw.pw_shell : "/bin/sh";
  std::string home = pw.pw_dir != nullptr ? pw.pw_dir : "/";
  std::string name = pw.pw_name;
  gid_t gid = pw.pw_gid;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Groups are set before the gid and the gid before the uid, since after setuid the child can
    // no longer change them; any failure exits with 126, which the caller receives as the status.
    if (initgroups(name.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(t->uid) != 0) _exit(126);
    if (chdir(home.c_str()) != 0 && chdir("/") != 0) _exit(126);
    clearenv();
    setenv("HOME", home.c_str(), 1);
    setenv("USER", name.c_str(), 1);
    setenv("LOGNAME", name.c_str(), 1);
    setenv("SHELL", shell.c_str(), 1);
    setenv("PATH", t->uid == 0 ? "/usr/sbin:/usr/bin:/sbin:/bin" : "/usr/bin:/bin", 1);
    if (command.empty()) {
      // A login shell: its name with a leading '-'.
      size_t slash = shell.rfind('/');
      // e.g. "/bin/bash" gives argv[0] "-bash"; a shell path without a slash is used whole after
      // the dash.
      std::string argv0 = "-" + shell.substr(slash == std::string::npos ? 0 : slash + 1);
      execl(shell.c_str(), argv0.c_str(), static_cast<char*>(nullptr));
    } else {
      execl(shell.c_str(), shell.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
    }
    // Reached only when exec fails, and 127 then comes back as the status.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv::logon
