// Starting and stopping a service with a progress window.
#include <chrono>
#include <cstdio>
#include <thread>

#include "logon/challenge/challenge.h"
#include "logon/challenge/dialogs.h"
#include "logon/challenge/gate_state.h"
#include "platform/eventtext/eventtext.h"
#include "platform/ui/dialog_window.h"

namespace qv::logon {
namespace {

// Tag that every trace from this file carries.
constexpr char kModule[] = "GNUTIL";
// Number of polls a wait gets before it gives up; each poll sleeps 999 ms, so a wait lasts about
// 50 seconds at most.
constexpr int kServicePolls = 50;

void RealSleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// All waits here go through this pointer via SleepMs, so a test can swap in a sleep that returns
// at once.
SleepFn g_sleep = RealSleep;

// Copies the progress dialog resource into a window template, one control per resource item, with
// each item's kind number cast straight to a control kind.
ui::WindowTemplate ProgressTemplate() {
  ui::WindowTemplate t;
  const QV_DLGTEMPLATE* resource = QVFindDialogTemplate(kProgressTemplate);
  t.id = resource->id;
  t.title = resource->title;
  for (int i = 0; i < resource->count; ++i) {
    const QV_DLGITEM& item = resource->items[i];
    t.controls.push_back({item.id, static_cast<ui::ControlKind>(item.kind), item.text});
  }
  return t;
}

intptr_t ProgressProc(void* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
  return SCMProgressDlgProc(window, message, wParam, lParam);
}

}  // namespace

// A null argument puts the real sleep back rather than leaving the pointer null.
void SetSleepForTesting(SleepFn sleep) { g_sleep = sleep != nullptr ? sleep : RealSleep; }
void SleepMs(uint32_t milliseconds) { g_sleep(milliseconds); }

// The window opens on the first call with a step other than 3. Step 3 ("Done!") closes it, and
// returns early if no window is open so nothing is opened only to be closed. The template is built
// once per process.
void ShowServiceProgress(const std::string& displayName, int step, int seconds) {
  GateState& s = State();
  if (s.progressWindow == nullptr) {
    if (step == 3) return;
    static const ui::WindowTemplate kTemplate = ProgressTemplate();
    s.progressWindow = ui::CreateModelessWindow(kTemplate, ProgressProc, 0);
  }
  static const char* const kSteps[] = {"Initializing...", "Starting %s... (%d sec.)",
                                       "Stopping %s... (%d sec.)", "Done!"};
  char text[128];
  // A step outside 0..3 shows the step 0 text. Name and seconds are always passed; formats without
  // them leave them unused, and the text is cut at 127 characters.
  std::snprintf(text, sizeof text, kSteps[step >= 0 && step <= 3 ? step : 0],
                displayName.c_str(), seconds);
  ui::SetWindowItemText(s.progressWindow, kProgressTextControl, text);
  if (step == 3) {
    ui::DestroyModelessWindow(s.progressWindow);
    s.progressWindow = nullptr;
  }
}

// Queries the status and stops polling on the wanted state, on a nonzero exit code, or when the
// polls run out. Each remaining poll is shown as the seconds left. A query error is returned as
// is. Otherwise the exit code is returned, with a service-specific error replaced by the service's
// own code.
uint32_t WaitForService(service::ServiceControl& control, const std::string& displayName,
                        service::ServiceState wanted, int polls) {
  int step = wanted == service::ServiceState::kStopped ? 2 : 1;
  service::ServiceStatus status;
  for (;;) {
    uint32_t error = control.Query(&status);
    if (error != 0) return error;
    // The test comes after the query, so `polls` = 50 means up to 51 queries and 50 sleeps.
    if (polls <= 0 || status.state == wanted || status.win32ExitCode != 0) break;
    ShowServiceProgress(displayName, step, polls);
    SleepMs(999);
    --polls;
  }
  return status.win32ExitCode == service::kErrorServiceSpecificError ? status.serviceExitCode
                                                                    : status.win32ExitCode;
}

// Stop runs before start, so passing both flags restarts the service, and the start half runs only
// if the stop half left `result` at 0. A service that is already stopped or already running counts
// as success. A stop or start that is already pending is only waited on.
uint32_t ChangeServiceState(const char* serviceName, uint32_t flags) {
  QV_TRACE(2, 6, kModule, "Entering ChangeServiceState()");
  service::ServiceControl control;
  uint32_t result = control.Open(serviceName != nullptr ? serviceName : "");
  if (result != 0) {
    QV_TRACE(4, 6, kModule, "Leaving ChangeServiceState(), return code: %u", result);
    return result;
  }
  const std::string display = control.DisplayName();
  service::ServiceStatus status;
  if (flags & kServiceStop) {
    result = control.Query(&status);
    if (result == 0 && status.state == service::ServiceState::kRunning) {
      result = control.Stop();
      if (result == 0) {
        result = WaitForService(control, display, service::ServiceState::kStopped, kServicePolls);
      } else if (result == service::kErrorServiceNotActive) {
        result = 0;
      }
    } else if (result == 0 && status.state == service::ServiceState::kStopPending) {
      result = WaitForService(control, display, service::ServiceState::kStopped, kServicePolls);
    }
  }
  if (result == 0 && (flags & kServiceStart)) {
    result = control.Query(&status);
    if (result == 0 && status.state == service::ServiceState::kStopped) {
      result = control.Start();
      if (result == 0) {
        result = WaitForService(control, display, service::ServiceState::kRunning, kServicePolls);
      } else if (result == service::kErrorServiceAlreadyRunning) {
        result = 0;
      }
    } else if (result == 0 && status.state == service::ServiceState::kStartPending) {
      result = WaitForService(control, display, service::ServiceState::kRunning, kServicePolls);
    }
  }
  // Closes the progress window if any wait opened it; with no window open this does nothing.
  ShowServiceProgress(display, 3, 0);
  QV_TRACE(4, 6, kModule, "Leaving ChangeServiceState(), return code: %u", result);
  return result;
}

}  // namespace qv::logon
