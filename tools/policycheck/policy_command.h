// qvpolicy: the challenge decision of a door's settings, for an
// administrator, without prompting anyone.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qv::policycheck {

extern const char kUsage[];

// Runs the command line (without the program name); returns the exit status.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::policycheck
