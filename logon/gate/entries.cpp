// The module's entry points: every call forwarded to the next module, with
// the challenge after a logon and (when configured) after an unlock.
#include <cstring>

#include "logon/challenge/challenge.h"
#include "logon/challenge/decision.h"
#include "logon/challenge/dialogs.h"
#include "logon/challenge/gate_state.h"
#include "logon/challenge/settings.h"
#include "logon/challenge/wide.h"
#include "logon/gate/dispatch.h"
#include "logon/gate/next_module.h"
#include "logon/gate/token_user.h"
#include "platform/desktop/desktop.h"
#include "platform/eventtext/eventtext.h"
#include "platform/host/host.h"
#include "platform/kobj/kobj.h"

#ifndef QV_BUILD_VERSION
// Text for the build trace in Attach when the build defines no version.
#define QV_BUILD_VERSION "unknown"
#endif

namespace qv::logon {
namespace {

constexpr char kModule[] = "GNDLLENT";
// Name of the marker mutex that Attach creates.
constexpr char kLoadedMutex[] = "DETECT_LOGONGATE_LOADED";

// State carried from WlxLoggedOutSAS to a later unlock: the logon token, and the names from the
// provider notice to fall back on.
struct LogonMemory {
  // Overwritten from `phToken` after every WlxLoggedOutSAS call, whatever its result. Set to null
  // when the challenge fails.
  HANDLE token = nullptr;    // from the last successful logon
  std::string providerUser;  // from the notice, when the token lookup failed
  std::string providerDomain;
};

// Function-local static, built on first use and shared by every entry point.
LogonMemory& Memory() {
  static LogonMemory memory;
  return memory;
}

kobj::Mutex& LoadedMarker() {
  static kobj::Mutex mutex;
  return mutex;
}

void Enter(const char* name) { QV_TRACE(2, 6, kModule, "Entering %s()", name); }
// Hands back `result` unchanged, so callers can wrap their return value in it.
int Leave(const char* name, int result) {
  QV_TRACE(4, 6, kModule, "Leaving %s(), return code: %d", name, result);
  return result;
}
void LeaveVoid(const char* name) {
  QV_TRACE(4, 6, kModule, "Leaving %s(), return code: <void>", name);
}

// The user and domain of `token`, or of the network-provider notice.
void FindUser(HANDLE token, const WLX_MPR_NOTIFY_INFO* notice, bool remember, std::string* user,
              std::string* domain) {
  // The token comes first; on success the SID is kept in the shared state for later use.
  // Otherwise, with `remember` set, the notice names are stored, cut to 39 bytes or empty without
  // a notice. Without it, the names stored at the last logon are reused.
  GateState& s = State();
  TokenUser found;
  if (LookupTokenUser(token, s.computerName, &found)) {
    s.userSid = found.sid;
    *user = found.user;
    *domain = found.domain;
    return;
  }
  QV_TRACE(8, 6, kModule, "Trying to use information from MSGINA for usename and domain");
  LogonMemory& m = Memory();
  if (remember) {
    m.providerUser = notice != nullptr ? Narrow(notice->pszUserName, 39) : "";
    m.providerDomain = notice != nullptr ? Narrow(notice->pszDomain, 39) : "";
  }
  *user = m.providerUser;
  *domain = m.providerDomain;
}

// Password strings are zeroed before being freed, over their length without the terminator. Each
// freed pointer is set to null, so the notice holds no dangling strings.
void FreeNotice(PWLX_MPR_NOTIFY_INFO notice) {
  if (notice == nullptr) return;
  PWSTR* strings[] = {&notice->pszUserName, &notice->pszDomain, &notice->pszPassword,
                      &notice->pszOldPassword};
  for (PWSTR* p : strings) {
    if (*p != nullptr) {
      if (p == &notice->pszPassword || p == &notice->pszOldPassword) {
        std::memset(*p, 0, std::wcslen(*p) * sizeof(WCHAR));
      }
      WlxFree(*p);
      *p = nullptr;
    }
  }
}

// Only a failure to load the next module makes the attach fail, which fails the DLL load. A marker
// that cannot be created is only traced. The computer name is cut to 15 characters.
bool Attach(HINSTANCE instance) {
  QV_TRACE(1, 6, kModule, "Build: %s", QV_BUILD_VERSION);
  GateState& s = State();
  // Every account may open the marker, so an administration tool run by
  // anybody can tell that the module is loaded.
  kobj::OpenStatus marker = LoadedMarker().Create(kLoadedMutex, false, kobj::Access::Everyone);
  if (!kobj::IsOpen(marker)) QV_TRACE(8, 6, kModule, "Cannot create the loaded marker");
  s.instance = instance;
  // Inside the logon module the prompts are the logon screen's own.
  desktop::SetInputDesktopForProcess(desktop::kWinlogonDesktop);
  if (!LoadNextGina()) return false;
  BindNextGina();
  std::string name;
  if (host::GetComputerName(&name)) s.computerName = name.substr(0, 15);
  return true;
}

// The next module is unloaded first, then the challenge resources are released. The marker is
// replaced by an empty Mutex, and the process input desktop is cleared.
void Detach() {
  UnloadNextGina();
  ReleaseChallengeResources();
  LoadedMarker() = kobj::Mutex();
  desktop::SetInputDesktopForProcess(nullptr);
}

}  // namespace
}  // namespace qv::logon

