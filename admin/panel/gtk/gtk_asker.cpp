/*
 * Implements the model's Asker with GTK message boxes over parent_. Tell and AskYesNo map the
 * model's Icon to style bits and show the formatted text, and AskRestart hands off to the restart
 * box. Progress keeps one modeless window open from its first text until it gets "Done!".
 */
#include "admin/panel/gtk/gtk_asker.h"

#include "admin/panel/gtk/message_box.h"
#include "admin/panel/model/texts.h"
#include "platform/ui/ui.h"

namespace qv::panel::gtk {
namespace {

// An icon outside the four cases adds no icon bits.
uint32_t IconStyle(Icon icon) {
  switch (icon) {
    case Icon::kInformation: return qv::ui::kMbIconInformation;
    case Icon::kWarning: return qv::ui::kMbIconExclamation;
    case Icon::kError: return qv::ui::kMbIconStop;
    case Icon::kQuestion: return qv::ui::kMbIconQuestion;
  }
  return 0;
}

// Lets the windows draw before a long call on this thread.
void Flush() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

// Closes a progress window that was never ended with "Done!".
GtkAsker::~GtkAsker() {
  if (progress_ != nullptr) gtk_widget_destroy(progress_);
}

void GtkAsker::Tell(int text, Icon icon, const std::vector<std::string>& args) {
  ShowMessage(parent_, Format(text, args), qv::ui::kMbOk | IconStyle(icon));
}

bool GtkAsker::AskYesNo(int text, Icon icon, bool defaultNo) {
  // defaultNo makes the second button, No, the default.
  uint32_t style = qv::ui::kMbYesNo | IconStyle(icon) | (defaultNo ? qv::ui::kMbDefButton2 : 0);
  return ShowMessage(parent_, Format(text), style) == qv::ui::kIdYes;
}

bool GtkAsker::AskRestart() { return gtk::AskRestart(parent_, Format(kRestartText)); }

void GtkAsker::Progress(const std::string& text) {
  // "Done!" is never shown; it closes the window and clears both pointers, so the next text opens
  // a fresh window.
  if (text == "Done!") {
    if (progress_ != nullptr) gtk_widget_destroy(progress_);
    progress_ = progressText_ = nullptr;
    return;
  }
  // The window is built on the first text, and later texts only change its label.
  if (progress_ == nullptr) {
    progress_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(progress_), "Service Operation In Progress");
    gtk_window_set_transient_for(GTK_WINDOW(progress_), parent_);
    gtk_window_set_position(GTK_WINDOW(progress_), GTK_WIN_POS_CENTER);
    gtk_window_set_deletable(GTK_WINDOW(progress_), FALSE);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("system-run", GTK_ICON_SIZE_DIALOG), FALSE,
                       FALSE, 0);
    progressText_ = gtk_label_new("Initializing...");
    gtk_label_set_width_chars(GTK_LABEL(progressText_), 40);
    gtk_box_pack_start(GTK_BOX(row), progressText_, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(progress_), row);
    gtk_widget_show_all(progress_);
  }
  gtk_label_set_text(GTK_LABEL(progressText_), text.c_str());
  // Lets the new text draw before the caller's long operation holds this thread.
  Flush();
}

}  // namespace qv::panel::gtk
