/*
 * Shows the logon module's message boxes and modal dialogs through the host's dispatch table saved
 * in GateState. It also supplies the dialog templates the host finds by ID through
 * QVFindDialogTemplate. ModuleDialog opens a template with a dialog procedure.
 * ChallengeUserDlgProc runs the whole challenge while its dialog initializes and ends it with the
 * result. ReservePasswordDlgProc copies the typed password into the caller's buffer through
 * g_reserveBuffer, which holds that buffer only from WM_INITDIALOG until OK or Cancel.
 */
#include "logon/challenge/dialogs.h"

#include <cstring>
#include <string>

#include "logon/challenge/challenge.h"
#include "logon/challenge/gate_state.h"
#include "logon/challenge/wide.h"
#include "platform/eventtext/eventtext.h"
#include "platform/ui/dialog_window.h"
#include "platform/ui/ui.h"

namespace qv::logon {
namespace {

constexpr char kModule[] = "GNDLG";

// Control IDs must match the ones the dialog procedures use; -1 marks items that no code
// addresses.
const QV_DLGITEM kProgressItems[] = {
    {-1, QV_DLGITEM_ICON, ""},
    {kProgressTextControl, QV_DLGITEM_TEXT, "Initializing..."},
};

const QV_DLGITEM kReserveItems[] = {
    {-1, QV_DLGITEM_ICON, ""},
    {-1, QV_DLGITEM_TEXT,
     "The system requires that you enter the Vexa KEL/Dazar reserve password."},
    {-1, QV_DLGITEM_LABEL, "Reserve &Password:"},
    {kReservePasswordControl, QV_DLGITEM_PASSWORD, ""},
    {IDOK, QV_DLGITEM_BUTTON, "OK"},
    {IDCANCEL, QV_DLGITEM_BUTTON, "Cancel"},
};

// Item counts are derived from the arrays, so adding an item to one keeps its template's count
// right.
const QV_DLGTEMPLATE kTemplates[] = {
    {kProgressTemplate, "Quillon Authentication Service Initialization",
     static_cast<int>(sizeof kProgressItems / sizeof kProgressItems[0]), kProgressItems},
    {kReserveTemplate, "Reserve Password",
     static_cast<int>(sizeof kReserveItems / sizeof kReserveItems[0]), kReserveItems},
};

// The buffer of the reserve-password dialog that is open (dialogs are modal
// on the host's one thread).
char* g_reserveBuffer = nullptr;

}  // namespace

int DoMessageBox(const WCHAR* text, UINT style) {
  const GateState& s = State();
  std::wstring caption = Widen(kMessageCaption);
  // Without a host message box (no dispatch table yet, or no such entry in it), the text is
  // narrowed and shown by the platform UI under the same caption.
  if (s.dispatch == nullptr || s.dispatch->WlxMessageBox == nullptr) {
    return ui::ShowMessageBox(kMessageCaption, Narrow(text), style, 0);
  }
  return s.dispatch->WlxMessageBox(s.hWlx, nullptr, text, caption.c_str(), style);
}

int DoMessageBoxA(const char* text, UINT style) {
  std::wstring wide = Widen(text, 1024);
  return DoMessageBox(wide.c_str(), style);
}

void ShowAccessDenied() { DoMessageBoxA("User access denied.", MB_ICONHAND); }

int ModuleDialog(int templateId, DLGPROC proc, LPARAM param) {
  const GateState& s = State();
  // Returns -1 when the host offers no dialog entry; AskReservePassword compares the result with
  // IDOK, so -1 counts as not confirmed.
  if (s.dispatch == nullptr || s.dispatch->WlxDialogBoxParam == nullptr) return -1;
  return s.dispatch->WlxDialogBoxParam(s.hWlx, s.instance, MAKEINTRESOURCEW(templateId), nullptr,
                                       proc, param);
}

void CenterWindow(HWND window) {
  QV_TRACE(1, 6, kModule, "CenterWindow(%p)", window);
}

INT_PTR ChallengeUserDlgProc(HWND window, UINT message, WPARAM, LPARAM lParam) {
  if (message != WM_INITDIALOG) return FALSE;
  CenterWindow(window);
  // lParam is the two-string array passed to ModuleDialog. The challenge runs to the end inside
  // WM_INITDIALOG, and its result becomes the dialog's return value.
  const char* const* names = reinterpret_cast<const char* const*>(lParam);
  int result = ChallengeUser(names[0], names[1]);
  ui::EndWindowDialog(window, result);
  return TRUE;
}

INT_PTR ReservePasswordDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      ui::LimitWindowItemText(window, kReservePasswordControl, kReserveEntryLength);
      // The buffer is kept in a global because the later WM_COMMAND messages do not carry it.
      g_reserveBuffer = reinterpret_cast<char*>(lParam);
      CenterWindow(window);
      return TRUE;
    case WM_COMMAND:
      if (wParam == IDOK) {
        if (g_reserveBuffer != nullptr) {
          // The length read matches the limit set on the control and the kReserveEntryLength + 1
          // bytes the caller supplies.
          ui::GetWindowItemText(window, kReservePasswordControl, g_reserveBuffer,
                                kReserveEntryLength + 1);
        }
        // The pointer is cleared on both exits, so a later dialog cannot write into a buffer that
        // has gone out of scope.
        g_reserveBuffer = nullptr;
        // 1 is IDOK, which AskReservePassword checks for; Cancel ends with 2, IDCANCEL.
        ui::EndWindowDialog(window, 1);
        return TRUE;
      }
      if (wParam == IDCANCEL) {
        g_reserveBuffer = nullptr;
        ui::EndWindowDialog(window, 2);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR SCMProgressDlgProc(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_INITDIALOG) {
    CenterWindow(window);
    return TRUE;
  }
  return FALSE;
}

}  // namespace qv::logon

// Searches the two templates in order; returns null for an unknown ID.
extern "C" const QV_DLGTEMPLATE* QVFindDialogTemplate(int id) {
  for (const QV_DLGTEMPLATE& t : qv::logon::kTemplates) {
    if (t.id == id) return &t;
  }
  return nullptr;
}
