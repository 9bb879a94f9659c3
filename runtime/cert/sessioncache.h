// The cache host's list of session certificates, newest first.
#pragma once

#include <cstddef>

#include "qvstatus.h"

namespace qv::cert {

// Starts a new empty list (an existing one is cleared first).
QVSTATUS CreateSessionCache();
// Frees every entry, wiping the certificate texts, and the list.
void DestroySessionCache();
// How many entries the list holds (tests).
size_t SessionCacheEntriesForTest();

}  // namespace qv::cert
