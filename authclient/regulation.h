// Throttling of passcode guesses and the events of the token store.
//
// Settings, DWORD values under HKEY_LOCAL_MACHINE "SOFTWARE\Tavrik\KELCLIENT":
//   RegulationFindTime        seconds in which failures count together (300)
//   RegulationBanTime         seconds a ban lasts (900)
//   RegulationUserMaximum     failures of one user from one address that ban
//                             that user from that address (5; 0: never)
//   RegulationAddressMaximum  failures from one address that ban the address
//                             (30; 0: never)
//   TokenReenableTime         seconds after which a token disabled by failed
//                             passcodes is enabled again (3600; 0: only by
//                             "keladmin reset")
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "authclient/storefile.h"

namespace kel {

struct Regulation {
  RegulationLimits limits;
  int64_t reenable_after = 3600;
};
// The settings as they stand (read again only when the client's key changed).
Regulation LoadRegulation();

// The address as the store keys it ("" for 0, which no door set).
std::string AddressText(uint32_t host_order);
// A user name as the regulation counts it: without case.
std::string RegulationName(std::string_view name);

// Enables a token that failed passcodes disabled `reenable_after` seconds ago
// or longer; true when it did.
bool ReenableIfDue(UserRecord& u, int64_t now, int64_t reenable_after);

// The time a failed check takes: RecordFailure learns it from checks that
// judged a passcode, PadFailure waits out the rest of it from `started`, so
// an answer that judged nothing (a ban, an unknown user, a disabled token)
// takes as long; before any check was judged, as long as one PIN hash and
// one durable commit (a judged failure writes its token's counters and the
// regulation's together).
void RecordFailure(std::chrono::steady_clock::time_point started);
void PadFailure(std::chrono::steady_clock::time_point started);

// Events. Store failures are written at most once a minute per kind.
void ReportStoreFailure(StoreResult r, const std::string& why);
void ReportDisabled(const std::string& user, int fails, int64_t reenable_after);
void ReportReenabled(const std::string& user, int64_t disabled_at, int64_t now);
void ReportBans(const std::vector<RegulationRow>& bans);
void ReportLifted(const std::vector<RegulationRow>& lifted, const std::string& by);

}  // namespace kel
