// gatesnap: the management pages as a command line for scripts.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace lantra::snapin {

inline constexpr int kSnapOk = 0, kSnapUsage = 1, kSnapRefused = 2;

// `args` without the program name. Passwords are read from `in`, one per
// line; questions are answered by --yes / --no, else read from `in` when
// `interactive`, else No.
int RunGatesnap(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                bool interactive);

}  // namespace lantra::snapin
