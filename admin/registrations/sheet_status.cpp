/*
 * Gathers the four component statuses for the panel. Remote, web and network are checked only when
 * the configuration record file exists, else they get their NoConfig status. Local is checked when
 * the record exists or the machine is a domain member. On request, a usable network component is
 * started and shut down to catch start-up failures.
 */
#include "admin/registrations/sheet_status.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "admin/registrations/registrations.h"
#include "authclient/config_record.h"
#include "platform/accounts/accounts.h"
#include "qvcert.h"

namespace qv::admin {
namespace {

// The two CMInitDCSide results that NetworkInitStatus maps to 1017.
constexpr QVSTATUS kRootNotLoaded = 0xC0002779;
constexpr QVSTATUS kRootUnreadable = 0xC0002786;

}  // namespace

SheetStatus ReadSheetStatus(bool initNetwork) {
  SheetStatus s;
  s.recordPresent = ::access(kel::ConfigRecordPath().c_str(), F_OK) == 0;
  if (s.recordPresent) {
    RemoteCheck remote = CheckRemoteAccess();
    s.remote = remote.status;
    s.rasSecurityOn = remote.securityOn;
    s.web = CheckWeb();
    s.network = CheckNetwork();
  } else {
    s.remote = kRemoteNoConfig;
    s.web = kWebNoConfig;
    s.network = kNetworkNoConfig;
  }
  std::vector<std::string> controllers;
  s.domainMember = qv::accounts::PrimaryDomainControllers(&controllers) == qv::accounts::kOk;
  if (s.recordPresent || s.domainMember) {
    LocalCheck local = CheckLogonModule();
    s.local = local.status;
    s.localInForce = local.challengeInForce;
  } else {
    s.local = kLocalNoConfig;
  }
  // Started only when the network check passed; CMShutdownDCSide runs whether or not the start
  // succeeded.
  if (initNetwork && s.network == 0) {
    QVSTATUS result = CMInitDCSide();
    if (result != QV_OK) {
      s.networkInitResult = result;
      s.network = NetworkInitStatus(result);
    }
    CMShutdownDCSide();
  }
  return s;
}

uint32_t NetworkInitStatus(uint32_t initResult) {
  return initResult == kRootNotLoaded || initResult == kRootUnreadable ? kNetworkRootFailed : kNetworkInitFailed;
}

const char* StatusLine(uint32_t status, uint32_t available) { return AdminText(status != 0 ? status : available); }

}  // namespace qv::admin
