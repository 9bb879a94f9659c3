// authpanel's "show" and "set": the property sheet's pages on the command
// line, driven through the same page objects as the windows.
#pragma once

#include <string>
#include <vector>

namespace authpanel {

struct PageOptions {
  bool yes = false;      // questions answered Yes (else No without a terminal)
  bool restart = false;  // the restart offer after a change answered "Restart Now"
};

// "show PAGE": the page's values, one KEY=VALUE a line. The exit status.
int ShowPage(const std::vector<std::string>& args);
// "set PAGE KEY=VALUE...": the handlers in the order given, then the
// sheet's apply and what follows OK. The exit status.
int SetPage(const std::vector<std::string>& args, const PageOptions& options);

}  // namespace authpanel
