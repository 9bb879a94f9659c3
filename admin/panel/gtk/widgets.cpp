/*
 * Small helpers that build, read and set the GTK widgets the page views use. Captions pass through
 * Mnemonic so their marked letters become GTK mnemonics, while frame titles keep only the plain
 * text. The spin field is an entry that takes only digits, packed with minus and plus buttons in a
 * linked row; its range is stored on the entry and freed with it, and stepping clamps into that
 * range. AddressControl is four three-digit entries for a dotted IPv4 address and reports user
 * edits through one plain callback.
 */
#include "admin/panel/gtk/widgets.h"

#include <cstdlib>
#include <string>

#include "platform/ui/label_text.h"
#include "platform/ui/ui.h"

namespace qv::panel::gtk {

// The caption is first put in its desktop form and then turned into GTK's mnemonic syntax.
std::string Mnemonic(const std::string& caption) { return qv::ui::GtkMnemonicLabel(qv::ui::DesktopLabel(caption)); }

// Pressing the mnemonic focuses `target`; with a null target the label is not bound to any widget.
GtkWidget* MakeLabel(const std::string& caption, GtkWidget* target) {
  GtkWidget* label = gtk_label_new_with_mnemonic(Mnemonic(caption).c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  if (target != nullptr) gtk_label_set_mnemonic_widget(GTK_LABEL(label), target);
  return label;
}

GtkWidget* MakeCheck(const std::string& caption) {
  return gtk_check_button_new_with_mnemonic(Mnemonic(caption).c_str());
}

// A null groupMember starts a new radio group; otherwise the new button joins that member's group.
GtkWidget* MakeRadio(GtkWidget* groupMember, const std::string& caption) {
  if (groupMember == nullptr) return gtk_radio_button_new_with_mnemonic(nullptr, Mnemonic(caption).c_str());
  return gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(groupMember), Mnemonic(caption).c_str());
}

GtkWidget* MakeButton(const std::string& caption) {
  return gtk_button_new_with_mnemonic(Mnemonic(caption).c_str());
}

GtkWidget* MakeFrame(const std::string& caption, GtkWidget* child) {
  // The child gets a 6-pixel border inside the frame.
  GtkWidget* frame = gtk_frame_new(qv::ui::PlainLabel(qv::ui::DesktopLabel(caption)).c_str());
  gtk_container_set_border_width(GTK_CONTAINER(child), 6);
  gtk_container_add(GTK_CONTAINER(frame), child);
  return frame;
}

GtkWidget* MakeCombo(const std::vector<std::string>& items) {
  GtkWidget* combo = gtk_combo_box_text_new();
  for (const std::string& item : items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), item.c_str());
  return combo;
}

// A maxLength of 0 or less sets no limit. With a limit of 12, a thirteenth typed character is not
// taken.
GtkWidget* MakeEntry(int maxLength, bool secret) {
  GtkWidget* entry = gtk_entry_new();
  if (maxLength > 0) gtk_entry_set_max_length(GTK_ENTRY(entry), maxLength);
  if (secret) gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  return entry;
}

namespace {

struct SpinRange {
  int low, high;
};

// An empty or unreadable field counts as `low` before the step. With range 0..100, plus on an
// empty field gives 1 and minus gives 0 (-1 is clamped). A typed 150 stepped up becomes 100.
void Step(GtkWidget* field, int delta) {
  auto* range = static_cast<SpinRange*>(g_object_get_data(G_OBJECT(field), "qv-spin-range"));
  long value = SpinValue(field);
  if (value < 0) value = range->low;
  value += delta;
  if (value < range->low) value = range->low;
  if (value > range->high) value = range->high;
  SetSpinValue(field, value);
}

void StepUp(GtkButton*, gpointer field) { Step(GTK_WIDGET(field), 1); }
void StepDown(GtkButton*, gpointer field) { Step(GTK_WIDGET(field), -1); }

// Up and Down, from either keypad, step the value; all other keys go to the entry.
gboolean SpinKey(GtkWidget* field, GdkEventKey* event, gpointer) {
  if (event->keyval == GDK_KEY_Up || event->keyval == GDK_KEY_KP_Up) {
    Step(field, 1);
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Down || event->keyval == GDK_KEY_KP_Down) {
    Step(field, -1);
    return TRUE;
  }
  return FALSE;
}

// The buttons cannot take focus, so Tab skips them and the keyboard stays in the field.
GtkWidget* StepButton(const char* icon) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_can_focus(button, FALSE);
  return button;
}

}  // namespace

