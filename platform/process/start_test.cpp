/*
 * Makes a temporary directory holding an executable probe script and a non-executable file. It
 * checks that FindProgram reaches them only through `extraDirs` and never returns a non-executable
 * file. It then starts the script detached and polls for up to about five seconds for the marker
 * file the script writes.
 */
#include "platform/process/start.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qv::process {
namespace {

TEST(StartDetached, FindsStartsAndReportsMissingPrograms) {
  char tmpl[] = "/tmp/qvprocess-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string script = dir + "/qv-probe-marker";
  // The script writes to a temporary name and renames it, so once the marker exists it holds the
  // whole line.
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::ofstream(dir + "/not-executable") << "x";

  EXPECT_EQ(FindProgram("qv-probe-marker"), "");  // not in PATH
  EXPECT_EQ(FindProgram("qv-probe-marker", {dir}), script);
  EXPECT_EQ(FindProgram("not-executable", {dir}), "");
  // PATH is searched first, so adding the extra directory does not change what "sh" resolves to.
  EXPECT_EQ(FindProgram("sh"), FindProgram("sh", {dir}));
  EXPECT_EQ(StartDetached({"qv-no-such-program"}, {dir}), ENOENT);
  EXPECT_EQ(StartDetached({}), EINVAL);

  const std::string marker = dir + "/started";
  // The script gets "hello" as $1 and the marker path as $2.
  ASSERT_EQ(StartDetached({"qv-probe-marker", "hello", marker}, {dir}), 0);
  // It runs on its own; wait (bounded) for what it leaves.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "hello");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::process
