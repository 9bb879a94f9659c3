// The authentication client library as bound by the web agent.
#pragma once

#include "authclient/binding.h"

namespace lantra {

// The bound entries, or nullptr before LantraInit / after LantraTerm.
const kel::ClientApi* LantraClient();
// Set by LantraInit and LantraTerm (and by tests).
void LantraSetClient(const kel::ClientApi* api);

// Sets time_delta from the server clock when it is still 0 and `handle` is
// open ("Setting time_delta to %d").
void LantraFixTimeDelta(const kel::ClientApi& api, KEL_HANDLE handle);

}  // namespace lantra
