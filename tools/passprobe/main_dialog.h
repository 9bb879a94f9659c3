// passprobe's main window: the authentication client's configuration record
// and the buttons of the direct and the proxy test.
#pragma once

#include <string>

namespace qv::probe {

// Control ids of the main dialog.
inline constexpr int kIdLimitsGroup = 3001;
inline constexpr int kIdDefinitionsGroup = 3002;
inline constexpr int kIdServerList = 2012;
inline constexpr int kIdTestByProxy = 2013;
inline constexpr int kIdAbout = 2014;

// Shows the main dialog for `user` until it is closed; 0.
int RunMainDialog(const std::string& user);

}  // namespace qv::probe