using namespace qv::logon;

extern "C" {

// Declared ahead so that WlxLoggedOutSAS can log the user off through it.
void WlxLogoff(PVOID pWlxContext);

// Only attach can fail the load; other reasons return TRUE.
BOOL DllMain(HINSTANCE instance, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) return Attach(instance) ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) Detach();
  return TRUE;
}

// Sets `preNegotiationSeen` so that WlxNegotiate does not repeat the loop check and binding. If
// the next module lacks this export, TRUE is returned without a call.
BOOL CtxSetWlxProcAddr(PVOID argument) {
  Enter("CtxSetWlxProcAddr");
  NextModule& n = Next();
  n.preNegotiationSeen = true;
  if (!CheckGinaLoop()) return Leave("CtxSetWlxProcAddr", FALSE);
  BindNextGina();
  BOOL result = TRUE;
  if (n.msginaCtxSetWlxProcAddr != nullptr) {
    result = n.msginaCtxSetWlxProcAddr(argument);
  } else {
    QV_TRACE(8, 6, "GNDLLENT", "msginaCtxSetWlxProcAddr is NULL!");
  }
  return Leave("CtxSetWlxProcAddr", result);
}

BOOL WlxNegotiate(DWORD dwWinlogonVersion, PDWORD pdwDllVersion) {
  Enter("WlxNegotiate");
  NextModule& n = Next();
  // Runs the loop check and binding here only when CtxSetWlxProcAddr has not already done them.
  if (!n.preNegotiationSeen) {
    if (!CheckGinaLoop()) return Leave("WlxNegotiate", FALSE);
    BindNextGina();
  }
  if (n.msginaWlxNegotiate == nullptr) return Leave("WlxNegotiate", FALSE);
  return Leave("WlxNegotiate", n.msginaWlxNegotiate(dwWinlogonVersion, pdwDllVersion));
}

// Keeps the host handle and table in the shared state, then gives the next module the substitute
// table in its place. Every call the next module makes back to the host is therefore traced.
BOOL WlxInitialize(PWSTR lpWinsta, HANDLE hWlx, PVOID pvReserved, PVOID pWinlogonFunctions,
                   PVOID* pWlxContext) {
  Enter("WlxInitialize");
  GateState& s = State();
  s.hWlx = hWlx;
  s.dispatch = static_cast<const WLX_DISPATCH_VERSION_1_3*>(pWinlogonFunctions);
  BOOL result = Next().msginaWlxInitialize(
      lpWinsta, hWlx, pvReserved,
      const_cast<WLX_DISPATCH_VERSION_1_3*>(SubstituteDispatch()), pWlxContext);
  return Leave("WlxInitialize", result);
}

