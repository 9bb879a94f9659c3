// Which road a challenge takes: the proxy through the network
// authentication service for domain accounts when configured, else direct.
#include <cstring>
#include <strings.h>

#include "authcore.h"
#include "logon/challenge/challenge.h"
#include "logon/challenge/dialogs.h"
#include "logon/challenge/gate_state.h"
#include "logon/challenge/policy_call.h"
#include "logon/challenge/settings.h"
#include "platform/eventtext/eventtext.h"

namespace qv::logon {
namespace {

constexpr char kModule[] = "GNDLLENT";
constexpr char kPromptService[] = "promptsvc";

// Every return goes through here so the exit code is traced once per challenge.
int Leave(int result) {
  QV_TRACE(4, 6, kModule, "Leaving ChallengeUser(), return code: %d", result);
  return result;
}

}  // namespace

int ChallengeUser(const char* user, const char* domain) {
  QV_TRACE(2, 6, kModule, "Entering ChallengeUser()");
  GateState& s = State();
  // Without UseKelProxy every challenge takes the direct road.
  if (!checkRegistryValue(kLogonGateKey, "UseKelProxy")) {
    return Leave(KELChallengeUser(user, domain));
  }
  // A domain equal to this computer's name, in any case, means a local account, so the proxy is
  // skipped. A null domain goes on to the proxy road.
  if (domain != nullptr && strcasecmp(domain, s.computerName.c_str()) == 0) {
    QV_TRACE(8, 6, kModule, "Local machine logon on %s, challenging user %s with KEL/Server",
             domain, user != nullptr ? user : "");
    return Leave(KELChallengeUser(user, domain));
  }

  // error keeps the first failure; each later step runs only while it is still 0.
  uint32_t error = ChangeServiceState(kPromptService, kServiceStart);
  if (error != 0) {
    QV_TRACE(8, 6, kModule, "Failed to start Network Authentication Service");
  }
  const char* localFailure = error != 0 ? kPromptService : nullptr;
  // runtimeStarted keeps later challenges in the same gate state from starting the runtime again.
  if (error == 0 && !s.runtimeStarted) {
    QVSTATUS status = QVAgentStartup(1, 0, 1);
    if (status != QV_OK) {
      QVLogEvent(kEventCategory, status, EventSid(), s.fullUserName.c_str(), 0);
      error = status;
      localFailure = "QVAgentStartup";
    } else {
      s.runtimeStarted = true;
    }
  }
  // A failure in the local service or runtime gets no reserve password unless the caller is
  // trusted; a trusted caller falls through to AskReservePassword.
  if (localFailure != nullptr && !s.trustedCaller) {
    DenyLocalFailure(localFailure);
    return Leave(0);
  }
  char server[16] = {};
  if (error == 0) {
    uint32_t found = FindDomainController(domain, server, sizeof server);
    if (found != 0) {
      QVLogEvent(kEventCategory, QVS_LG_NO_PROXY_DC, EventSid(), s.fullUserName.c_str(), found);
      error = found;
    }
  }
  if (error == 0) {
    // The runtime may write the proxy's domain back into the buffer.
    char domainBuffer[64] = {};
    // strncpy with one byte less than the buffer leaves the zeroed last byte, so a long domain is
    // cut short but stays terminated.
    if (domain != nullptr) std::strncpy(domainBuffer, domain, sizeof domainBuffer - 1);
    uint32_t soft = checkRegistryValue(kLogonGateKey, "UseSoftTokens") ? 1 : 0;
    QVSTATUS status = AMDesktopAuthenticateUser(user, domainBuffer, server, soft);
    if (status == QV_OK) return Leave(1);
    QVLogEvent(kEventCategory, status, EventSid(), s.fullUserName.c_str(), 0);
    // A denial by the server is final. Any other status counts as the server being unreachable and
    // leads to the reserve password.
    if (status == QVS_AM_ACCESS_DENIED) return Leave(0);
    error = status;
  }

  int reserve = AskReservePassword();
  // Status 1 means no reserve password is enabled, so the proxy error is shown. Status 2
  // (cancelled) returns 0 without a box.
  if (reserve == 1) {
    char text[1024];
    QVFormatError(text, sizeof text, "Failed to perform authentication via proxy\n%s", error);
    DoMessageBoxA(text, MB_ICONHAND);
  }
  return Leave(reserve == 3 ? 1 : 0);
}

}  // namespace qv::logon
