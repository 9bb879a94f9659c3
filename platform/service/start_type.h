// How another service starts: automatically at boot or only on demand.
//
// Under systemd (production root) "automatic" enables the unit and "on
// demand" disables it, through systemd's D-Bus interface; elsewhere (a
// private root, no systemd) the DWORD "Start" under
// HKEY_LOCAL_MACHINE "SYSTEM\\CurrentControlSet\\Services\\<name>" holds it.
// Results are the service manager's error numbers of service.h.
#pragma once

#include <cstdint>
#include <string>

namespace qv::service {

inline constexpr uint32_t kStartAutomatic = 2;
inline constexpr uint32_t kStartOnDemand = 3;

// kErrorServiceDoesNotExist for an unknown service, ERROR_INVALID_PARAMETER
// (87) for another start type.
uint32_t SetStartType(const std::string& name, uint32_t startType);
// The start type, or 0 when it cannot be read.
uint32_t QueryStartType(const std::string& name);

}  // namespace qv::service
