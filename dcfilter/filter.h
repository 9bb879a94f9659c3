// The network-logon filter's logic, shared by the filter library and the
// PAM front.
//
// Settings (HKEY_LOCAL_MACHINE "SOFTWARE\\Tavrik\\QVNetwork", read at every
// logon): Enabled (0 off, else the challenge type), ChallengeGroup,
// TestMode (0 normal, 1 connection test, 2 challenge test, other: pass),
// WorkstationWaitTimeout (ms a second logon from one workstation waits for
// the first; default 180000).
#pragma once

#include <cstdint>
#include <string>

#include "dcfilter/subauth.h"
#include "qvstatus.h"

namespace qv::dcfilter {

inline constexpr uint32_t kDefaultWorkstationWait = 180000;
inline constexpr uint32_t kCategory = 6;
inline constexpr char kModule[] = "DCFILTER";

// The runtime's start-up status, asked when a challenged logon needs the
// runtime. The filter library records the status of its start at load; the
// PAM front starts the runtime on first need.
using StartupProvider = QVSTATUS (*)();
void SetStartupProvider(StartupProvider provider);
QVSTATUS StartupStatus();

// What the front may want to know beyond the NT status.
struct Outcome {
  bool challenged = false;  // a challenge ran (normal mode) and the result came from it
  std::string user;         // the user name as the workstation answered (after success)
  std::string domain;       // the domain the challenge used
};

// The filter entry: sets the out values, then decides. `outcome` may be null.
NTSTATUS SubAuthenticationFilter(NETLOGON_LOGON_INFO_CLASS level, void* info, uint32_t* whichFields,
                                 uint32_t* userFlags, uint8_t* authoritative,
                                 LARGE_INTEGER* logoffTime, LARGE_INTEGER* kickoffTime,
                                 Outcome* outcome);

// ---- Pieces, for the entry and the tests ----

// The logon's names converted to 8-bit text, the workstation without two
// leading backslashes, and the logon identifier as "(0x<high>,0x<low>)".
struct LogonNames {
  std::string user;
  std::string workstation;
  std::string logonId;
  bool converted = true;  // false when a name was not valid UTF-16
};
LogonNames ConvertNames(const NETLOGON_LOGON_IDENTITY_INFO& identity);

// Converts a counted UTF-16 string to UTF-8; false for unpaired surrogates.
bool FromUnicode(const UNICODE_STRING& text, std::string* out);

// The remembered domain of this machine ("" until read).
std::string Domain();
// Forgets it (tests).
void ResetDomainForTest();

int IsUserChallenged(const std::string& user);
NTSTATUS NormalFilter(const NETLOGON_LOGON_IDENTITY_INFO& identity, Outcome* outcome);
void AuthTestFilter(const NETLOGON_LOGON_IDENTITY_INFO& identity, bool challenge);

}  // namespace qv::dcfilter
