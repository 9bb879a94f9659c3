// authpanel's command line: the panel's operations and checks for scripts
// and servers without a display.
#pragma once

#include <string>
#include <vector>

namespace authpanel {

// Runs one command (arguments after the program name); the exit status.
int RunCommand(const std::vector<std::string>& args);

// The man-page-style help text.
const char* HelpText();

}  // namespace authpanel
