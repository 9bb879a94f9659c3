/*
 * Finds programs by a PATH search and starts them detached through a double fork. The intermediate
 * child calls setsid, forks a grandchild that execs the program, and exits at once. The caller
 * reaps only that short-lived child, so the program runs on without a waiting parent.
 */
#include "platform/process/start.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::process {
namespace {

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindProgram(const std::string& name, const std::vector<std::string>& extraDirs) {
  if (name.empty()) return "";
  // A name holding '/' is checked as given, relative to the working directory if it is relative;
  // no search is made.
  if (name.find('/') != std::string::npos) return Executable(name) ? name : "";
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // Using `start <= size` lets a trailing colon still yield its empty element: "a:" gives "a" and
  // then ".".
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    // An empty element, from "::" or a leading or trailing colon, stands for the current
    // directory, as in the shell's search.
    dirs.push_back(end > start ? list.substr(start, end - start) : ".");
    start = end + 1;
  }
  // PATH comes before `extraDirs`, so an extra directory cannot shadow a program already on PATH.
  dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  return "";
}

int StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& extraDirs) {
  if (argv.empty()) return EINVAL;
  std::string program = FindProgram(argv[0], extraDirs);
  if (program.empty()) return ENOENT;
  // Everything the children use is made before fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execv(program.c_str(), args.data());
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  // A status of 0 only means that the second fork succeeded. Any other exit, or a death by signal,
  // gives EAGAIN.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EAGAIN;
}

}  // namespace qv::process
