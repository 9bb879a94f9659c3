// The configuration record as the client's settings describe it: the
// embedded token server's limits, or the RADIUS servers and their time-outs.
#pragma once

#include <string>

#include "authclient/config_record.h"

namespace kel {

// Embedded: service "embedded", protocol "local", port 0, retries and
// time-out 0, the one server "localhost (127.0.0.1)", bad tokencodes = the
// failures before the next tokencode is required, bad PINs = the failures
// before the token is disabled. RADIUS: service "radius", protocol "udp",
// the first server's port, the settings' retries and time-out, each server
// by its host and IPv4 address (a name is resolved; one without an IPv4
// address is an error). False with the reason when the settings cannot be
// read; no secret is copied.
bool ConfigRecordFromSettings(ConfigRecord* record, std::string* error);

}  // namespace kel
