// The panel's message boxes and its two small dialogs (restart, certificate
// properties). With TAVRIK_UI_RECORD set, each box is also recorded there as
// one JSON line (caption, text, style, answer), the way the prompt library
// records its windows, so that tests can read what was shown.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

namespace qv::panel::gtk {

// The caption of the sheet and of every message box.
inline constexpr const char* kSheetCaption = "Vexa KEL/Dazar for Linux";

// `style`: the message-box bits of platform/ui/ui.h (buttons, icon, default
// button). Returns qv::ui::kIdOk, kIdYes, kIdNo or kIdCancel.
int ShowMessage(GtkWindow* parent, const std::string& text, uint32_t style);

// Dialog 116: true for "&Restart Now" ("&Don't Restart Now" is the default).
bool AskRestart(GtkWindow* parent, const std::string& text);

// The six texts of dialog 135.
struct CertificateTexts {
  std::string subject, issuer, notBefore, notAfter, version, serial;
};
void ShowCertificateProperties(GtkWindow* parent, const CertificateTexts& texts);

// Appends one record line for a window shown (no-op without TAVRIK_UI_RECORD).
void RecordBox(const std::string& caption, const std::string& text, uint32_t style, int answer);

}  // namespace qv::panel::gtk
