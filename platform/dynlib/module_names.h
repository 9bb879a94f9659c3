// The Linux file name of a module named the way the settings name modules
// ("msgina.dll", "LOGONGATE.DLL", "AUTHCLIENT", a path with backslashes).
#pragma once

#include <string>

namespace qv::dynlib {

// A name holding '/' is a Linux path and stays as it is. Otherwise the last
// backslash-separated part is taken, lower-cased, its ".dll" dropped, and it
// becomes "lib<name>.so" (a name already ending in ".so" keeps it):
//   "msgina.dll" -> "libmsgina.so", "logongate.dll" -> "liblogongate.so",
//   "AUTHCLIENT.DLL" -> "libauthclient.so",
//   "C:\\WINNT\\system32\\dialgate.dll" -> "libdialgate.so".
std::string ModuleFile(const std::string& name);

// The platform's own next logon module, as settings and messages name it.
inline constexpr const char* kDefaultNextLogonModule = "msgina.dll";
inline constexpr const char* kLogonGateModule = "logongate.dll";

}  // namespace qv::dynlib
