#include "logon/challenge/gate_state.h"

namespace qv::logon {

GateState& State() {
  static GateState state;
  return state;
}

const char* EventSid() {
  const std::string& sid = State().userSid;
  return sid.empty() ? nullptr : sid.c_str();
}

}  // namespace qv::logon
