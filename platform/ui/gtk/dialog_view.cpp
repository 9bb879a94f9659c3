/*
 * Builds and drives the GTK window of a ui Dialog. Build creates a top-level window holding an
 * icon, a grid of controls arranged by LayoutOf followed by any controls the layout left out, and
 * a row of buttons. Each widget is recorded in DialogView under the index of its dialog control.
 * With those indices, PushValues puts values and selections into the widgets and focuses the
 * chosen field, Refresh applies texts, visibility and enabled states, ReadBack copies the user's
 * edits into the Dialog, and ClearSecrets empties password entries. Button and choice callbacks
 * hold a pointer to the view and report through its onButton and onChoice.
 */
#include "platform/ui/gtk/dialog_view.h"

#include <cstring>
#include <string>

#include "platform/ui/gtk/layouts.h"
#include "platform/ui/label_text.h"
#include "platform/ui/ui.h"

namespace qv::ui::gtk {
namespace {

// Building state: the grid being filled and what is already placed.
struct Builder {
  const Dialog& dialog;
  DialogView& view;
  // One flag per dialog control. The flags keep a control from being placed twice and let Build
  // append whatever the layout did not place.
  std::vector<bool> textPlaced, choicePlaced, fieldPlaced;

  Builder(const Dialog& d, DialogView& v)
      : dialog(d),
        view(v),
        textPlaced(d.texts.size()),
        choicePlaced(d.choices.size()),
        fieldPlaced(d.fields.size()) {}
};

// Returns the index of the first control with the id, or -1. With duplicate ids only the first is
// ever found.
template <typename T>
int IndexOf(const std::vector<T>& controls, int id) {
  for (size_t i = 0; i < controls.size(); ++i) {
    if (controls[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

GtkWidget* NewGrid() {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  return grid;
}

// Without a right widget, left spans both columns. Otherwise left (if any) takes column 0 and
// right takes column 1 and stretches horizontally. The row always advances by one, which keeps the
// callers' row counters in step.
void Attach(GtkWidget* grid, int& row, GtkWidget* left, GtkWidget* right) {
  if (right == nullptr) {
    gtk_grid_attach(GTK_GRID(grid), left, 0, row, 2, 1);
  } else {
    if (left != nullptr) gtk_grid_attach(GTK_GRID(grid), left, 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), right, 1, row, 1, 1);
    gtk_widget_set_hexpand(right, TRUE);
  }
  ++row;
}

// Labels are left-aligned and wrap at about 48 characters, so long texts grow downward instead of
// widening the dialog.
GtkWidget* NewLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  return label;
}

// A choice's change reaches the view's onChoice with the choice's index.
struct ChoiceSignal {
  DialogView* view;
  size_t index;
};

void ConnectChoice(GtkWidget* widget, const char* signal, DialogView& view, size_t index) {
  // Each connection owns a heap ChoiceSignal, and GLib frees it through the destroy notify when
  // the handler is disconnected or the widget is destroyed.
  g_signal_connect_data(
      widget, signal, G_CALLBACK(+[](GtkWidget* self, gpointer data) {
        // A radio button that was switched off says nothing new.
        if (GTK_IS_TOGGLE_BUTTON(self) && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self))) {
          return;
        }
        // Typing into a drop-down list's entry is no choice of an item.
        if (GTK_IS_COMBO_BOX(self) && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(self)) &&
            gtk_combo_box_get_active(GTK_COMBO_BOX(self)) < 0) {
          return;
        }
        auto* s = static_cast<ChoiceSignal*>(data);
        if (s->view->onChoice) s->view->onChoice(s->index);
      }),
      new ChoiceSignal{&view, index},
      +[](gpointer data, GClosure*) { delete static_cast<ChoiceSignal*>(data); },
      static_cast<GConnectFlags>(0));
}

// What an entry accepts.
struct EntryRules {
  bool numericOnly;
  std::size_t maxLength;
};

// Digits, '.' and the length limit: other input beeps and is dropped.
void OnInsertText(GtkEditable* editable, const gchar* text, gint length, gint*, gpointer data) {
  const EntryRules* field = static_cast<const EntryRules*>(data);
  // A negative length means the inserted text is NUL-terminated.
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  bool refuse = false;
  // In a numeric field every inserted byte must be a digit or '.', so pasting "1a" is refused as a
  // whole.
  if (field->numericOnly) {
    for (size_t i = 0; i < n; ++i) {
      char c = text[i];
      if (!((c >= '0' && c <= '9') || c == '.')) refuse = true;
    }
  }
  // The limit counts characters, not bytes. With maxLength 8 and 7 characters present, inserting 2
  // makes 9 > 8 and is refused.
  if (field->maxLength != 0 &&
      static_cast<size_t>(gtk_entry_get_text_length(GTK_ENTRY(editable))) + g_utf8_strlen(text, n) >
          field->maxLength) {
    refuse = true;
  }
  if (refuse) {
    gtk_widget_error_bell(GTK_WIDGET(editable));
    // Stopping the emission keeps GTK's default handler from inserting the text.
    g_signal_stop_emission_by_name(editable, "insert-text");
  }
}

void PlaceText(Builder& b, GtkWidget* grid, int& row, int index) {
  b.textPlaced[index] = true;
  GtkWidget* label = NewLabel(b.dialog.texts[index].text);
  b.view.texts[index] = label;
  Attach(grid, row, label, nullptr);
}

// A list box of the items in a framed, scrolled box; the label above it.
void PlaceListBox(Builder& b, GtkWidget* grid, int& row, int index) {
  // PlaceChoice has already set the placed flag. The list box and its label are recorded in the
  // view's choice widgets.
  const Choice& choice = b.dialog.choices[index];
  ChoiceWidgets& w = b.view.choices[index];
  w.list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(w.list), GTK_SELECTION_SINGLE);
  for (const ChoiceItem& item : choice.items) {
    GtkWidget* label = gtk_label_new(Plain(item.text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_container_add(GTK_CONTAINER(w.list), label);
  }
  // selected is an index into the items. A value of -1 leaves no row selected.
  if (choice.selected >= 0) {
    gtk_list_box_select_row(GTK_LIST_BOX(w.list),
                            gtk_list_box_get_row_at_index(GTK_LIST_BOX(w.list), choice.selected));
  }
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  // The list never scrolls sideways. A vertical bar appears only when the rows need more than the
  // minimum height of 72 pixels.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 72);
  gtk_container_add(GTK_CONTAINER(scrolled), w.list);
  if (!choice.label.empty()) {
    w.label = gtk_label_new_with_mnemonic(Mnemonic(choice.label).c_str());
    gtk_label_set_xalign(GTK_LABEL(w.label), 0.0f);
    gtk_label_set_mnemonic_widget(GTK_LABEL(w.label), w.list);
    Attach(grid, row, w.label, nullptr);
  }
  Attach(grid, row, scrolled, nullptr);
}

void PlaceChoice(Builder& b, GtkWidget* grid, int& row, int index) {
  b.choicePlaced[index] = true;
  const Choice& choice = b.dialog.choices[index];
  ChoiceWidgets& w = b.view.choices[index];
  if (choice.radio) {
    GSList* group = nullptr;
    for (const ChoiceItem& item : choice.items) {
      GtkWidget* radio = gtk_radio_button_new_with_mnemonic(group, Mnemonic(item.text).c_str());
      // The group list is read back after each new button so that the next button joins all the
      // earlier ones.
      group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(radio));
      w.radios.push_back(radio);
      Attach(grid, row, radio, nullptr);
    }
    // GTK always checks one button of a group; a hidden extra one stands for
    // "nothing chosen".
    if (choice.selected < 0 && !w.radios.empty()) {
      // With no_show_all set, a later show-all leaves this button hidden. It is not in w.radios,
      // so ReadBack reports -1 while it is the active one.
      GtkWidget* none = gtk_radio_button_new(group);
      gtk_widget_set_no_show_all(none, TRUE);
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(none), TRUE);
      Attach(grid, row, none, nullptr);
    } else if (choice.selected >= 0) {
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.radios[choice.selected]), TRUE);
    }
    // Handlers are connected after the initial selection is set, so building the dialog does not
    // call onChoice.
    for (GtkWidget* radio : w.radios) ConnectChoice(radio, "toggled", b.view, index);
    return;
  }
  if (choice.listBox) {
    PlaceListBox(b, grid, row, index);
    return;
  }
  GtkWidget* combo = choice.editable ? gtk_combo_box_text_new_with_entry() : gtk_combo_box_text_new();
  for (const ChoiceItem& item : choice.items) {
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), Plain(item.text).c_str());
  }
  // A value of -1 leaves no item active. For an editable combo the entry then shows choice.text
  // instead.
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), choice.selected);
  if (choice.editable && choice.selected < 0) {
    gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(combo))), choice.text.c_str());
  }
  w.combo = combo;
  if (!choice.label.empty()) {
    w.label = gtk_label_new_with_mnemonic(Mnemonic(choice.label).c_str());
    gtk_label_set_xalign(GTK_LABEL(w.label), 0.0f);
    gtk_label_set_mnemonic_widget(GTK_LABEL(w.label), combo);
  }
  // A long label takes a row of its own.
  if (w.label != nullptr && Plain(choice.label).size() > 20) {
    Attach(grid, row, w.label, nullptr);
    Attach(grid, row, combo, nullptr);
  } else {
    Attach(grid, row, w.label, combo);
  }
  // Connected after the initial selection, as with the radio buttons, so building does not report
  // a change.
  ConnectChoice(combo, "changed", b.view, index);
}

