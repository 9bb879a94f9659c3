// The RADIUS back end of the handle operations.
#pragma once

#include <cstdint>
#include <string>

#include "authclient/runtime.h"

namespace kel {

// True when the client's configuration selects RADIUS.
bool RadiusSelected();

// As DoCheck (on a handle already reset for the check of h.user, with
// well-formed input), DoNext and DoPin; called with the handle's mutex held.
int RadiusCheck(Handle& h, const std::string& passcode);
int RadiusNext(Handle& h, const std::string& code);
int RadiusPin(Handle& h, const std::string& pin);

// Seconds the server clock runs ahead of ours, from the last Event-Timestamp
// a server sent (0 when none did).
int64_t RadiusClockOffset();

}  // namespace kel
