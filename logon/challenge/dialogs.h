// The module's message boxes and dialogs, shown through the host's dispatch
// table, and its dialog templates.
#pragma once

#include <cstdint>

#include "logon/wlx.h"

namespace qv::logon {

inline constexpr int kProgressTemplate = 102;
inline constexpr int kReserveTemplate = 105;
inline constexpr int kProgressTextControl = 1001;
inline constexpr int kReservePasswordControl = 1010;
inline constexpr size_t kReserveEntryLength = 12;

int DoMessageBox(const WCHAR* text, UINT style);
int DoMessageBoxA(const char* text, UINT style);
void ShowAccessDenied();

// A modal dialog of this module through WlxDialogBoxParam.
int ModuleDialog(int templateId, DLGPROC proc, LPARAM param);

// Dialog procedures. ChallengeUserDlgProc's parameter points to two
// pointers: the user name and the domain name.
INT_PTR ChallengeUserDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Parameter: a buffer of kReserveEntryLength + 1 bytes.
INT_PTR ReservePasswordDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR SCMProgressDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Where a window of the module stands: its back ends place dialogs
// themselves, so this only records the request.
void CenterWindow(HWND window);

}  // namespace qv::logon

extern "C" {
// The module's dialog templates (its resources), found by the host.
const QV_DLGTEMPLATE* QVFindDialogTemplate(int id);
}