void PlaceField(Builder& b, GtkWidget* grid, int& row, int index) {
  b.fieldPlaced[index] = true;
  const Field& field = b.dialog.fields[index];
  FieldWidgets& w = b.view.fields[index];
  w.entry = gtk_entry_new();
  // A secret value is never put in at build time. PushValues fills entries afterwards, secret ones
  // included.
  gtk_entry_set_text(GTK_ENTRY(w.entry), field.secret ? "" : field.value.c_str());
  gtk_entry_set_activates_default(GTK_ENTRY(w.entry), TRUE);
  // A read-only value needs no room for typing.
  gtk_entry_set_width_chars(GTK_ENTRY(w.entry), field.readOnly ? 14 : 20);
  // Set before the window shows, so that GTK's first focus passes it by.
  gtk_editable_set_editable(GTK_EDITABLE(w.entry), !field.readOnly);
  gtk_widget_set_can_focus(w.entry, !field.readOnly);
  if (field.secret) {
    gtk_entry_set_visibility(GTK_ENTRY(w.entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(w.entry), GTK_INPUT_PURPOSE_PASSWORD);
  } else if (field.numericOnly) {
    gtk_entry_set_input_purpose(GTK_ENTRY(w.entry), GTK_INPUT_PURPOSE_DIGITS);
  }
  // The rules are copied into an EntryRules owned by the connection, so the handler does not
  // depend on the Dialog staying alive. The copy is freed when the connection is torn down.
  g_signal_connect_data(w.entry, "insert-text", G_CALLBACK(OnInsertText),
                        new EntryRules{field.numericOnly, field.maxLength},
                        +[](gpointer data, GClosure*) { delete static_cast<EntryRules*>(data); },
                        static_cast<GConnectFlags>(0));
  w.label = gtk_label_new_with_mnemonic(Mnemonic(field.label).c_str());
  gtk_label_set_xalign(GTK_LABEL(w.label), 0.0f);
  gtk_label_set_mnemonic_widget(GTK_LABEL(w.label), w.entry);
  // A field always gets the two-column form, with its label (possibly empty) in column 0.
  Attach(grid, row, w.label, w.entry);
}

void PlaceAll(Builder& b, GtkWidget* grid, int& row, const std::vector<Place>& places);

// A text is matched by id among the texts not yet placed, so several texts sharing an id such as 0
// are placed one per Place. A choice or field matches only the first control with the id and is
// skipped if that one is already placed.
void PlaceOne(Builder& b, GtkWidget* grid, int& row, const Place& place) {
  switch (place.kind) {
    case Place::kText: {
      int index = -1;
      for (size_t i = 0; i < b.dialog.texts.size() && index < 0; ++i) {
        if (!b.textPlaced[i] && b.dialog.texts[i].id == place.id) index = static_cast<int>(i);
      }
      if (index >= 0) PlaceText(b, grid, row, index);
      break;
    }
    case Place::kChoice: {
      int index = IndexOf(b.dialog.choices, place.id);
      if (index >= 0 && !b.choicePlaced[index]) PlaceChoice(b, grid, row, index);
      break;
    }
    case Place::kField: {
      int index = IndexOf(b.dialog.fields, place.id);
      if (index >= 0 && !b.fieldPlaced[index]) PlaceField(b, grid, row, index);
      break;
    }
    case Place::kGroup: {
      int index = IndexOf(b.dialog.texts, place.id);
      // The frame's caption is the first text with the group's id. That text is marked as placed
      // and the frame is recorded as its widget, so Refresh updates the caption later.
      GtkWidget* frame = gtk_frame_new(index >= 0 ? DesktopLabel(b.dialog.texts[index].text).c_str() : nullptr);
      if (index >= 0) {
        b.textPlaced[index] = true;
        b.view.texts[index] = frame;
      }
      GtkWidget* inner = NewGrid();
      gtk_container_set_border_width(GTK_CONTAINER(inner), 8);
      gtk_container_add(GTK_CONTAINER(frame), inner);
      // Children of the group are placed in the inner grid, which keeps its own row count. Only
      // the frame takes a row of the outer grid.
      int innerRow = 0;
      PlaceAll(b, inner, innerRow, place.inside);
      Attach(grid, row, frame, nullptr);
      break;
    }
  }
}

void PlaceAll(Builder& b, GtkWidget* grid, int& row, const std::vector<Place>& places) {
  for (const Place& place : places) PlaceOne(b, grid, row, place);
}

// Whether a container holds a visible control (a label with text counts).
bool ShowsAnything(GtkWidget* widget) {
  // A hidden widget shows nothing. A label counts only when it has text, and a frame counts by its
  // child. A button, combo box, list box or non-container counts whenever it is visible. Any other
  // container counts if at least one of its children does.
  if (!gtk_widget_get_visible(widget)) return false;
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget))[0] != '\0';
  if (GTK_IS_FRAME(widget) || !GTK_IS_CONTAINER(widget) || GTK_IS_BUTTON(widget) || GTK_IS_COMBO_BOX(widget) ||
      GTK_IS_LIST_BOX(widget)) {
    if (GTK_IS_FRAME(widget)) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
      return child != nullptr && ShowsAnything(child);
    }
    return true;
  }
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool any = false;
  for (GList* c = children; c != nullptr && !any; c = c->next) any = ShowsAnything(GTK_WIDGET(c->data));
  g_list_free(children);
  return any;
}

}  // namespace

