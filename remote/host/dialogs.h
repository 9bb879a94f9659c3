// Runs the security dialog on the host's lines: loads the dialog library,
// begins a dialog on each new line, bounds each dialog's time, and hands the
// outcomes to the caller one at a time.
#pragma once

#include <cstdint>
#include <string>

#include "remote/rasdlg.h"

namespace dialhost {

inline constexpr uint32_t kDefaultDialogTime = 300;  // seconds

struct Outcome {
  HPORT port = 0;
  uint32_t msgId = 0;  // SECURITYMSG_*
  uint32_t error = 0;
  std::string user;
  std::string domain;
};

// Loads the dialog library (a name or a path). False with a reason.
bool LoadDialog(const std::string& library, std::string* error);

// A dialog that has not completed within `seconds` is ended (0: no limit).
void SetDialogTime(uint32_t seconds);

// Takes `fd` as a line and begins a dialog on it. 0 (fd closed) on failure;
// the outcome of a refused dialog is not queued.
HPORT BeginDialog(int fd, bool telnet, const std::string& device);

// Ends a running dialog (its outcome still follows). RasSecurityDialogEnd's answer.
uint32_t EndDialog(HPORT port);

// Waits up to `timeout_ms` (negative: no limit) for the next outcome; ends
// the dialogs that ran out of time meanwhile. The line stays in the table
// until the caller removes it (RemoveLine).
bool NextOutcome(Outcome* out, int timeout_ms);

// Dialogs begun whose outcome has not been taken.
size_t ActiveDialogs();

}  // namespace dialhost
