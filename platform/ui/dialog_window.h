// Modal dialogs driven by a dialog procedure, as a logon module writes them:
// the procedure receives the initialisation message with its parameter and a
// command message for the button pressed, reads and sets its controls through
// the window, and ends the dialog with a result. Between those messages the
// dialog is shown through the ui back end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::ui {

enum class ControlKind { kIcon, kText, kLabel, kEdit, kPassword, kButton };

struct ControlTemplate {
  int id = -1;
  ControlKind kind = ControlKind::kText;
  std::string text;
};

struct WindowTemplate {
  int id = 0;
  std::string title;
  std::vector<ControlTemplate> controls;
};

class DialogWindow;
using WindowProc = intptr_t (*)(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);

inline constexpr unsigned kMsgInitDialog = 0x0110;
inline constexpr unsigned kMsgCommand = 0x0111;

// Runs the dialog until its procedure ends it: the end result, or -1 when the
// template has no buttons and the procedure did not end it at once. A dialog
// that times out or is closed ends as if Cancel (kIdCancel) had been pressed.
intptr_t RunWindowDialog(const WindowTemplate& tmpl, WindowProc proc, intptr_t param,
                         uint32_t timeoutSeconds);

// Calls the procedure of a modeless window: the window lives until
// DestroyModelessWindow. Text changes are reported to the back end as status
// lines (ShowStatus).
void* CreateModelessWindow(const WindowTemplate& tmpl, WindowProc proc, intptr_t param);
void DestroyModelessWindow(void* window);

// Operations a procedure calls on its window (a null window is ignored).
void EndWindowDialog(void* window, intptr_t result);
// Copies at most size-1 bytes of control `id`'s text into `buffer`; returns
// the number copied.
size_t GetWindowItemText(void* window, int id, char* buffer, size_t size);
void SetWindowItemText(void* window, int id, const char* text);
void LimitWindowItemText(void* window, int id, size_t maxLength);

}  // namespace qv::ui