void WlxDisplaySASNotice(PVOID pWlxContext) {
  Enter("WlxDisplaySASNotice");
  Next().msginaWlxDisplaySASNotice(pWlxContext);
  LeaveVoid("WlxDisplaySASNotice");
}

int WlxLoggedOutSAS(PVOID pWlxContext, DWORD dwSasType, PLUID pAuthenticationId, PSID pLogonSid,
                    PDWORD pdwOptions, PHANDLE phToken, PWLX_MPR_NOTIFY_INFO pNprNotifyInfo,
                    PVOID* pProfile) {
  Enter("WlxLoggedOutSAS");
  // The next module performs the logon itself; the challenge only follows a result of
  // WLX_SAS_ACTION_LOGON.
  int result = Next().msginaWlxLoggedOutSAS(pWlxContext, dwSasType, pAuthenticationId, pLogonSid,
                                            pdwOptions, phToken, pNprNotifyInfo, pProfile);
  LogonMemory& m = Memory();
  m.token = phToken != nullptr ? *phToken : nullptr;
  if (result != WLX_SAS_ACTION_LOGON) return Leave("WlxLoggedOutSAS", result);

  std::string user, domain;
  FindUser(m.token, pNprNotifyInfo, true, &user, &domain);
  // ChallengeUser runs only when the decision asks for it, and any answer but 1 counts as a
  // failure.
  if (DecideForUser(user, domain) == Decision::kChallenge &&
      ChallengeUser(user.c_str(), domain.c_str()) != 1) {
    // On failure the token is closed and cleared in both places, the notice is freed and the user
    // is logged off. NONE is returned, so no session starts.
    WlxCloseToken(m.token);
    m.token = nullptr;
    if (phToken != nullptr) *phToken = nullptr;
    FreeNotice(pNprNotifyInfo);
    WlxLogoff(pWlxContext);
    result = WLX_SAS_ACTION_NONE;
  }
  return Leave("WlxLoggedOutSAS", result);
}

BOOL WlxActivateUserShell(PVOID pWlxContext, PWSTR pszDesktopName, PWSTR pszMprLogonScript,
                          PVOID pEnvironment) {
  Enter("WlxActivateUserShell");
  return Leave("WlxActivateUserShell",
               Next().msginaWlxActivateUserShell(pWlxContext, pszDesktopName, pszMprLogonScript,
                                                 pEnvironment));
}

int WlxLoggedOnSAS(PVOID pWlxContext, DWORD dwSasType, PVOID pReserved) {
  Enter("WlxLoggedOnSAS");
  return Leave("WlxLoggedOnSAS", Next().msginaWlxLoggedOnSAS(pWlxContext, dwSasType, pReserved));
}

BOOL WlxIsLockOk(PVOID pWlxContext) {
  Enter("WlxIsLockOk");
  return Leave("WlxIsLockOk", Next().msginaWlxIsLockOk(pWlxContext));
}

void WlxDisplayLockedNotice(PVOID pWlxContext) {
  Enter("WlxDisplayLockedNotice");
  Next().msginaWlxDisplayLockedNotice(pWlxContext);
  LeaveVoid("WlxDisplayLockedNotice");
}

