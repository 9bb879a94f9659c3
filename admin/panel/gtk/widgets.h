// Small builders for the panel's controls: captions given the way the
// texts write them ('&' before the mnemonic letter) and the input limits
// the controls enforce themselves.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace qv::panel::gtk {

// '&' marks become GTK's '_' ("&&" stands for '&').
std::string Mnemonic(const std::string& caption);

GtkWidget* MakeLabel(const std::string& caption, GtkWidget* target = nullptr);
GtkWidget* MakeCheck(const std::string& caption);
GtkWidget* MakeRadio(GtkWidget* groupMember, const std::string& caption);
GtkWidget* MakeButton(const std::string& caption);
// A titled box around `child`.
GtkWidget* MakeFrame(const std::string& caption, GtkWidget* child);
GtkWidget* MakeCombo(const std::vector<std::string>& items);
// A single-line field; `maxLength` 0 for no limit. Enter in it presses the
// window's default button.
GtkWidget* MakeEntry(int maxLength, bool secret = false);
// A number field with up and down buttons (a spin control): the buttons and
// the Up and Down keys step within `low` to `high`; typed digits stay as
// typed, in range or not, for the page to check. Returns the field (an
// entry) inside its box; pack SpinBox(field).
GtkWidget* MakeSpin(int low, int high);
GtkWidget* SpinBox(GtkWidget* spin);
// A read-only field.
GtkWidget* MakeReadOnly(const std::string& text = "");
GtkWidget* Column(int spacing = 6);
GtkWidget* Row(int spacing = 6);
void Add(GtkWidget* box, GtkWidget* child, bool expand = false);

// The number a spin control's field holds as typed (which may lie outside
// its range), -1 when it is not a number.
long SpinValue(GtkWidget* spin);
void SetSpinValue(GtkWidget* spin, long value);
int ComboIndex(GtkWidget* combo);
void SetComboIndex(GtkWidget* combo, int index);
bool Checked(GtkWidget* toggle);
void SetChecked(GtkWidget* toggle, bool on);
std::string EntryText(GtkWidget* entry);
void SetEntryText(GtkWidget* entry, const std::string& text);
void SetSensitive(GtkWidget* widget, bool on);
void SetVisible(GtkWidget* widget, bool on);

// An IPv4 address control: four fields of up to three digits each (0 to
// 255) with dots between; digits only, a full field moves on to the next.
// Refuses an insertion into an entry that is not all digits.
void DigitsOnly(GtkEditable* editable, gchar* text, gint length, gint* position, gpointer);

class AddressControl {
 public:
  AddressControl();
  GtkWidget* Widget() const { return box_; }
  // Dotted text; blank fields count as 0; "" when all four are blank.
  std::string Text() const;
  // Parses dotted text; anything else leaves the fields blank.
  void SetText(const std::string& dotted);
  void SetSensitive(bool on);
  // Called after every change of a field.
  void OnChanged(void (*callback)(void*), void* data);
  GtkWidget* First() const { return parts_[0]; }

 private:
  static void Changed(GtkEditable* editable, gpointer self);

  GtkWidget* box_ = nullptr;
  GtkWidget* parts_[4] = {};
  void (*callback_)(void*) = nullptr;
  void* data_ = nullptr;
  bool setting_ = false;
};

}  // namespace qv::panel::gtk
