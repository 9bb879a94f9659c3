// Service routines of the administration tools, over the service layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv::admin {

inline constexpr uint32_t kServiceStop = 0x20;
inline constexpr uint32_t kServiceStart = 0x10;
inline constexpr char kProxyService[] = "relaysvc";

// Progress texts ("Stopping %s... (%d sec.)", "Done!"); may be empty.
using Progress = std::function<void(const std::string& text)>;

struct ServiceWaitLimits {
  int polls = 50;
  int pollMs = 999;
};

// Stops (0x20) and/or starts (0x10) a service, stop first, waiting for each
// state; 0 or the service manager's error number.
uint32_t ControlService(const std::string& name, uint32_t flags, const Progress& progress,
                        const ServiceWaitLimits& limits = {});
// 2 automatic or 3 on demand; 0 or the error number.
uint32_t SetServiceStartType(const std::string& name, uint32_t startType);
// 1 stopped .. 4 running; 1 when it cannot be queried.
uint32_t QueryServiceState(const std::string& name);

// The text of a service manager's error number.
std::string ServiceErrorText(uint32_t error);
// "<format with %s>" filled with the error's text (messages 268 to 271).
std::string ServiceErrorMessage(uint32_t messageNumber, uint32_t error);

}  // namespace qv::admin
