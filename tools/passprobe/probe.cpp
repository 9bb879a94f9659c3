/*
 * Shared helpers for the test programs: message boxes under one caption, status texts built from a
 * printf-style template, exit codes, and the proxy test. BindRuntime fills a RuntimeApi with the
 * three runtime entries. ProxyTest pairs startup and rundown itself around ProxyAuthenticate,
 * while ProxyAuthenticate on its own expects a runtime that is already started.
 */
#include "tools/passprobe/probe.h"

#include <cstdio>
#include <cstring>

#include "platform/dynlib/dynlib.h"
#include "platform/eventtext/eventtext.h"
#include "platform/ui/ui.h"

namespace qv::probe {

void ShowMessage(const std::string& text, uint32_t style) {
  (void)qv::ui::ShowMessageBox(kCaption, text, style, 0);
}

std::string StatusMessage(const char* format, QVSTATUS status) {
  char buffer[1024];
  QVFormatError(buffer, sizeof buffer, format, status);
  return buffer;
}

int ExitCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess:
      return 0;
    case Outcome::kDenied:
      return 1;
    case Outcome::kUsage:
      return 2;
    case Outcome::kFailed:
      return 3;
  }
  // Reached only for a value outside the four enumerators, which counts as a failure.
  return 3;
}

Outcome ProxyTest(const RuntimeApi& api, std::string user, std::string domain,
                  std::string controller, bool checkFields, bool fieldLimits) {
  // Cutting comes before the empty check, so the check sees the cut names; a 40-character user
  // becomes its first 32.
  if (fieldLimits) {
    if (user.size() > 32) user.resize(32);
    if (domain.size() > 32) domain.resize(32);
    if (controller.size() > 64) controller.resize(64);
  }
  if (checkFields) {
    const char* missing = user.empty()         ? kMsgEnterUser
                          : domain.empty()     ? kMsgEnterDomain
                          : controller.empty() ? kMsgEnterController
                                               : nullptr;
    if (missing != nullptr) {
      ShowMessage(missing, kIconExclamation);
      return Outcome::kUsage;
    }
  }
  QVSTATUS status = api.startup(1, 0, 1);
  if (status != QV_OK) {
    ShowMessage(StatusMessage(kMsgInitFailed, status), kIconStop);
    return Outcome::kFailed;
  }
  Outcome outcome = ProxyAuthenticate(api, user, domain, controller);
  // Rundown follows every successful startup, whatever the authentication ended with.
  api.rundown();
  return outcome;
}

Outcome ProxyAuthenticate(const RuntimeApi& api, const std::string& user, const std::string& domain,
                          const std::string& controller) {
  // The runtime may write the proxy's domain into an empty buffer.
  char domainBuffer[64] = {};
  // The domain is copied into a writable 64-byte buffer because authenticate takes it as char*; a
  // domain of 64 or more characters keeps only its first 63.
  std::snprintf(domainBuffer, sizeof domainBuffer, "%s", domain.c_str());
  QVSTATUS status = api.authenticate(user.c_str(), domainBuffer, controller.c_str(), 1);
  if (status == QV_OK) {
    ShowMessage(kMsgSuccess, kIconInformation);
    return Outcome::kSuccess;
  }
  // Denied returns without a message box, unlike every other status that is not QV_OK.
  if (status == QVS_AM_ACCESS_DENIED) return Outcome::kDenied;  // the desktop side has told the user
  ShowMessage(StatusMessage(kMsgFailed, status), kIconStop);
  return Outcome::kFailed;
}

// The struct is reset first so that on any failure all three entries are null.
bool BindRuntime(RuntimeApi* api, std::string* why) {
  *api = RuntimeApi{};
  // The runtime stays loaded for the life of the process.
  void* lib = qv::dynlib::Open("libauthcore.so");
  if (lib == nullptr) {
    *why = "libauthcore.so cannot be loaded";
    return false;
  }
  api->startup = qv::dynlib::EntryAs<decltype(api->startup)>(lib, "QVAgentStartup");
  api->rundown = qv::dynlib::EntryAs<decltype(api->rundown)>(lib, "QVAgentRundown");
  api->authenticate = qv::dynlib::EntryAs<decltype(api->authenticate)>(lib, "AMDesktopAuthenticateUser");
  // Binding is all or nothing: one missing entry clears the other two again.
  if (api->startup == nullptr || api->rundown == nullptr || api->authenticate == nullptr) {
    *why = "entries missing";
    *api = RuntimeApi{};
    return false;
  }
  return true;
}

void ShowAbout(const char* program) {
  std::string text = std::string(program) + "\nVexa KEL/Dazar Authentication Test\nVersion " QV_BUILD_VERSION;
  (void)qv::ui::ShowMessageBox(std::string("About ") + program, text, kIconInformation, 0);
}

}  // namespace qv::probe
