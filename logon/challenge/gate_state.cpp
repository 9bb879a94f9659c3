/*
 * Holds the one process-wide GateState, created on first use by State(), with two helpers over it:
 * the SID text that events carry, and the release of the client binding and agent runtime that
 * challenges leave behind.
 */
#include "logon/challenge/gate_state.h"

#include "authcore.h"

namespace qv::logon {

GateState& State() {
  static GateState state;
  return state;
}

const char* EventSid() {
  const std::string& sid = State().userSid;
  return sid.empty() ? nullptr : sid.c_str();
}

void ReleaseChallengeResources() {
  GateState& s = State();
  if (s.clientBound) {
    kel::UnbindClient(&s.client);
    s.clientBound = false;
  }
  if (s.runtimeStarted) {
    QVAgentRundown();
    s.runtimeStarted = false;
  }
}

}  // namespace qv::logon
