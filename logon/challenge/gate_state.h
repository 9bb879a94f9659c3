// Process-wide state of the logon module: one instance per logon process,
// reached only from the host's thread (the host calls one entry point at a
// time), so it has no lock.
#pragma once

#include <cstdint>
#include <string>

#include "authclient/binding.h"
#include "logon/wlx.h"

namespace qv::logon {

inline constexpr char kLogonGateKey[] = "SOFTWARE\\Tavrik\\LOGONGATE";
inline constexpr char kWinlogonKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
inline constexpr char kMessageCaption[] = "User Authentication";
inline constexpr uint32_t kEventCategory = 2;

struct GateState {
  HINSTANCE instance = nullptr;  // this module's library (its dialog templates)
  HANDLE hWlx = nullptr;         // the host's handle, saved by WlxInitialize
  const WLX_DISPATCH_VERSION_1_3* dispatch = nullptr;  // the host's services
  std::string computerName;      // at most 15 characters
  std::string userSid;           // of the user last looked up ("" for none)
  std::string fullUserName;      // domain\user, or the bare name for local accounts
  bool runtimeStarted = false;   // QVAgentStartup succeeded (the proxy road)
  kel::ClientBinding client;     // bound at the first direct challenge
  bool clientBound = false;
  void* progressWindow = nullptr;  // the service progress window while shown
  // False in a process its caller controls (the set-user-ID helper): a
  // component that fails to load or start there denies instead of leading
  // to the reserve password.
  bool trustedCaller = true;
  // The caller's IPv4 address (host order) that the token server counts
  // failed checks by; 0 for none.
  uint32_t clientAddress = 0;
};

GateState& State();

// The user SID text for events: null when none is known.
const char* EventSid();

// Releases what challenges keep: the authentication client library's binding
// and the agent runtime started by the proxy road.
void ReleaseChallengeResources();

}  // namespace qv::logon
