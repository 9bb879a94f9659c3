/*
 * Runs a program found by FindProgram in a forked child whose standard input is /dev/null. The
 * parent then polls the child every 5 ms until it exits or the deadline passes; at the deadline it
 * kills and reaps the child. Failures before or during the wait come back as errno values in
 * RunResult.error.
 */
#include "platform/process/run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process/start.h"

namespace qv::process {

RunResult RunAndWait(const std::vector<std::string>& argv, int timeoutMs, const std::vector<std::string>& extraDirs) {
  RunResult result;
  if (argv.empty()) {
    result.error = EINVAL;
    return result;
  }
  std::string program = FindProgram(argv[0], extraDirs);
  if (program.empty()) {
    result.error = ENOENT;
    return result;
  }
  std::vector<char*> args;
  // The pointers refer into `argv`, which outlives the child's execv, so building them before fork
  // leaves the child only exec to do.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    result.error = errno;
    return result;
  }
  if (child == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    // If open returns 0, standard input was closed and /dev/null already sits on descriptor 0, so
    // no dup is needed.
    if (null >= 0 && null != 0) {
      ::dup2(null, 0);
      ::close(null);
    }
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    // A return of 0 means the child is still running; EINTR only interrupts the poll and is
    // retried.
    if (done < 0 && errno != EINTR) {
      result.error = errno;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      // Reaping after SIGKILL leaves no zombie, and exitStatus stays -1 for a timed-out run.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      result.timedOut = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace qv::process
