// Normal mode: challenge the user at the workstation and decide the logon.
#include <cstring>

#include "authcore.h"
#include "dcfilter/challenge.h"
#include "dcfilter/filter.h"
#include "dcfilter/workstation_lock.h"
#include "platform/eventtext/eventtext.h"

namespace qv::dcfilter {

// Builds the five event inserts in this order: user, domain, workstation, logon id, "Network". The
// pointers refer into the buffers of `texts`, so they are valid only while this object lives.
Inserts::Inserts(const LogonNames& names, const std::string& domain)
    : texts{names.user, domain, names.workstation, names.logonId, "Network"} {
  for (size_t i = 0; i < texts.size(); ++i) pointers[i] = texts[i].c_str();
}

// Serializes challenges per workstation through a mutex. If the wait times out, the user is
// refused without a challenge and `outcome` is left untouched. Otherwise both names go into
// writable 32-byte buffers, because the authentication call may rewrite them. Whatever those
// buffers hold afterwards is reported in `outcome`, even when the challenge failed.
QVSTATUS ChallengeAtWorkstation(const LogonNames& names, Outcome* outcome) {
  qv::kobj::Mutex lock;
  if (!AcquireWorkstationMutex(names.workstation, WorkstationWaitTimeout(), &lock))
    return QVS_AM_AUTH_FAILED;
  // The agent side may overwrite both names; the remembered domain stays ours.
  char user[32] = {};
  char domain[32] = {};
  const std::string ourDomain = Domain();
  QVSTATUS status = QVS_AM_AUTH_FAILED;
  // A name needs room for its terminator: a 31-character user fits, while a 32-character user is
  // refused without a challenge.
  if (names.user.size() < sizeof user && ourDomain.size() < sizeof domain) {
    std::memcpy(user, names.user.c_str(), names.user.size());
    std::memcpy(domain, ourDomain.c_str(), ourDomain.size());
    status = AMSubauthAuthenticateUser(user, domain, names.workstation.c_str());
  } else {
    QVTraceMessage(8, kCategory, kModule, __LINE__, "User or domain name too long to challenge");
  }
  // The workstation lock is dropped right after the challenge, before the outcome is copied out.
  lock.Release();
  lock.Close();
  if (outcome) {
    outcome->user.assign(user, strnlen(user, sizeof user));
    outcome->domain.assign(domain, strnlen(domain, sizeof domain));
  }
  return status;
}

// Users who are not challenged pass with STATUS_SUCCESS. For a challenged user, any one of three
// things refuses the logon with an event: a failed runtime start, no workstation, or a failed
// challenge. `challenged` is set before any refusal, so callers can tell a refusal from a skip.
NTSTATUS NormalFilter(const NETLOGON_LOGON_IDENTITY_INFO& identity, Outcome* outcome) {
  QVTraceMessage(8, kCategory, kModule, __LINE__, "NormalFilter entered");
  const LogonNames names = ConvertNames(identity);
  NTSTATUS result = STATUS_SUCCESS;
  if (IsUserChallenged(names.user)) {
    if (outcome) outcome->challenged = true;
    const Inserts inserts(names, Domain());
    // The start-up status is checked first, so a runtime that failed to start refuses every
    // challenged logon whatever its names.
    const QVSTATUS startup = StartupStatus();
    if (startup != QV_OK) {
      QVTraceMessage(8, kCategory, kModule, __LINE__, "QVAgentStartup failed, access denied");
      QVLogEvent(9, startup, QV_SID_NONE, nullptr, 0);
      result = STATUS_LOGON_FAILURE;
    } else if (names.workstation.empty()) {
      QVILogEventEx(1, 9, QVS_SUBAUTH_NO_WORKSTATION, QV_SID_NONE, 5, inserts.pointers.data());
      result = STATUS_LOGON_FAILURE;
    } else {
      // Without this machine's domain or readable names there is nothing to
      // challenge with: refused like a failed challenge.
      QVSTATUS status = QVS_AM_AUTH_FAILED;
      if (names.converted && !Domain().empty()) status = ChallengeAtWorkstation(names, outcome);
      if (status == QV_OK) {
        QVLogEventControlEx(1, 9, QVE_AM_AUTH_SUCCEEDED, QV_SID_NONE, 5, inserts.pointers.data());
      } else {
        QVILogEventEx(1, 9, QVS_AM_AUTH_FAILED, QV_SID_NONE, 5, inserts.pointers.data());
        result = STATUS_LOGON_FAILURE;
      }
    }
  }
  QVTraceMessage(8, kCategory, kModule, __LINE__, "NormalFilter exiting, err=%d", result);
  return result;
}

}  // namespace qv::dcfilter
