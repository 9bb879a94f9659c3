// authpanel's command line: the panel's operations and checks for scripts
// and servers without a display.
#pragma once

#include <string>
#include <vector>

namespace authpanel {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDenied = 4;

// Runs one command (arguments after the program name); the exit status.
int RunCommand(const std::vector<std::string>& args);

// The man-page-style help text.
const char* HelpText();

}  // namespace authpanel
