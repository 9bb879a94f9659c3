// Where the prompt agent of a session listens, and who may talk to whom: the
// socket lies in the user's runtime directory (/run/user/UID/tavrik, mode
// 0700), so only the user and root reach it; each side also checks the
// other's credentials. TAVRIK_PROMPT_AGENT_SOCKET names the socket instead
// (tests, or a machine without per-user runtime directories).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qv::promptagent {

// The socket of `uid`'s session `session`.
std::string AgentSocketPath(uint32_t uid, const std::string& session);

// Agent side: a listening socket at `path` (its directory made 0700 when
// missing, the socket 0600); -1 with the reason, also when another agent
// already answers there.
int ListenAt(const std::string& path, std::string& why);

// The peer's user, or -1 when it cannot be told.
long PeerUid(int fd);

// Service side: connects to the agent at `path` and checks that the agent
// runs as `uid`; -1 with the reason.
int ConnectTo(const std::string& path, uint32_t uid, std::string& why);

}  // namespace qv::promptagent
