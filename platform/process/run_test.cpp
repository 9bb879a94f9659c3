/*
 * A table-driven test of RunAndWait. Each case gives argv, a bound and the expected error, exit
 * status and timeout flag. The cases cover plain exits, a read from empty input, death by signal,
 * a kill at a 200 ms bound, a missing program and an empty argv.
 */
#include "platform/process/run.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qv::process {
namespace {

TEST(RunAndWait, ExitStatusesMissingProgramsAndTheBound) {
  struct Case {
    std::vector<std::string> argv;
    int timeoutMs;
    RunResult want;
  } cases[] = {
      {{"sh", "-c", "exit 0"}, 10000, {0, 0, false}},
      {{"sh", "-c", "exit 3"}, 10000, {0, 3, false}},
      // Standard input is empty: a program reading it does not wait.
      {{"sh", "-c", "read line; exit 4"}, 10000, {0, 4, false}},
      {{"sh", "-c", "kill -TERM $$"}, 10000, {0, -1, false}},
      {{"sleep", "30"}, 200, {0, -1, true}},
      {{"qv-no-such-program"}, 1000, {ENOENT, -1, false}},
      {{}, 1000, {EINVAL, -1, false}},
  };
  for (const Case& c : cases) {
    RunResult got = RunAndWait(c.argv, c.timeoutMs);
    // Each failure is labelled with the case's last argument, or "(empty)" for the empty argv.
    std::string name = c.argv.empty() ? "(empty)" : c.argv.back();
    EXPECT_EQ(got.error, c.want.error) << name;
    EXPECT_EQ(got.exitStatus, c.want.exitStatus) << name;
    EXPECT_EQ(got.timedOut, c.want.timedOut) << name;
  }
}

}  // namespace
}  // namespace qv::process