// A length of -1 means the text ends with a NUL. One non-digit rejects the whole insertion, so
// pasting "12a" inserts nothing.
void DigitsOnly(GtkEditable* editable, gchar* text, gint length, gint*, gpointer) {
  if (length < 0) length = static_cast<gint>(std::char_traits<char>::length(text));
  for (gint i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      g_signal_stop_emission_by_name(editable, "insert-text");
      return;
    }
  }
}

// The maximum length is the number of digits in `high`, so high 100 allows 101 or 999 to be typed.
// Only Step clamps, and any other range check is left to the page.
GtkWidget* MakeSpin(int low, int high) {
  GtkWidget* field = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(field), static_cast<gint>(std::to_string(high).size()));
  gtk_entry_set_width_chars(GTK_ENTRY(field), 5);
  gtk_entry_set_input_purpose(GTK_ENTRY(field), GTK_INPUT_PURPOSE_DIGITS);
  gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
  g_object_set_data_full(G_OBJECT(field), "qv-spin-range", new SpinRange{low, high},
                         [](gpointer range) { delete static_cast<SpinRange*>(range); });
  g_signal_connect(field, "insert-text", G_CALLBACK(DigitsOnly), nullptr);
  g_signal_connect(field, "key-press-event", G_CALLBACK(SpinKey), nullptr);
  GtkWidget* down = StepButton("list-remove-symbolic");
  GtkWidget* up = StepButton("list-add-symbolic");
  g_signal_connect(down, "clicked", G_CALLBACK(StepDown), field);
  g_signal_connect(up, "clicked", G_CALLBACK(StepUp), field);
  GtkWidget* box = Row(0);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), GTK_STYLE_CLASS_LINKED);
  Add(box, field);
  Add(box, down);
  Add(box, up);
  // Returns the entry, not the row; callers pack SpinBox(field) to place the whole control.
  return field;
}

GtkWidget* SpinBox(GtkWidget* spin) { return gtk_widget_get_parent(spin); }

GtkWidget* MakeReadOnly(const std::string& text) {
  GtkWidget* entry = gtk_entry_new();
  gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  return entry;
}

GtkWidget* Column(int spacing) { return gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing); }
GtkWidget* Row(int spacing) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing); }
void Add(GtkWidget* box, GtkWidget* child, bool expand) {
  gtk_box_pack_start(GTK_BOX(box), child, expand, expand, 0);
}

// "24" gives 24; an empty field, trailing non-digits or a negative number give -1.
long SpinValue(GtkWidget* spin) {
  std::string text = gtk_entry_get_text(GTK_ENTRY(spin));
  if (text.empty()) return -1;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  return (end == nullptr || *end != '\0' || value < 0) ? -1 : value;
}

void SetSpinValue(GtkWidget* spin, long value) { SetEntryText(spin, std::to_string(value)); }

int ComboIndex(GtkWidget* combo) { return gtk_combo_box_get_active(GTK_COMBO_BOX(combo)); }
void SetComboIndex(GtkWidget* combo, int index) { gtk_combo_box_set_active(GTK_COMBO_BOX(combo), index); }
bool Checked(GtkWidget* toggle) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)) != FALSE; }
void SetChecked(GtkWidget* toggle, bool on) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), on); }
std::string EntryText(GtkWidget* entry) { return gtk_entry_get_text(GTK_ENTRY(entry)); }
// Writes only when the text differs, so a refresh does not emit "changed" for text that is already
// shown.
void SetEntryText(GtkWidget* entry, const std::string& text) {
  if (EntryText(entry) != text) gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
}
void SetSensitive(GtkWidget* widget, bool on) {
  if (widget != nullptr) gtk_widget_set_sensitive(widget, on);
}
void SetVisible(GtkWidget* widget, bool on) {
  if (widget != nullptr) gtk_widget_set_visible(widget, on);
}