void FocusField(const Dialog& dialog, DialogView& view) {
  // dialog.focus holds a field id. An unknown id, or a field without an entry, leaves the focus
  // where GTK put it.
  int focus = IndexOf(dialog.fields, dialog.focus);
  if (focus >= 0 && view.fields[focus].entry != nullptr) {
    gtk_widget_grab_focus(view.fields[focus].entry);
  }
}

std::string Mnemonic(const std::string& text) { return GtkMnemonicLabel(DesktopLabel(text)); }

std::string Plain(const std::string& text) { return PlainLabel(text); }

void Build(const Dialog& dialog, DialogView& view) {
  view.texts.assign(dialog.texts.size(), nullptr);
  view.choices.assign(dialog.choices.size(), ChoiceWidgets{});
  view.fields.assign(dialog.fields.size(), FieldWidgets{});
  view.buttons.clear();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  view.window = window;
  // The caption goes through DesktopLabel and then Plain, so no mnemonic marker shows in the title
  // bar.
  gtk_window_set_title(GTK_WINDOW(window), Plain(DesktopLabel(dialog.caption)).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_icon_name(GTK_WINDOW(window), "dialog-password-symbolic");
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(outer), 12);
  gtk_container_add(GTK_CONTAINER(window), outer);
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(outer), top, TRUE, TRUE, 0);
  // A symbolic icon stays sharp at any size and takes the theme's colour.
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-password-symbolic", GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 48);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(top), icon, FALSE, FALSE, 0);
  GtkWidget* grid = NewGrid();
  gtk_box_pack_start(GTK_BOX(top), grid, TRUE, TRUE, 0);

  // The layout is placed first. Then every text, choice and field it did not place is appended
  // below, in dialog order.
  Builder b(dialog, view);
  int row = 0;
  PlaceAll(b, grid, row, LayoutOf(dialog));
  for (size_t i = 0; i < dialog.texts.size(); ++i) {
    if (!b.textPlaced[i]) PlaceText(b, grid, row, static_cast<int>(i));
  }
  for (size_t i = 0; i < dialog.choices.size(); ++i) {
    if (!b.choicePlaced[i]) PlaceChoice(b, grid, row, static_cast<int>(i));
  }
  for (size_t i = 0; i < dialog.fields.size(); ++i) {
    if (!b.fieldPlaced[i]) PlaceField(b, grid, row, static_cast<int>(i));
  }

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 6);
  // Packed at the end of the vertical box, so the buttons sit below the icon and the grid.
  gtk_box_pack_end(GTK_BOX(outer), buttons, FALSE, FALSE, 0);
  for (const Button& button : dialog.buttons) {
    GtkWidget* w = gtk_button_new_with_mnemonic(Mnemonic(button.text).c_str());
    gtk_container_add(GTK_CONTAINER(buttons), w);
    // Each button as wide as its own label (long ones would widen them all).
    gtk_button_box_set_child_non_homogeneous(GTK_BUTTON_BOX(buttons), w, TRUE);
    view.buttons.push_back(w);
    // The id is stored as object data so that one handler serves every button. The handler calls
    // onButton without checking it, so onButton must be set before a button can be clicked.
    g_object_set_data(G_OBJECT(w), "qv-button-id", GINT_TO_POINTER(button.id));
    g_signal_connect(w, "clicked", G_CALLBACK(+[](GtkButton* self, gpointer data) {
                       int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(self), "qv-button-id"));
                       static_cast<DialogView*>(data)->onButton(id);
                     }),
                     &view);
    // OK becomes the window default, and because entries activate the default, Enter presses OK.
    if (button.id == kIdOk) {
      gtk_widget_set_can_default(w, TRUE);
      gtk_window_set_default(GTK_WINDOW(window), w);
    }
  }

}

