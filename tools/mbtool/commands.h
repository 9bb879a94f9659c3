// mbtool: command-line administration of the metabase.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qv::mbtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotFound = 3;
inline constexpr int kExitDenied = 4;
inline constexpr int kExitBusy = 5;

extern const char kUsage[];

// Runs one command (args without the program name); returns the exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::mbtool
