// The one table from the platform's module names, as registrations and
// messages carry them, to our files.
//
// A registration names a module the platform's way ("logongate.dll",
// "msgina.dll", `Auth0` + ".dll", "%SystemRoot%\\system32\\dialgate.dll");
// qv::dynlib::ModuleFile turns such a name into our library's file name
// ("liblogongate.so", "libmsgina.so", "libdcfilter.so", "libdialgate.so").
// The "system directory" is the directory of the system's libraries.
#pragma once

#include <string>

#include "platform/dynlib/module_names.h"

namespace qv::admin {

inline constexpr char kLogonGateModule[] = "logongate.dll";
inline constexpr char kDialGateModule[] = "dialgate.dll";
// The web agent that webgated and the nginx module load.
inline constexpr char kWebGateModule[] = "webgate.dll";
inline constexpr char kDialHostProgram[] = "dialhost";
inline constexpr char kWebHostProgram[] = "webgated";
// What the remote-access security host registration names (not expanded).
inline constexpr char kDialGateHostPath[] = "%SystemRoot%\\system32\\dialgate.dll";
// The network filter's registration (`Auth0`) as the package writes it.
inline constexpr char kNetworkFilterName[] = "dcfilter";
// PAM fronts, beside the libraries.
inline constexpr char kLogonPamModule[] = "pam_logongate.so";
inline constexpr char kNetworkPamModule[] = "pam_dcfilter.so";

// The system directory: $TAVRIK_LIBDIR when set, else <root>/opt/tavrik/lib.
std::string ModuleDir();

// The programs' directory: "bin" beside the system directory.
std::string ProgramDir();
// Whether the program (dialhost, webgated) is installed there.
bool ProgramPresent(const std::string& name);

// The nginx module of the web door, under the root, and whether it is there.
std::string NginxModulePath();
bool NginxModulePresent();

// The file in the system directory that a platform name stands for.
std::string ModulePath(const std::string& platformName);

// Whether that file exists.
bool ModulePresent(const std::string& platformName);

// The platform's search for a module file: a name holding '/' is a path;
// otherwise our file name is looked for in the system directory, the
// directories of LD_LIBRARY_PATH, then /lib, /usr/lib and their multiarch
// directories.
bool FindModule(const std::string& platformName);

}  // namespace qv::admin
