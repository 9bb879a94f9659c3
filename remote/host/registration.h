// The remote-access security host registration, as dialhost follows it:
// `DllPath` of "SOFTWARE\\Microsoft\\RAS\\SecurityHost" names the dialog
// library the platform's way (mapped to our file name), `SecurityHostTime`
// of the RemoteAccess parameters gives the seconds a dialog may take. The
// configuration file and the options come after it.
#pragma once

#include "remote/host/config.h"

namespace dialhost {

void ApplySecurityHostRegistration(Config* config);

}  // namespace dialhost
