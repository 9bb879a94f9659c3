// The logon challenge: the direct road through the authentication client
// library, the proxy road through the network authentication service and
// the runtime, and the reserve password when the server cannot be reached.
// Runs on the host's thread; boxes and dialogs go through the host's
// dispatch table (State()).
#pragma once

#include <cstdint>
#include <string>

#include "platform/service/service.h"

namespace qv::logon {

// 1 when the user passed the challenge or gave the reserve password, else 0.
int ChallengeUser(const char* user, const char* domain);
// The direct road; same result.
int KELChallengeUser(const char* user, const char* domain);

// 1 not enabled or not readable, 2 cancelled or three wrong entries,
// 3 correct.
int AskReservePassword();
// 1 and the plain password in `buffer` (at least 16 bytes) when the option is
// on and the stored value has a correct checksum; 0 otherwise.
int IsReservePasswordOn(char* buffer);

// Refuses a check whose `component` failed to load or start in a process
// its caller controls: logs it, tells the user, offers no reserve password.
void DenyLocalFailure(const char* component);

// 1 when the network is up.
int checkNetworkActive();

inline constexpr uint32_t kServiceStart = 0x10;
inline constexpr uint32_t kServiceStop = 0x20;

// Stops and/or starts a service and waits for it; 0 or a service-manager
// error number.
uint32_t ChangeServiceState(const char* serviceName, uint32_t flags);
uint32_t WaitForService(service::ServiceControl& service, const std::string& displayName,
                        service::ServiceState wanted, int polls);
// Step 0 "Initializing...", 1 starting, 2 stopping, 3 done (closes the
// window).
void ShowServiceProgress(const std::string& displayName, int step, int seconds);

// Waits between polls (network, service state); tests replace it to run
// without waiting. Milliseconds.
using SleepFn = void (*)(uint32_t milliseconds);
void SetSleepForTesting(SleepFn sleep);
void SleepMs(uint32_t milliseconds);

}  // namespace qv::logon
