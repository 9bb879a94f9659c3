// Running a program and waiting for it, within a bound.
//
// CMake target: qvprocess.
#pragma once

#include <string>
#include <vector>

namespace qv::process {

struct RunResult {
  int error = 0;        // 0, or an errno value (ENOENT: no such program)
  int exitStatus = -1;  // the program's exit status; -1 when killed by a signal
  bool timedOut = false;
};

// Runs argv[0] (found by FindProgram, PATH then `extraDirs`) with the
// remaining arguments, standard input from /dev/null, and waits at most
// `timeoutMs`; a program still running then is killed and waited for.
RunResult RunAndWait(const std::vector<std::string>& argv, int timeoutMs,
                     const std::vector<std::string>& extraDirs = {});

}  // namespace qv::process
