// pam_dcfilter.so: the network-logon filter in front of a network service
// (sshd, samba, ftp...). The remote host is the workstation whose network
// authentication service prompts the user; the filter decides by the
// challenge policy and refuses the logon when the challenge fails.
//
// Module options:
//   auth      challenge in the authentication step (default: in the account
//             step, which every logon passes, publickey and GSSAPI included)
//   root=DIR  the system's root directory (as TAVRIK_ROOT; daemons such as
//             sshd do not pass their environment on to PAM)
//
// Results: PAM_IGNORE when the user is not challenged (or in a test mode),
// PAM_SUCCESS when the challenge succeeded for this very user, PAM_AUTH_ERR
// otherwise. One challenge per PAM handle.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "authcore.h"
#include "dcfilter/filter.h"
#include "dcfilter/pam/pam_result.h"
#include "platform/accounts/accounts.h"
#include "platform/eventtext/eventtext.h"
#include "platform/paths/paths.h"

namespace {

using qv::dcfilter::kCategory;
using qv::dcfilter::kModule;

constexpr char kRuntimeData[] = "qv_dcfilter_runtime";
constexpr char kResultData[] = "qv_dcfilter_result";

// The runtime is started once per process, when a challenge first needs it,
// and run down when the PAM handle that started it ends (the module itself
// stays loaded: its runtime threads must not lose their code).
std::mutex g_runtimeMutex;
bool g_started = false;
pid_t g_startedBy = 0;
QVSTATUS g_status = QV_OK;
thread_local pam_handle_t* t_pamh = nullptr;

void RundownCleanup(pam_handle_t*, void*, int errorStatus) {
  if (errorStatus & PAM_DATA_REPLACE) return;
  std::lock_guard<std::mutex> lock(g_runtimeMutex);
  // A forked child holds a copy of the state but none of the threads.
  if (!g_started || g_startedBy != getpid()) return;
  QVAgentRundown();
  g_started = false;
}

QVSTATUS StartRuntime() {
  std::lock_guard<std::mutex> lock(g_runtimeMutex);
  if (!g_started) {
    g_status = QVAgentStartup(0, 0, 1);
    g_started = true;
    g_startedBy = getpid();
    if (g_status != QV_OK) {
      QVLogEvent(9, g_status, QV_SID_NONE, nullptr, 0);
      QVTraceMessage(8, kCategory, kModule, __LINE__, "QVAgentStartup failed, err=%d",
                     static_cast<int>(g_status & 0xFFFFFF));
    }
    if (t_pamh) pam_set_data(t_pamh, kRuntimeData, &g_started, RundownCleanup);
  }
  return g_status;
}

std::vector<uint16_t> ToUnicode(const std::string& text) {
  std::vector<uint16_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
  while (*p) {
    uint32_t c = *p++;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) c &= 0x3F >> extra;
    for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) c = (c << 6) | (*p++ & 0x3F);
    if (extra > 0 || c > 0x10FFFF) c = 0xFFFD;  // cut short: not a name anybody has
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(c));
    }
  }
  return out;
}

UNICODE_STRING Counted(std::vector<uint16_t>& text) {
  UNICODE_STRING s{};
  const size_t bytes = std::min<size_t>(text.size() * 2, 0xFFFE);
  s.Length = s.MaximumLength = static_cast<uint16_t>(bytes);
  s.Buffer = text.empty() ? nullptr : text.data();
  return s;
}

// The workstation: the remote host, an address resolved to its host name.
std::string Workstation(const char* rhost) {
  if (rhost == nullptr) return "";
  std::string host = rhost;
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, rhost, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, rhost, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  }
  char name[NI_MAXHOST];
  if (len && getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr, 0,
                         NI_NAMEREQD) == 0)
    host = name;
  return host;
}

int Challenge(pam_handle_t* pamh) {
  const void* stored = nullptr;
  if (pam_get_data(pamh, kResultData, &stored) == PAM_SUCCESS && stored)
    return *static_cast<const int*>(stored);

  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0')
    return PAM_USER_UNKNOWN;
  const void* rhost = nullptr;
  const void* service = nullptr;
  pam_get_item(pamh, PAM_RHOST, &rhost);
  pam_get_item(pamh, PAM_SERVICE, &service);
  const std::string workstation = Workstation(static_cast<const char*>(rhost));
  std::string userDomain;
  (void)qv::accounts::DomainOfUser(user, &userDomain);
  QVTraceMessage(8, kCategory, kModule, __LINE__, "%s logon of %s from %s",
                 service ? static_cast<const char*>(service) : "?", user, workstation.c_str());

  static std::atomic<uint32_t> counter{0};
  std::vector<uint16_t> wUser = ToUnicode(user), wWorkstation = ToUnicode(workstation),
                        wDomain = ToUnicode(userDomain);
  NETLOGON_NETWORK_INFO info{};
  info.Identity.LogonDomainName = Counted(wDomain);
  info.Identity.UserName = Counted(wUser);
  info.Identity.Workstation = Counted(wWorkstation);
  info.Identity.LogonId.HighPart = static_cast<int32_t>(getpid());
  info.Identity.LogonId.LowPart = ++counter;

  uint32_t which = 0, flags = 0;
  uint8_t authoritative = 0;
  LARGE_INTEGER logoff = 0, kickoff = 0;
  qv::dcfilter::Outcome outcome;
  t_pamh = pamh;
  const NTSTATUS status =
      qv::dcfilter::SubAuthenticationFilter(NetlogonNetworkInformation, &info, &which, &flags,
                                            &authoritative, &logoff, &kickoff, &outcome);
  t_pamh = nullptr;

  const int result = qv::dcfilter::PamResult(status, outcome, user);
  if (result == PAM_AUTH_ERR && status == STATUS_SUCCESS) {
    const char* inserts[5] = {user, outcome.domain.c_str(), workstation.c_str(),
                              outcome.user.c_str(), "Network"};
    QVILogEventEx(1, 9, QVS_AM_AUTH_FAILED, QV_SID_NONE, 5, inserts);
    QVTraceMessage(8, kCategory, kModule, __LINE__,
                   "Challenge answered for %s, not %s: access denied", outcome.user.c_str(), user);
  }
  static const int kResults[] = {PAM_SUCCESS, PAM_IGNORE, PAM_AUTH_ERR};
  for (const int& r : kResults)
    if (r == result) pam_set_data(pamh, kResultData, const_cast<int*>(&r), nullptr);
  return result;
}

bool HasOption(int argc, const char** argv, const char* option) {
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], option) == 0) return true;
  return false;
}

// Applies the options every step shares.
void Configure(int argc, const char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::strncmp(argv[i], "root=", 5) == 0) qv::paths::SetRootForProcess(argv[i] + 5);
  qv::dcfilter::SetStartupProvider(StartRuntime);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int, int argc,
                                                               const char** argv) {
  Configure(argc, argv);
  return HasOption(argc, argv, "auth") ? Challenge(pamh) : PAM_IGNORE;
}

__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
  return PAM_IGNORE;
}

__attribute__((visibility("default"))) int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int argc,
                                                            const char** argv) {
  Configure(argc, argv);
  return Challenge(pamh);
}

}  // extern "C"