int WlxWkstaLockedSAS(PVOID pWlxContext, DWORD dwSasType) {
  Enter("WlxWkstaLockedSAS");
  int result = Next().msginaWlxWkstaLockedSAS(pWlxContext, dwSasType);
  // The unlock is challenged only when the next module grants it and the ScreenSaver flag is on;
  // any other result passes through.
  if (result != WLX_SAS_ACTION_UNLOCK_WKSTA || !checkRegistryValue(kLogonGateKey, "ScreenSaver")) {
    return Leave("WlxWkstaLockedSAS", result);
  }
  std::string user, domain;
  // No notice exists at unlock, so the token kept at logon, or the stored names, identify the
  // user.
  FindUser(Memory().token, nullptr, false, &user, &domain);
  if (DecideForUser(user, domain) == Decision::kChallenge) {
    // The array lives on the stack for the whole modal dialog, which receives its address as the
    // init parameter.
    const char* names[] = {user.c_str(), domain.c_str()};
    int answer = ModuleDialog(kReserveTemplate, ChallengeUserDlgProc,
                              reinterpret_cast<LPARAM>(names));
    // Any answer but 1 turns the unlock into NONE, so the workstation stays locked.
    if (answer != 1) result = WLX_SAS_ACTION_NONE;
  }
  return Leave("WlxWkstaLockedSAS", result);
}

BOOL WlxIsLogoffOk(PVOID pWlxContext) {
  Enter("WlxIsLogoffOk");
  return Leave("WlxIsLogoffOk", Next().msginaWlxIsLogoffOk(pWlxContext));
}

void WlxLogoff(PVOID pWlxContext) {
  Enter("WlxLogoff");
  Next().msginaWlxLogoff(pWlxContext);
  LeaveVoid("WlxLogoff");
}

void WlxShutdown(PVOID pWlxContext, DWORD ShutdownType) {
  Enter("WlxShutdown");
  Next().msginaWlxShutdown(pWlxContext, ShutdownType);
  LeaveVoid("WlxShutdown");
}

// This export and the ones below are optional in the next module; a missing one yields 0 without a
// call.
BOOL WlxScreenSaverNotify(PVOID pWlxContext, BOOL* pSecure) {
  Enter("WlxScreenSaverNotify");
  auto fn = Next().msginaWlxScreenSaverNotify;
  return Leave("WlxScreenSaverNotify", fn != nullptr ? fn(pWlxContext, pSecure) : 0);
}

BOOL WlxStartApplication(PVOID pWlxContext, PWSTR pszDesktopName, PVOID pEnvironment,
                         PWSTR pszCmdLine) {
  Enter("WlxStartApplication");
  auto fn = Next().msginaWlxStartApplication;
  return Leave("WlxStartApplication",
               fn != nullptr ? fn(pWlxContext, pszDesktopName, pEnvironment, pszCmdLine) : 0);
}

BOOL WlxNetworkProviderLoad(PVOID pWlxContext, PWLX_MPR_NOTIFY_INFO pNprNotifyInfo) {
  Enter("WlxNetworkProviderLoad");
  auto fn = Next().msginaWlxNetworkProviderLoad;
  return Leave("WlxNetworkProviderLoad", fn != nullptr ? fn(pWlxContext, pNprNotifyInfo) : 0);
}

BOOL WlxDisplayStatusMessage(PVOID pWlxContext, HDESK hDesktop, DWORD dwOptions, PWSTR pTitle,
                             PWSTR pMessage) {
  Enter("WlxDisplayStatusMessage");
  auto fn = Next().msginaWlxDisplayStatusMessage;
  return Leave("WlxDisplayStatusMessage",
               fn != nullptr ? fn(pWlxContext, hDesktop, dwOptions, pTitle, pMessage) : 0);
}

BOOL WlxGetStatusMessage(PVOID pWlxContext, DWORD* pdwOptions, PWSTR pMessage,
                         DWORD dwBufferSize) {
  Enter("WlxGetStatusMessage");
  auto fn = Next().msginaWlxGetStatusMessage;
  return Leave("WlxGetStatusMessage",
               fn != nullptr ? fn(pWlxContext, pdwOptions, pMessage, dwBufferSize) : 0);
}

BOOL WlxRemoveStatusMessage(PVOID pWlxContext) {
  Enter("WlxRemoveStatusMessage");
  auto fn = Next().msginaWlxRemoveStatusMessage;
  return Leave("WlxRemoveStatusMessage", fn != nullptr ? fn(pWlxContext) : 0);
}

}  // extern "C"
