// Starting a program without waiting for it.
//
// CMake target: qvprocess.
#pragma once

#include <string>
#include <vector>

namespace qv::process {

// The executable a name stands for: a name holding '/' as it is; otherwise
// the first executable file of that name in the directories of PATH, then in
// `extraDirs`. Empty when there is none.
std::string FindProgram(const std::string& name, const std::vector<std::string>& extraDirs = {});

// Starts argv[0] (found by FindProgram) with the remaining arguments in a
// session of its own, detached from the caller: nothing to wait for, no
// zombie left. 0, or an errno value (ENOENT when the program is not found).
int StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& extraDirs = {});

}  // namespace qv::process
