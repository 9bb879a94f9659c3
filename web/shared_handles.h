// Waiting sign-ins in a shared state store, so that the next step of a
// sign-in may reach another webgated behind the balancer.
//
// With sharing on, no handle stays in this process between requests: a
// request that leaves a handle waiting parks it (sealed, under
// handle:<number>, for the rest of its time-out) and closes it here, and the
// next step, on any instance, unparks it with one atomic take, so that two
// instances never work on the same handle. Off (the default), handles stay
// in the client library as they always did, and nothing here runs.
#pragma once

#include <cstdint>

#include "kelclient.h"
#include "web/handle_seal.h"
#include "web/state_store.h"

namespace lantra {

// Turns sharing on through `store` (a shared one) sealed under `key`, or
// off with nullptr. Both outlive the requests; set before serving.
void SetHandleSharing(StateStore* store, const SealKey* key);
bool HandleSharingOn();

enum class Unpark {
  kLive,         // live here: sharing is off, or a request here is working on it
  kRestored,     // taken from the store and live here now
  kNotLive,      // nowhere, expired, refused (tampered, another client), or 0
  kUnavailable,  // the store did not answer: the step cannot go on
};
// Before a sign-in step on `handle` from `client`.
Unpark UnparkHandle(KEL_HANDLE handle, const char* client);

// After a step: a handle live here and idle is put in the store and closed
// here; a fresh one (nothing checked yet) or an expired one is only closed.
// False when the store did not take it (the sign-in is lost).
bool ParkHandle(KEL_HANDLE handle);

}  // namespace lantra
