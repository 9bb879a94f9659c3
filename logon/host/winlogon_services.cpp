/*
 * Implements the host's dispatch table for a logon module. Message boxes and dialogs go to the ui
 * back end, using the timeout last set through the table. Dialog templates are fetched by number
 * from the module itself through its QVFindDialogTemplate export. The remaining services are stubs
 * returning 0, FALSE or -1. One static HostState sits behind the hWlx handle, and HostHandle gives
 * it out.
 */
#include "logon/host/winlogon_services.h"

#include <string>

#include "logon/challenge/wide.h"
#include "platform/dynlib/dynlib.h"
#include "platform/ui/dialog_window.h"
#include "platform/ui/ui.h"

namespace qv::logon {
namespace {

HostState g_state;

// A null hWlx maps to the same static state HostHandle returns, so both see one timeout and one
// context pointer.
HostState* Host(HANDLE hWlx) { return hWlx != nullptr ? static_cast<HostState*>(hWlx) : &g_state; }

void UseCtrlAltDel(HANDLE) {}
void SetContextPointer(HANDLE h, PVOID context) { Host(h)->moduleContext = context; }
void SasNotify(HANDLE h, DWORD sas) { Host(h)->pendingSas = sas; }
BOOL SetTimeout(HANDLE h, DWORD timeout) {
  Host(h)->timeoutSeconds = timeout;
  return TRUE;
}
int AssignShellProtection(HANDLE, HANDLE, HANDLE, HANDLE) { return 0; }

int MessageBox(HANDLE h, HWND, PCWSTR text, PCWSTR title, UINT style) {
  return ui::ShowMessageBox(Narrow(title), Narrow(text), style, Host(h)->timeoutSeconds);
}

// The module's template `name` as a ui window template; false when the
// module has none by that number.
bool FindTemplate(HANDLE instance, PCWSTR name, ui::WindowTemplate* out) {
  // Only numeric ids made by MAKEINTRESOURCE are looked up, and a string name never has a
  // template.
  if (!IS_INTRESOURCE(name)) return false;
  auto find = dynlib::EntryAs<PFQVFINDDIALOGTEMPLATE>(instance, "QVFindDialogTemplate");
  const QV_DLGTEMPLATE* t =
      find != nullptr ? find(static_cast<int>(reinterpret_cast<uintptr_t>(name))) : nullptr;
  if (t == nullptr) return false;
  out->id = t->id;
  out->title = t->title != nullptr ? t->title : "";
  out->controls.clear();
  // Each item's kind is cast straight across, so QV_DLGITEM kinds must keep the same values as
  // ui::ControlKind.
  for (int i = 0; i < t->count; ++i) {
    const QV_DLGITEM& item = t->items[i];
    out->controls.push_back(
        {item.id, static_cast<ui::ControlKind>(item.kind), item.text != nullptr ? item.text : ""});
  }
  return true;
}

int DialogBoxParam(HANDLE h, HANDLE instance, PCWSTR name, HWND, DLGPROC proc, LPARAM param) {
  ui::WindowTemplate tmpl;
  // Returns -1 without a dialog procedure or template, the same value the in-memory variants
  // return.
  if (proc == nullptr || !FindTemplate(instance, name, &tmpl)) return -1;
  // The module's dialog procedure is used directly as the ui window procedure, and param is passed
  // through to it.
  return static_cast<int>(ui::RunWindowDialog(tmpl, reinterpret_cast<ui::WindowProc>(proc), param,
                                              Host(h)->timeoutSeconds));
}

int DialogBox(HANDLE h, HANDLE instance, PCWSTR name, HWND owner, DLGPROC proc) {
  return DialogBoxParam(h, instance, name, owner, proc, 0);
}

// In-memory templates are not offered.
int DialogBoxIndirect(HANDLE, HANDLE, const void*, HWND, DLGPROC) { return -1; }
int DialogBoxIndirectParam(HANDLE, HANDLE, const void*, HWND, DLGPROC, LPARAM) { return -1; }
int SwitchDesktopToUser(HANDLE) { return 0; }
int SwitchDesktopToWinlogon(HANDLE) { return 0; }
int ChangePasswordNotify(HANDLE, PWLX_MPR_NOTIFY_INFO, DWORD) { return 0; }
BOOL GetSourceDesktop(HANDLE, PWLX_DESKTOP*) { return FALSE; }
BOOL SetReturnDesktop(HANDLE, PWLX_DESKTOP) { return FALSE; }
BOOL CreateUserDesktop(HANDLE, HANDLE, DWORD, PWSTR, PWLX_DESKTOP*) { return FALSE; }
int ChangePasswordNotifyEx(HANDLE, PWLX_MPR_NOTIFY_INFO, DWORD, PWSTR, PVOID) { return 0; }
BOOL CloseUserDesktop(HANDLE, PWLX_DESKTOP, HANDLE) { return FALSE; }
BOOL SetOption(HANDLE, DWORD, ULONG_PTR, ULONG_PTR*) { return FALSE; }
BOOL GetOption(HANDLE, DWORD, ULONG_PTR*) { return FALSE; }
void Win31Migrate(HANDLE) {}
BOOL QueryClientCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V1_0) { return FALSE; }
BOOL QueryInetConnectorCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V1_0) { return FALSE; }
BOOL Disconnect() { return FALSE; }

// The initialiser is positional, so the order must match the fields of WLX_DISPATCH_VERSION_1_3.
const WLX_DISPATCH_VERSION_1_3 kDispatch = {
    UseCtrlAltDel,        SetContextPointer,     SasNotify,
    SetTimeout,           AssignShellProtection, MessageBox,
    DialogBox,            DialogBoxParam,        DialogBoxIndirect,
    DialogBoxIndirectParam, SwitchDesktopToUser, SwitchDesktopToWinlogon,
    ChangePasswordNotify, GetSourceDesktop,      SetReturnDesktop,
    CreateUserDesktop,    ChangePasswordNotifyEx, CloseUserDesktop,
    SetOption,            GetOption,             Win31Migrate,
    QueryClientCredentials, QueryInetConnectorCredentials, Disconnect,
};

}  // namespace

const WLX_DISPATCH_VERSION_1_3* HostDispatch() { return &kDispatch; }
HostState* HostHandle() { return &g_state; }

}  // namespace qv::logon
