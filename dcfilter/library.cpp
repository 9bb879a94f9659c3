// libdcfilter.so: the sub-authentication exports and the load and unload
// notifications that start and end the runtime.
#include "authcore.h"
#include "dcfilter/filter.h"
#include "platform/eventtext/eventtext.h"

namespace {

// Until the load constructor runs, a start-up query reports failure.
QVSTATUS g_startup = QVS_AM_AUTH_FAILED;

QVSTATUS RecordedStartup() { return g_startup; }

// Runs when the library is loaded: it starts the runtime and records the status. A failed start is
// logged here, and afterwards the same recorded status is returned at each query, with no new
// start.
__attribute__((constructor)) void OnProcessAttach() {
  QVTraceMessage(1, qv::dcfilter::kCategory, qv::dcfilter::kModule, __LINE__, "Build: %s",
                 QV_BUILD_VERSION);
  g_startup = QVAgentStartup(0, 0, 1);
  if (g_startup != QV_OK) {
    QVLogEvent(9, g_startup, QV_SID_NONE, nullptr, 0);
    QVTraceMessage(8, qv::dcfilter::kCategory, qv::dcfilter::kModule, __LINE__,
                   "QVAgentStartup failed, err=%d", static_cast<int>(g_startup & 0xFFFFFF));
  }
  qv::dcfilter::SetStartupProvider(RecordedStartup);
}

// Ends the runtime when the library is unloaded.
__attribute__((destructor)) void OnProcessDetach() { QVAgentRundown(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS Msv1_0SubAuthenticationFilter(
    NETLOGON_LOGON_INFO_CLASS LogonLevel, void* LogonInformation, uint32_t Flags, void* UserAll,
    uint32_t* WhichFields, uint32_t* UserFlags, uint8_t* Authoritative, LARGE_INTEGER* LogoffTime,
    LARGE_INTEGER* KickoffTime) {
  // This export has no outcome to hand back, so it passes nullptr; Flags and UserAll are not used.
  return qv::dcfilter::SubAuthenticationFilter(LogonLevel, LogonInformation, WhichFields, UserFlags,
                                               Authoritative, LogoffTime, KickoffTime, nullptr);
}

extern "C" __attribute__((visibility("default"))) NTSTATUS Msv1_0SubAuthenticationRoutine(
    NETLOGON_LOGON_INFO_CLASS, void*, uint32_t, void*, uint32_t*, uint32_t*, uint8_t*,
    LARGE_INTEGER*, LARGE_INTEGER*) {
  // This export only traces the call and lets every logon through.
  QVTraceMessage(8, qv::dcfilter::kCategory, qv::dcfilter::kModule, __LINE__,
                 "Msv1_0SubAuthenticationRoutine called");
  return STATUS_SUCCESS;
}