// Entries receive every field's value, secret ones included. Selections are restored. A radio
// index out of range, or -1, leaves the radio buttons as they are.
void PushValues(const Dialog& dialog, DialogView& view) {
  for (size_t i = 0; i < dialog.fields.size() && i < view.fields.size(); ++i) {
    if (view.fields[i].entry != nullptr) {
      gtk_entry_set_text(GTK_ENTRY(view.fields[i].entry), dialog.fields[i].value.c_str());
    }
  }
  for (size_t i = 0; i < dialog.choices.size() && i < view.choices.size(); ++i) {
    const ChoiceWidgets& w = view.choices[i];
    int selected = dialog.choices[i].selected;
    if (w.combo != nullptr) gtk_combo_box_set_active(GTK_COMBO_BOX(w.combo), selected);
    // The entry text is replaced only when no item is selected, as in PlaceChoice.
    if (w.combo != nullptr && dialog.choices[i].editable && selected < 0) {
      gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(w.combo))), dialog.choices[i].text.c_str());
    }
    if (selected >= 0 && static_cast<size_t>(selected) < w.radios.size()) {
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.radios[selected]), TRUE);
    }
  }
  FocusField(dialog, view);
}

void Refresh(const Dialog& dialog, DialogView& view) {
  for (size_t i = 0; i < dialog.texts.size() && i < view.texts.size(); ++i) {
    GtkWidget* w = view.texts[i];
    if (w == nullptr) continue;
    if (GTK_IS_FRAME(w)) {
      std::string caption = DesktopLabel(dialog.texts[i].text);
      gtk_frame_set_label(GTK_FRAME(w), caption.empty() ? nullptr : caption.c_str());
    } else {
      // Texts are set literally, with no mnemonic processing, unlike choice and field labels.
      gtk_label_set_text(GTK_LABEL(w), dialog.texts[i].text.c_str());
    }
    gtk_widget_set_visible(w, dialog.texts[i].visible);
  }
  for (size_t i = 0; i < dialog.choices.size() && i < view.choices.size(); ++i) {
    const Choice& c = dialog.choices[i];
    ChoiceWidgets& w = view.choices[i];
    if (w.label != nullptr) {
      gtk_label_set_text_with_mnemonic(GTK_LABEL(w.label), Mnemonic(c.label).c_str());
      gtk_widget_set_visible(w.label, c.visible);
      gtk_widget_set_sensitive(w.label, c.enabled);
    }
    if (w.combo != nullptr) {
      gtk_widget_set_visible(w.combo, c.visible);
      gtk_widget_set_sensitive(w.combo, c.enabled);
    }
    if (w.list != nullptr) {
      // The list sits inside a viewport within the scrolled window, so the scrolled window is two
      // parents up. Hiding that widget hides the list's whole frame.
      GtkWidget* scrolled = gtk_widget_get_parent(gtk_widget_get_parent(w.list));
      gtk_widget_set_visible(scrolled, c.visible);
      gtk_widget_set_sensitive(w.list, c.enabled);
    }
    for (size_t k = 0; k < w.radios.size() && k < c.items.size(); ++k) {
      gtk_widget_set_visible(w.radios[k], c.visible);
      // A radio button is sensitive only when both the choice and its own item are enabled.
      gtk_widget_set_sensitive(w.radios[k], c.enabled && c.items[k].enabled);
    }
  }
  for (size_t i = 0; i < dialog.fields.size() && i < view.fields.size(); ++i) {
    const Field& f = dialog.fields[i];
    FieldWidgets& w = view.fields[i];
    gtk_label_set_text_with_mnemonic(GTK_LABEL(w.label), Mnemonic(f.label).c_str());
    gtk_widget_set_visible(w.label, f.visible);
    gtk_widget_set_visible(w.entry, f.visible);
    gtk_widget_set_sensitive(w.label, f.enabled);
    gtk_widget_set_sensitive(w.entry, f.enabled);
    // The read-only state is applied again because it may change between refreshes.
    gtk_editable_set_editable(GTK_EDITABLE(w.entry), !f.readOnly);
    gtk_widget_set_can_focus(w.entry, !f.readOnly);
  }
  for (size_t i = 0; i < dialog.buttons.size() && i < view.buttons.size(); ++i) {
    gtk_widget_set_sensitive(view.buttons[i], dialog.buttons[i].enabled);
  }
  // A group whose controls are all hidden is no empty box on the screen.
  for (size_t i = 0; i < dialog.texts.size() && i < view.texts.size(); ++i) {
    GtkWidget* w = view.texts[i];
    if (w != nullptr && GTK_IS_FRAME(w) && dialog.texts[i].visible) gtk_widget_set_visible(w, ShowsAnything(w));
  }
}