// Four entries, each limited to three digits and joined by "." labels.
AddressControl::AddressControl() {
  box_ = Row(0);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) Add(box_, gtk_label_new("."));
    GtkWidget* part = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(part), 3);
    gtk_entry_set_width_chars(GTK_ENTRY(part), 3);
    gtk_entry_set_alignment(GTK_ENTRY(part), 0.5f);
    gtk_entry_set_input_purpose(GTK_ENTRY(part), GTK_INPUT_PURPOSE_DIGITS);
    gtk_entry_set_activates_default(GTK_ENTRY(part), TRUE);
    g_signal_connect(part, "insert-text", G_CALLBACK(DigitsOnly), nullptr);
    g_signal_connect(part, "changed", G_CALLBACK(Changed), this);
    parts_[i] = part;
    Add(box_, part);
  }
}

// setting_ mutes this handler while it clamps and while SetText fills the parts. A part above 255
// is rewritten as 255, so "300" becomes "255".
void AddressControl::Changed(GtkEditable* editable, gpointer data) {
  auto* self = static_cast<AddressControl*>(data);
  if (self->setting_) return;
  GtkWidget* part = GTK_WIDGET(editable);
  std::string text = EntryText(part);
  if (!text.empty() && std::atoi(text.c_str()) > 255) {
    self->setting_ = true;
    gtk_entry_set_text(GTK_ENTRY(part), "255");
    self->setting_ = false;
  }
  // A third digit moves on to the next field, as the address control does.
  for (int i = 0; i < 3; ++i) {
    // Focus moves on only from the first three parts and only when the edited part has focus.
    if (self->parts_[i] == part && EntryText(part).size() == 3 && gtk_widget_has_focus(part)) {
      gtk_widget_grab_focus(self->parts_[i + 1]);
    }
  }
  if (self->callback_ != nullptr) self->callback_(self->data_);
}

std::string AddressControl::Text() const {
  std::string out;
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    std::string part = EntryText(parts_[i]);
    if (!part.empty()) any = true;
    if (i > 0) out += '.';
    out += part.empty() ? "0" : std::to_string(std::atoi(part.c_str()));
  }
  return any ? out : "";
}

// Needs exactly four dot-separated runs of 1 to 3 digits, each 255 or less, and "010" is shown as
// "10". Anything else, such as "", "1.2.3", "1..2.3" or "1.2.3.4.5", clears all four parts. No
// callback runs, because setting_ mutes Changed.
void AddressControl::SetText(const std::string& dotted) {
  std::string parts[4];
  int count = 0;
  bool valid = !dotted.empty();
  std::string current;
  for (size_t i = 0; i <= dotted.size() && valid; ++i) {
    if (i == dotted.size() || dotted[i] == '.') {
      if (count >= 4 || current.empty() || current.size() > 3 || std::atoi(current.c_str()) > 255) {
        valid = false;
      } else {
        parts[count++] = current;
      }
      current.clear();
    } else if (dotted[i] >= '0' && dotted[i] <= '9') {
      current += dotted[i];
    } else {
      valid = false;
    }
  }
  if (count != 4) valid = false;
  setting_ = true;
  for (int i = 0; i < 4; ++i) {
    gtk_entry_set_text(GTK_ENTRY(parts_[i]), valid ? std::to_string(std::atoi(parts[i].c_str())).c_str() : "");
  }
  setting_ = false;
}

void AddressControl::SetSensitive(bool on) { gtk_widget_set_sensitive(box_, on); }

// Only one callback is kept, so a later call replaces it; a null callback turns reporting off.
void AddressControl::OnChanged(void (*callback)(void*), void* data) {
  callback_ = callback;
  data_ = data;
}

}  // namespace qv::panel::gtk
