// The widgets of one dialog description: built from it, refreshed after the
// dialog's logic changed it, and read back into it. Runs on the GTK thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "platform/ui/ui.h"

namespace qv::ui::gtk {

struct ChoiceWidgets {
  GtkWidget* label = nullptr;
  GtkWidget* combo = nullptr;          // a list (with an entry when editable)
  GtkWidget* list = nullptr;           // or a list box (GtkListBox)
  std::vector<GtkWidget*> radios;      // or radio buttons, one per item
};

struct FieldWidgets {
  GtkWidget* label = nullptr;
  GtkWidget* entry = nullptr;
};

struct DialogView {
  GtkWidget* window = nullptr;
  std::vector<GtkWidget*> texts;  // by index in Dialog::texts: a label or a frame
  std::vector<ChoiceWidgets> choices;
  std::vector<FieldWidgets> fields;
  std::vector<GtkWidget*> buttons;  // by index in Dialog::buttons
  // Called when the user changes choice `index`; set before Build.
  std::function<void(size_t index)> onChoice;
  // Called with a button's id; set before Build.
  std::function<void(int id)> onButton;
};

// Builds the window (not yet shown) for `dialog`.
void Build(const Dialog& dialog, DialogView& view);

// Shows texts, labels, visibility and sensitivity as the dialog now says.
void Refresh(const Dialog& dialog, DialogView& view);

// Gives the keyboard focus to the field the dialog names (a shown window).
void FocusField(const Dialog& dialog, DialogView& view);

// Puts the dialog's values, choices and focus into the widgets (a new round
// of the same dialog).
void PushValues(const Dialog& dialog, DialogView& view);

// Copies the entries and the chosen items into the dialog.
void ReadBack(const DialogView& view, Dialog& dialog);

// Empties the password-style entries (their text is no longer needed).
void ClearSecrets(const Dialog& dialog, DialogView& view);

// A label text with '&' shortcuts turned into GTK's '_' ones.
std::string Mnemonic(const std::string& text);
// The text without its '&' shortcut marks.
std::string Plain(const std::string& text);

}  // namespace qv::ui::gtk
