// The substitute dispatch table: every operation traced, then passed to the
// host's own table.
#include "logon/gate/dispatch.h"

#include "logon/challenge/gate_state.h"
#include "platform/eventtext/eventtext.h"

namespace qv::logon {
namespace {

// Same trace tag that entries.cpp uses for the entry points, so both sets of traces share one
// module name.
constexpr char kModule[] = "GNDLLENT";

// Reads the host table that WlxInitialize stores in the shared state. Every slot below goes
// through here, so none may run before WlxInitialize.
const WLX_DISPATCH_VERSION_1_3& Host() { return *State().dispatch; }

// Each substitute follows one pattern: an entering trace at level 2, the host slot called with the
// same arguments, then a leaving trace at level 4. Void slots log "<void>".
void SubWlxUseCtrlAltDel(HANDLE hWlx) {
  QV_TRACE(2, 6, kModule, "Entering WlxUseCtrlAltDel()");
  Host().WlxUseCtrlAltDel(hWlx);
  QV_TRACE(4, 6, kModule, "Leaving WlxUseCtrlAltDel(), return code: <void>");
}

// The context pointer is passed through untouched; the next module's context is never read here.
void SubWlxSetContextPointer(HANDLE hWlx, PVOID pWlxContext) {
  QV_TRACE(2, 6, kModule, "Entering WlxSetContextPointer()");
  Host().WlxSetContextPointer(hWlx, pWlxContext);
  QV_TRACE(4, 6, kModule, "Leaving WlxSetContextPointer(), return code: <void>");
}

// SAS notices raised by the next module reach the host exactly as given.
void SubWlxSasNotify(HANDLE hWlx, DWORD dwSasType) {
  QV_TRACE(2, 6, kModule, "Entering WlxSasNotify()");
  Host().WlxSasNotify(hWlx, dwSasType);
  QV_TRACE(4, 6, kModule, "Leaving WlxSasNotify(), return code: <void>");
}

// BOOL results are cast to int only for the %d trace; the value returned is the host's own.
BOOL SubWlxSetTimeout(HANDLE hWlx, DWORD Timeout) {
  QV_TRACE(2, 6, kModule, "Entering WlxSetTimeout()");
  BOOL result = Host().WlxSetTimeout(hWlx, Timeout);
  QV_TRACE(4, 6, kModule, "Leaving WlxSetTimeout(), return code: %d", static_cast<int>(result));
  return result;
}

// Token, process and thread handles go to the host unchanged.
int SubWlxAssignShellProtection(HANDLE hWlx, HANDLE hToken, HANDLE hProcess, HANDLE hThread) {
  QV_TRACE(2, 6, kModule, "Entering WlxAssignShellProtection()");
  int result = Host().WlxAssignShellProtection(hWlx, hToken, hProcess, hThread);
  QV_TRACE(4, 6, kModule, "Leaving WlxAssignShellProtection(), return code: %d", static_cast<int>(result));
  return result;
}

// Owner, texts and style are forwarded as is; the host shows the box and its button result is
// returned.
int SubWlxMessageBox(HANDLE hWlx, HWND hwndOwner, PCWSTR lpszText, PCWSTR lpszTitle, UINT fuStyle) {
  QV_TRACE(2, 6, kModule, "Entering WlxMessageBox()");
  int result = Host().WlxMessageBox(hWlx, hwndOwner, lpszText, lpszTitle, fuStyle);
  QV_TRACE(4, 6, kModule, "Leaving WlxMessageBox(), return code: %d", static_cast<int>(result));
  return result;
}

// The dialog procedure is passed on unchanged, so the dialog's own messages go straight to the
// next module's procedure and are not traced here.
int SubWlxDialogBox(HANDLE hWlx, HANDLE hInst, PCWSTR lpszTemplate, HWND hwndOwner, DLGPROC dlgprc) {
  QV_TRACE(2, 6, kModule, "Entering WlxDialogBox()");
  int result = Host().WlxDialogBox(hWlx, hInst, lpszTemplate, hwndOwner, dlgprc);
  QV_TRACE(4, 6, kModule, "Leaving WlxDialogBox(), return code: %d", static_cast<int>(result));
  return result;
}

// The init parameter reaches the next module's dialog procedure through the host unchanged.
int SubWlxDialogBoxParam(HANDLE hWlx, HANDLE hInst, PCWSTR lpszTemplate, HWND hwndOwner, DLGPROC dlgprc, LPARAM dwInitParam) {
  QV_TRACE(2, 6, kModule, "Entering WlxDialogBoxParam()");
  int result = Host().WlxDialogBoxParam(hWlx, hInst, lpszTemplate, hwndOwner, dlgprc, dwInitParam);
  QV_TRACE(4, 6, kModule, "Leaving WlxDialogBoxParam(), return code: %d", static_cast<int>(result));
  return result;
}

// The template pointer is forwarded without being read.
int SubWlxDialogBoxIndirect(HANDLE hWlx, HANDLE hInst, const void* hDialogTemplate, HWND hwndOwner, DLGPROC dlgprc) {
  QV_TRACE(2, 6, kModule, "Entering WlxDialogBoxIndirect()");
  int result = Host().WlxDialogBoxIndirect(hWlx, hInst, hDialogTemplate, hwndOwner, dlgprc);
  QV_TRACE(4, 6, kModule, "Leaving WlxDialogBoxIndirect(), return code: %d", static_cast<int>(result));
  return result;
}

// This slot is the same as the one above, plus the init parameter.
int SubWlxDialogBoxIndirectParam(HANDLE hWlx, HANDLE hInst, const void* hDialogTemplate, HWND hwndOwner, DLGPROC dlgprc, LPARAM dwInitParam) {
  QV_TRACE(2, 6, kModule, "Entering WlxDialogBoxIndirectParam()");
  int result = Host().WlxDialogBoxIndirectParam(hWlx, hInst, hDialogTemplate, hwndOwner, dlgprc, dwInitParam);
  QV_TRACE(4, 6, kModule, "Leaving WlxDialogBoxIndirectParam(), return code: %d", static_cast<int>(result));
  return result;
}

// This slot and the next share one signature, so only their order in kSubstitute keeps them apart.
int SubWlxSwitchDesktopToUser(HANDLE hWlx) {
  QV_TRACE(2, 6, kModule, "Entering WlxSwitchDesktopToUser()");
  int result = Host().WlxSwitchDesktopToUser(hWlx);
  QV_TRACE(4, 6, kModule, "Leaving WlxSwitchDesktopToUser(), return code: %d", static_cast<int>(result));
  return result;
}

int SubWlxSwitchDesktopToWinlogon(HANDLE hWlx) {
  QV_TRACE(2, 6, kModule, "Entering WlxSwitchDesktopToWinlogon()");
  int result = Host().WlxSwitchDesktopToWinlogon(hWlx);
  QV_TRACE(4, 6, kModule, "Leaving WlxSwitchDesktopToWinlogon(), return code: %d", static_cast<int>(result));
  return result;
}

// The notice pointer is shared with the host, not copied here.
int SubWlxChangePasswordNotify(HANDLE hWlx, PWLX_MPR_NOTIFY_INFO pMprInfo, DWORD dwChangeInfo) {
  QV_TRACE(2, 6, kModule, "Entering WlxChangePasswordNotify()");
  int result = Host().WlxChangePasswordNotify(hWlx, pMprInfo, dwChangeInfo);
  QV_TRACE(4, 6, kModule, "Leaving WlxChangePasswordNotify(), return code: %d", static_cast<int>(result));
  return result;
}

// The host fills `ppDesktop`; it is handed back unchanged.
BOOL SubWlxGetSourceDesktop(HANDLE hWlx, PWLX_DESKTOP* ppDesktop) {
  QV_TRACE(2, 6, kModule, "Entering WlxGetSourceDesktop()");
  BOOL result = Host().WlxGetSourceDesktop(hWlx, ppDesktop);
  QV_TRACE(4, 6, kModule, "Leaving WlxGetSourceDesktop(), return code: %d", static_cast<int>(result));
  return result;
}

BOOL SubWlxSetReturnDesktop(HANDLE hWlx, PWLX_DESKTOP pDesktop) {
  QV_TRACE(2, 6, kModule, "Entering WlxSetReturnDesktop()");
  BOOL result = Host().WlxSetReturnDesktop(hWlx, pDesktop);
  QV_TRACE(4, 6, kModule, "Leaving WlxSetReturnDesktop(), return code: %d", static_cast<int>(result));
  return result;
}

// Creating the user desktop is left wholly to the host, with the caller's token, flags and name.
BOOL SubWlxCreateUserDesktop(HANDLE hWlx, HANDLE hToken, DWORD Flags, PWSTR pszDesktopName, PWLX_DESKTOP* ppDesktop) {
  QV_TRACE(2, 6, kModule, "Entering WlxCreateUserDesktop()");
  BOOL result = Host().WlxCreateUserDesktop(hWlx, hToken, Flags, pszDesktopName, ppDesktop);
  QV_TRACE(4, 6, kModule, "Leaving WlxCreateUserDesktop(), return code: %d", static_cast<int>(result));
  return result;
}

// Provider name and the reserved pointer are forwarded without checks.
int SubWlxChangePasswordNotifyEx(HANDLE hWlx, PWLX_MPR_NOTIFY_INFO pMprInfo, DWORD dwChangeInfo, PWSTR ProviderName, PVOID Reserved) {
  QV_TRACE(2, 6, kModule, "Entering WlxChangePasswordNotifyEx()");
  int result = Host().WlxChangePasswordNotifyEx(hWlx, pMprInfo, dwChangeInfo, ProviderName, Reserved);
  QV_TRACE(4, 6, kModule, "Leaving WlxChangePasswordNotifyEx(), return code: %d", static_cast<int>(result));
  return result;
}

BOOL SubWlxCloseUserDesktop(HANDLE hWlx, PWLX_DESKTOP pDesktop, HANDLE hToken) {
  QV_TRACE(2, 6, kModule, "Entering WlxCloseUserDesktop()");
  BOOL result = Host().WlxCloseUserDesktop(hWlx, pDesktop, hToken);
  QV_TRACE(4, 6, kModule, "Leaving WlxCloseUserDesktop(), return code: %d", static_cast<int>(result));
  return result;
}

// The old value, when asked for, is written by the host into the caller's pointer.
BOOL SubWlxSetOption(HANDLE hWlx, DWORD Option, ULONG_PTR Value, ULONG_PTR* OldValue) {
  QV_TRACE(2, 6, kModule, "Entering WlxSetOption()");
  BOOL result = Host().WlxSetOption(hWlx, Option, Value, OldValue);
  QV_TRACE(4, 6, kModule, "Leaving WlxSetOption(), return code: %d", static_cast<int>(result));
  return result;
}

// Options are read by the host; nothing here caches them.
BOOL SubWlxGetOption(HANDLE hWlx, DWORD Option, ULONG_PTR* Value) {
  QV_TRACE(2, 6, kModule, "Entering WlxGetOption()");
  BOOL result = Host().WlxGetOption(hWlx, Option, Value);
  QV_TRACE(4, 6, kModule, "Leaving WlxGetOption(), return code: %d", static_cast<int>(result));
  return result;
}

// A void slot, traced like the others with "<void>" as its result.
void SubWlxWin31Migrate(HANDLE hWlx) {
  QV_TRACE(2, 6, kModule, "Entering WlxWin31Migrate()");
  Host().WlxWin31Migrate(hWlx);
  QV_TRACE(4, 6, kModule, "Leaving WlxWin31Migrate(), return code: <void>");
}

// This slot and the next have one signature, so a swap in the table would compile.
BOOL SubWlxQueryClientCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V1_0 pCred) {
  QV_TRACE(2, 6, kModule, "Entering WlxQueryClientCredentials()");
  BOOL result = Host().WlxQueryClientCredentials(pCred);
  QV_TRACE(4, 6, kModule, "Leaving WlxQueryClientCredentials(), return code: %d", static_cast<int>(result));
  return result;
}

BOOL SubWlxQueryInetConnectorCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V1_0 pCred) {
  QV_TRACE(2, 6, kModule, "Entering WlxQueryInetConnectorCredentials()");
  BOOL result = Host().WlxQueryInetConnectorCredentials(pCred);
  QV_TRACE(4, 6, kModule, "Leaving WlxQueryInetConnectorCredentials(), return code: %d", static_cast<int>(result));
  return result;
}

