// The agent's side of the protocol: serves one connection of the service.
#pragma once

namespace qv::promptagent {

// Serves requests on `fd` until the peer leaves, then closes `fd`. The
// prompt library's operations and message boxes run on a worker thread of
// the connection, one at a time, so that a close request (kCloseWindows)
// reaches their windows while they wait for the user.
void ServeConnection(int fd);

}  // namespace qv::promptagent
