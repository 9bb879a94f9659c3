/*
 * Stops and starts services through the service layer's ServiceControl, polling their state and
 * reporting progress, and turns service-manager error numbers into message text. ControlService
 * opens the service; Run does the stop part and then the start part. Each part sends a control
 * only when the queried state calls for it, then hands over to WaitFor. WaitFor polls until the
 * wanted state, a nonzero exit code or the end of the poll budget. Error messages are AdminText
 * formats whose %s gets ServiceErrorText.
 */
#include "admin/registrations/service_ops.h"

#include <cstdio>
#include <thread>

#include "admin/registrations/registrations.h"
#include "platform/service/service.h"
#include "platform/service/start_type.h"

namespace qv::admin {
namespace {

using service::ServiceControl;
using service::ServiceState;
using service::ServiceStatus;

// Queries first, so a state already reached returns without sleeping. With the default limits the
// loop runs at most 50 polls of 999 ms, about 50 s. A nonzero win32ExitCode ends the wait early.
uint32_t WaitFor(ServiceControl& control, ServiceState wanted, const Progress& progress,
                 const ServiceWaitLimits& limits) {
  ServiceStatus status;
  uint32_t error = control.Query(&status);
  if (error != 0) return error;
  const char* format = wanted == ServiceState::kStopped ? "Stopping %s... (%d sec.)" : "Starting %s... (%d sec.)";
  for (int left = limits.polls; left > 0 && status.state != wanted && status.win32ExitCode == 0; --left) {
    if (progress) {
      char text[128];
      // `left` counts down from limits.polls and is shown as the seconds remaining (50, 49, ...).
      std::snprintf(text, sizeof text, format, control.DisplayName().c_str(), left);
      progress(text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(limits.pollMs));
    error = control.Query(&status);
    if (error != 0) return error;
  }
  // For the service-specific error, the service's own exit code is the number worth reporting.
  return status.win32ExitCode == service::kErrorServiceSpecificError ? status.serviceExitCode
                                                                      : status.win32ExitCode;
}

// Stop part: a running service gets Stop, and "not active" from Stop is tolerated, since the
// service may stop between query and send. A StopPending service is only waited for. A stop error
// returns before any start. The start part queries again because the stop changed the state, and
// tolerates "already running".
uint32_t Run(ServiceControl& control, uint32_t flags, const Progress& progress, const ServiceWaitLimits& limits) {
  ServiceStatus status;
  uint32_t result = 0;
  if (flags & kServiceStop) {
    result = control.Query(&status);
    if (result != 0) return result;
    if (status.state == ServiceState::kRunning) {
      uint32_t sent = control.Stop();
      if (sent != 0 && sent != service::kErrorServiceNotActive) return sent;
      result = WaitFor(control, ServiceState::kStopped, progress, limits);
    } else if (status.state == ServiceState::kStopPending) {
      result = WaitFor(control, ServiceState::kStopped, progress, limits);
    }
    if (result != 0) return result;
  }
  if (flags & kServiceStart) {
    uint32_t error = control.Query(&status);
    if (error != 0) return error;
    if (status.state == ServiceState::kStopped) {
      uint32_t sent = control.Start();
      if (sent != 0 && sent != service::kErrorServiceAlreadyRunning) return sent;
      result = WaitFor(control, ServiceState::kRunning, progress, limits);
    } else if (status.state == ServiceState::kStartPending) {
      result = WaitFor(control, ServiceState::kRunning, progress, limits);
    }
  }
  return result;
}

}  // namespace

uint32_t ControlService(const std::string& name, uint32_t flags, const Progress& progress,
                        const ServiceWaitLimits& limits) {
  ServiceControl control;
  uint32_t result = control.Open(name);
  if (result == 0) result = Run(control, flags, progress, limits);
  // "Done!" is reported even when opening or controlling failed, so a caller's progress display
  // always ends.
  if (progress) progress("Done!");
  return result;
}

uint32_t SetServiceStartType(const std::string& name, uint32_t startType) {
  return service::SetStartType(name, startType);
}

uint32_t QueryServiceState(const std::string& name) {
  ServiceControl control;
  ServiceStatus status;
  // An unopenable or unqueryable service reads as 1, the same as stopped.
  if (control.Open(name) != 0 || control.Query(&status) != 0) return 1;
  return static_cast<uint32_t>(status.state);
}

std::string ServiceErrorText(uint32_t error) {
  std::string reason;
  switch (error) {
    case service::kErrorFileNotFound: reason = "The system cannot find the file specified."; break;
    case service::kErrorAccessDenied: reason = "Access is denied."; break;
    case service::kErrorServiceRequestTimeout:
      reason = "The service did not respond to the start or control request in a timely fashion.";
      break;
    case service::kErrorServiceDoesNotExist: reason = "The specified service does not exist as an installed service."; break;
    case service::kErrorServiceNotActive: reason = "The service has not been started."; break;
    case service::kErrorServiceAlreadyRunning: reason = "An instance of the service is already running."; break;
    // Numbers without a text read as, for example, "Error 1234.".
    default: reason = "Error " + std::to_string(error) + "."; break;
  }
  return reason;
}

std::string ServiceErrorMessage(uint32_t messageNumber, uint32_t error) {
  // An unknown message number gives an empty string; only the first %s is replaced.
  const char* format = AdminText(messageNumber);
  if (format == nullptr) return "";
  std::string out = format;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, ServiceErrorText(error));
  return out;
}

}  // namespace qv::admin