// Takes no handle, so the call depends only on the saved host table.
BOOL SubWlxDisconnect(void) {
  QV_TRACE(2, 6, kModule, "Entering WlxDisconnect()");
  BOOL result = Host().WlxDisconnect();
  QV_TRACE(4, 6, kModule, "Leaving WlxDisconnect(), return code: %d", static_cast<int>(result));
  return result;
}

// Aggregate initialization is positional, so the order here must follow the member order of
// WLX_DISPATCH_VERSION_1_3. Slots with different signatures fail to compile if misplaced, but
// slots with equal signatures would silently route to the wrong host call.
const WLX_DISPATCH_VERSION_1_3 kSubstitute = {
    SubWlxUseCtrlAltDel,
    SubWlxSetContextPointer,
    SubWlxSasNotify,
    SubWlxSetTimeout,
    SubWlxAssignShellProtection,
    SubWlxMessageBox,
    SubWlxDialogBox,
    SubWlxDialogBoxParam,
    SubWlxDialogBoxIndirect,
    SubWlxDialogBoxIndirectParam,
    SubWlxSwitchDesktopToUser,
    SubWlxSwitchDesktopToWinlogon,
    SubWlxChangePasswordNotify,
    SubWlxGetSourceDesktop,
    SubWlxSetReturnDesktop,
    SubWlxCreateUserDesktop,
    SubWlxChangePasswordNotifyEx,
    SubWlxCloseUserDesktop,
    SubWlxSetOption,
    SubWlxGetOption,
    SubWlxWin31Migrate,
    SubWlxQueryClientCredentials,
    SubWlxQueryInetConnectorCredentials,
    SubWlxDisconnect,
};

// Checks that the struct holds exactly WLX_DISPATCH_OPERATIONS pointer-sized slots. It does not
// check that each slot was given an initializer.
static_assert(sizeof kSubstitute == WLX_DISPATCH_OPERATIONS * sizeof(void*));

}  // namespace

// The table has static storage, so the pointer stays valid for as long as the module is loaded and
// can be kept by the next module.
const WLX_DISPATCH_VERSION_1_3* SubstituteDispatch() { return &kSubstitute; }

}  // namespace qv::logon
