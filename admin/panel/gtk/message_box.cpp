/*
 * Builds and runs the panel's modal GTK dialogs: message boxes driven by the prompt library's
 * style bits, the restart question and the certificate property list. Each dialog goes through
 * Run, which centres it, waits for an answer and destroys it, mapping any non-positive response,
 * such as closing the window, to an answer the caller picks. ShowMessage and AskRestart then pass
 * the caption, text, style and answer to RecordBox, which hands them to the prompt library's
 * record writer.
 */
#include "admin/panel/gtk/message_box.h"

#include <string>
#include <vector>

#include "admin/panel/gtk/widgets.h"
#include "platform/ui/box_style.h"
#include "platform/ui/record.h"
#include "platform/ui/ui.h"

namespace qv::panel::gtk {
namespace {

using namespace qv::ui;

// Only the icon bits of the style pick the GTK message type; any other icon value, including none,
// gives GTK_MESSAGE_OTHER.
GtkMessageType TypeOf(uint32_t style) {
  switch (style & kMbIconMask) {
    case kMbIconStop: return GTK_MESSAGE_ERROR;
    case kMbIconQuestion: return GTK_MESSAGE_QUESTION;
    case kMbIconExclamation: return GTK_MESSAGE_WARNING;
    case kMbIconInformation: return GTK_MESSAGE_INFO;
    default: return GTK_MESSAGE_OTHER;
  }
}

// Runs a modal dialog until answered; closing it answers `closed`.
int Run(GtkWidget* dialog, int closed) {
  // Centres over the parent when the dialog was given one, otherwise on the screen.
  bool parent = gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr;
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // gtk_dialog_run reports closing the window and its other built-in responses as negative
  // numbers, so only positive button ids pass through; for example GTK_RESPONSE_DELETE_EVENT
  // becomes `closed`.
  return response > 0 ? response : closed;
}

// A text as shown in a field: binary (a serial number's bytes) as hex pairs.
std::string Printable(const std::string& text) {
  // The text is shown as it is only if it is valid UTF-8 with no control character; the two bytes
  // 0x01 0xAB therefore show as "01 AB".
  bool plain = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) plain = false;
  }
  if (plain) return text;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Pairs are separated by single spaces, with none before the first.
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

void RecordBox(const std::string& caption, const std::string& text, uint32_t style, int answer) {
  internal::AppendToRecordOfEnvironment(internal::BoxRecord(caption, text, style, 0, answer, "user"));
}

int ShowMessage(GtkWindow* parent, const std::string& text, uint32_t style) {
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, TypeOf(style), GTK_BUTTONS_NONE, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), kSheetCaption);
  // The buttons of the prompt library's boxes; closing the box answers the last.
  const std::vector<int> buttons = internal::BoxButtons(style);
  for (int id : buttons) {
    // The leading underscore makes the first letter of the button text its mnemonic.
    gtk_dialog_add_button(GTK_DIALOG(box), ("_" + std::string(internal::ButtonText(id))).c_str(), id);
  }
  const int defaultAnswer = internal::BoxDefaultButton(style);
  const int closed = buttons.back();
  gtk_dialog_set_default_response(GTK_DIALOG(box), defaultAnswer);
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), defaultAnswer);
  // Focus goes to the default button only when one of the added buttons carries the default id.
  if (button != nullptr) gtk_widget_grab_focus(button);
  int answer = Run(box, closed);
  // Recorded after the dialog has closed, so the record holds the answer actually given.
  RecordBox(kSheetCaption, text, style, answer);
  return answer;
}

bool AskRestart(GtkWindow* parent, const std::string& text) {
  // Both ids are positive, so Run returns them unchanged and maps closing the window to not
  // restarting.
  enum { kDontRestart = 1, kRestartNow = 2 };
  GtkWidget* dialog = gtk_dialog_new_with_buttons(kSheetCaption, parent, GTK_DIALOG_MODAL, nullptr, nullptr);
  gtk_dialog_add_button(GTK_DIALOG(dialog), Mnemonic("&Don't Restart Now").c_str(), kDontRestart);
  gtk_dialog_add_button(GTK_DIALOG(dialog), Mnemonic("&Restart Now").c_str(), kRestartNow);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kDontRestart);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 12);
  gtk_container_add(GTK_CONTAINER(area), label);
  gtk_widget_show_all(area);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kDontRestart));
  int answer = Run(dialog, kDontRestart);
  // Recorded as a box whose second button is the default, answered Yes for a restart and No
  // otherwise.
  RecordBox(kSheetCaption, text, kMbDefButton2, answer == kRestartNow ? kIdYes : kIdNo);
  return answer == kRestartNow;
}

void ShowCertificateProperties(GtkWindow* parent, const CertificateTexts& t) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Server Certificate Properties", parent, GTK_DIALOG_MODAL, "OK",
                                                  GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  // The table points into `t` so that one loop lays out all six caption and value rows in order.
  const std::pair<const char*, const std::string*> rows[] = {
      {"Subject:", &t.subject},       {"Issuer:", &t.issuer},   {"Start Date:", &t.notBefore},
      {"End Date:", &t.notAfter},     {"Version:", &t.version}, {"Serial Number:", &t.serial}};
  int row = 0;
  for (const auto& [caption, text] : rows) {
    // Each value goes through Printable, so a serial number made of raw bytes shows as hex pairs.
    GtkWidget* field = MakeReadOnly(Printable(*text));
    gtk_entry_set_width_chars(GTK_ENTRY(field), 48);
    gtk_grid_attach(GTK_GRID(grid), MakeLabel(caption, field), 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), field, 1, row, 1, 1);
    ++row;
  }
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
  gtk_widget_show_all(grid);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
  // The answer is ignored because the dialog only shows values.
  Run(dialog, GTK_RESPONSE_OK);
}

}  // namespace qv::panel::gtk
