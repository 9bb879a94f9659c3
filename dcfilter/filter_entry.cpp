// The filter entry: out values, logon level, switch and mode.
#include <atomic>

#include "authcore.h"
#include "dcfilter/filter.h"
#include "platform/eventtext/eventtext.h"

namespace qv::dcfilter {
namespace {

// Stays null until SetStartupProvider runs, and while it is null StartupStatus reports
// QVS_AM_AUTH_FAILED.
std::atomic<StartupProvider> g_provider{nullptr};

uint32_t Setting(const char* name) {
  uint32_t v = 0;
  // A setting that cannot be read counts as 0, which means the filter is switched off and the test
  // mode is normal.
  return QVAgentGetSetting(name, &v, sizeof v) ? v : 0;
}

}  // namespace

void SetStartupProvider(StartupProvider provider) { g_provider = provider; }

QVSTATUS StartupStatus() {
  StartupProvider p = g_provider.load();
  return p ? p() : QVS_AM_AUTH_FAILED;
}

NTSTATUS SubAuthenticationFilter(NETLOGON_LOGON_INFO_CLASS level, void* info, uint32_t* whichFields,
                                 uint32_t* userFlags, uint8_t* authoritative,
                                 LARGE_INTEGER* logoffTime, LARGE_INTEGER* kickoffTime,
                                 Outcome* outcome) {
  // The out values are set before any early return, so every path leaves authoritative at 1, no
  // fields, no flags and both times at QV_TIME_NEVER.
  if (authoritative) *authoritative = 1;
  if (userFlags) *userFlags = 0;
  if (whichFields) *whichFields = 0;
  if (logoffTime) *logoffTime = QV_TIME_NEVER;
  if (kickoffTime) *kickoffTime = QV_TIME_NEVER;
  QVTraceMessage(8, kCategory, kModule, __LINE__,
                 "Msv1_0SubAuthenticationFilter called, LogonLevel=%d", static_cast<int>(level));
  // Interactive, service and other non-network levels pass without being filtered.
  if (level != NetlogonNetworkInformation) return STATUS_SUCCESS;
  if (Setting("Enabled") == 0) {
    QVTraceMessage(8, kCategory, kModule, __LINE__, "SubAuth Filter is not enabled");
    return STATUS_SUCCESS;
  }
  // Once the filter is enabled, missing logon information refuses the logon instead of passing it.
  if (info == nullptr) return STATUS_LOGON_FAILURE;
  const auto& identity = static_cast<const NETLOGON_NETWORK_INFO*>(info)->Identity;
  (void)Domain();  // read once, at the first enabled network logon
  // Test modes 1 and 2 only log a result and always pass the logon; any other unknown value passes
  // with no decision.
  switch (Setting("TestMode")) {
    case 0:
      return NormalFilter(identity, outcome);
    case 1:
      AuthTestFilter(identity, false);
      return STATUS_SUCCESS;
    case 2:
      AuthTestFilter(identity, true);
      return STATUS_SUCCESS;
    default:
      return STATUS_SUCCESS;
  }
}

}  // namespace qv::dcfilter