void ReadBack(const DialogView& view, Dialog& dialog) {
  for (size_t i = 0; i < dialog.fields.size() && i < view.fields.size(); ++i) {
    // A read-only field keeps the value the Dialog already holds.
    if (view.fields[i].entry == nullptr || dialog.fields[i].readOnly) continue;
    dialog.fields[i].value = gtk_entry_get_text(GTK_ENTRY(view.fields[i].entry));
  }
  for (size_t i = 0; i < dialog.choices.size() && i < view.choices.size(); ++i) {
    const ChoiceWidgets& w = view.choices[i];
    if (w.combo != nullptr) {
      // Gives -1 when no item is active, as after typing into an editable combo's entry.
      dialog.choices[i].selected = gtk_combo_box_get_active(GTK_COMBO_BOX(w.combo));
      if (dialog.choices[i].editable) {
        dialog.choices[i].text = gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(w.combo))));
      }
    } else if (w.list != nullptr) {
      GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(w.list));
      dialog.choices[i].selected = row != nullptr ? gtk_list_box_row_get_index(row) : -1;
    } else if (!w.radios.empty()) {
      // Starts at -1 so that an active hidden "nothing chosen" button, which is not in radios,
      // reads as no selection.
      dialog.choices[i].selected = -1;
      for (size_t k = 0; k < w.radios.size(); ++k) {
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w.radios[k]))) {
          dialog.choices[i].selected = static_cast<int>(k);
        }
      }
    }
  }
}

// Only the on-screen entries are emptied. The Dialog's own secret values are left to the caller.
void ClearSecrets(const Dialog& dialog, DialogView& view) {
  for (size_t i = 0; i < dialog.fields.size() && i < view.fields.size(); ++i) {
    if (dialog.fields[i].secret && view.fields[i].entry != nullptr) {
      gtk_entry_set_text(GTK_ENTRY(view.fields[i].entry), "");
    }
  }
}

}  // namespace qv::ui::gtk
