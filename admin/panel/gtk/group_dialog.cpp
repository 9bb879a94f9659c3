/*
 * Runs the modal Select User Group dialog over a GroupPicker: a combo of places, a list of the
 * chosen place's groups, and a name row for a place whose groups cannot be listed. PickGroup
 * builds the widgets, fills the combo from the picker and lists the first place before the window
 * shows. Changing place goes through PlaceChanged, which shows a placeholder row, lets the picker
 * read the place, then relists. UpdateSelect keeps Select enabled only for a real group or a typed
 * name. The answer comes from the picker's Result or ResultForTypedName and is recorded with
 * RecordBox.
 */
#include "admin/panel/gtk/group_dialog.h"

#include "admin/panel/gtk/message_box.h"
#include "admin/panel/gtk/widgets.h"
#include "platform/ui/ui.h"

namespace qv::panel::gtk {
namespace {

// Column order of the store; kIndex holds the group's position in picker->groups(), and kColumns
// is the column count.
enum ListColumn { kIcon, kName, kComment, kIndex, kColumns };
// The index stored on the Working... row, so SelectedIndex gives -1 for it just as for no
// selection.
constexpr int kPlaceholder = -1;

// The state the signal handlers share through one pointer; it lives on PickGroup's stack and is
// valid only until PickGroup destroys the dialog.
struct PickerView {
  GroupPicker* picker = nullptr;
  GtkWidget* dialog = nullptr;
  GtkWidget* places = nullptr;
  GtkListStore* store = nullptr;
  GtkWidget* list = nullptr;
  GtkWidget* typedRow = nullptr;
  GtkWidget* typed = nullptr;
};

// Returns -1 with nothing selected and kPlaceholder (-1) on the Working... row, so callers test >=
// 0 for a real group.
int SelectedIndex(const PickerView& v) {
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(v.list));
  GtkTreeModel* model = nullptr;
  GtkTreeIter row;
  if (!gtk_tree_selection_get_selected(selection, &model, &row)) return -1;
  int index = kPlaceholder;
  gtk_tree_model_get(model, &row, kIndex, &index, -1);
  return index;
}

void UpdateSelect(PickerView& v) {
  // Select is enabled for a listed group, or for a non-empty name while the name row shows.
  bool ready = SelectedIndex(v) >= 0 ||
               (gtk_widget_get_visible(v.typedRow) && !EntryText(v.typed).empty());
  gtk_dialog_set_response_sensitive(GTK_DIALOG(v.dialog), GTK_RESPONSE_OK, ready);
}

// The placeholder entry shows while the groups are read.
void ShowWorking(PickerView& v) {
  gtk_list_store_clear(v.store);
  GtkTreeIter row;
  gtk_list_store_insert_with_values(v.store, &row, -1, kIcon, "", kName, "Working...", kComment, "", kIndex,
                                    kPlaceholder, -1);
  gtk_widget_set_visible(v.typedRow, false);
  // Select is disabled while working; pending events are then run so the placeholder is drawn
  // before the picker's read holds this thread.
  UpdateSelect(v);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The groups the picker holds for its selected place.
void ShowGroups(PickerView& v) {
  gtk_list_store_clear(v.store);
  GtkTreeIter row;
  // entry is -1 when no place is chosen, and then an empty list shows no name row.
  int entry = v.picker->selectedEntry();
  const std::vector<PickerGroup>& groups = v.picker->groups();
  for (size_t i = 0; i < groups.size(); ++i) {
    // Global groups and local groups get different icons.
    const char* icon = groups[i].global ? "system-users" : "avatar-default";
    gtk_list_store_insert_with_values(v.store, &row, -1, kIcon, icon, kName, groups[i].name.c_str(), kComment,
                                      groups[i].comment.c_str(), kIndex, static_cast<int>(i), -1);
  }
  // A place whose groups cannot be listed takes a typed name.
  gtk_widget_set_visible(v.typedRow, groups.empty() && entry >= 0);
  UpdateSelect(v);
}

// The order matters: placeholder first, then the read, then the new list, since the picker's
// groups are current only after SelectEntry.
void PlaceChanged(GtkComboBox* combo, gpointer data) {
  auto* v = static_cast<PickerView*>(data);
  ShowWorking(*v);
  v->picker->SelectEntry(gtk_combo_box_get_active(combo));
  ShowGroups(*v);
}

void SelectionChanged(GtkTreeSelection*, gpointer data) { UpdateSelect(*static_cast<PickerView*>(data)); }
void TypedChanged(GtkEditable*, gpointer data) { UpdateSelect(*static_cast<PickerView*>(data)); }

// A double-click selects.
void RowActivated(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer data) {
  auto* v = static_cast<PickerView*>(data);
  // A double-click on the Working... row does nothing.
  if (SelectedIndex(*v) >= 0) gtk_dialog_response(GTK_DIALOG(v->dialog), GTK_RESPONSE_OK);
}

}  // namespace

std::string PickGroup(GtkWindow* parent, Asker& asker, GroupSource& source) {
  PickerView v;
  v.dialog = gtk_dialog_new_with_buttons("Select User Group", parent, GTK_DIALOG_MODAL, "Select", GTK_RESPONSE_OK,
                                         "Cancel", GTK_RESPONSE_CANCEL, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(v.dialog), GTK_RESPONSE_OK);
  gtk_window_set_default_size(GTK_WINDOW(v.dialog), 460, 340);
  GtkWidget* body = Column(6);
  gtk_container_set_border_width(GTK_CONTAINER(body), 12);

  v.places = MakeCombo({});
  GtkWidget* top = Row();
  Add(top, MakeLabel("List Groups In:", v.places));
  Add(top, v.places, true);
  Add(body, top);

  v.store = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
  v.list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(v.store));
  // The tree view holds its own reference to the store, so the store lives as long as the list.
  g_object_unref(v.store);
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(v.list), FALSE);
  GtkTreeViewColumn* name = gtk_tree_view_column_new();
  GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
  gtk_tree_view_column_pack_start(name, icon, FALSE);
  gtk_tree_view_column_add_attribute(name, icon, "icon-name", kIcon);
  GtkCellRenderer* text = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(name, text, TRUE);
  gtk_tree_view_column_add_attribute(name, text, "text", kName);
  gtk_tree_view_append_column(GTK_TREE_VIEW(v.list), name);
  gtk_tree_view_append_column(GTK_TREE_VIEW(v.list), gtk_tree_view_column_new_with_attributes(
                                                         "Comment", gtk_cell_renderer_text_new(), "text", kComment,
                                                         nullptr));
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scroll), v.list);
  Add(body, scroll, true);

  v.typed = MakeEntry(256);
  v.typedRow = Row();
  Add(v.typedRow, MakeLabel("&Group name:", v.typed));
  Add(v.typedRow, v.typed, true);
  Add(body, v.typedRow);

  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(v.dialog))), body);
  gtk_widget_show_all(body);
  // show_all made the name row visible; it stays hidden until a place with no listable groups is
  // chosen.
  gtk_widget_set_visible(v.typedRow, false);
  UpdateSelect(v);
  // The handlers get &v, a stack address that stays valid because the dialog is destroyed before
  // this function returns.
  g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(v.list)), "changed", G_CALLBACK(SelectionChanged), &v);
  g_signal_connect(v.list, "row-activated", G_CALLBACK(RowActivated), &v);
  g_signal_connect(v.typed, "changed", G_CALLBACK(TypedChanged), &v);
  gtk_window_set_position(GTK_WINDOW(v.dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  // The places are found and the first one listed before the window shows
  // (a window that took keys while its list was still empty would lose
  // them); "Working..." stands in the list while another place is listed.
  GroupPicker picker(asker, source);
  // The picker is on the stack too, and v.picker must not be used after return.
  v.picker = &picker;
  for (const std::string& place : picker.entries()) {
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(v.places), place.c_str());
  }
  gtk_combo_box_set_active(GTK_COMBO_BOX(v.places), picker.selectedEntry());
  ShowGroups(v);
  // changed is connected only after the first place is set, so filling the combo does not run
  // PlaceChanged and read the place a second time.
  g_signal_connect(v.places, "changed", G_CALLBACK(PlaceChanged), &v);
  gtk_widget_show(v.dialog);

  std::string result;
  // Any answer but Select, such as Cancel or closing the window, leaves result empty.
  if (gtk_dialog_run(GTK_DIALOG(v.dialog)) == GTK_RESPONSE_OK) {
    int index = SelectedIndex(v);
    if (index >= 0) {
      result = picker.Result(index);
    } else if (gtk_widget_get_visible(v.typedRow)) {
      result = picker.ResultForTypedName(EntryText(v.typed));
    }
  }
  gtk_widget_destroy(v.dialog);
  // Recorded as OK when a name came back and as Cancel otherwise, including a Select that produced
  // an empty result.
  RecordBox("Select User Group", result, 0, result.empty() ? qv::ui::kIdCancel : qv::ui::kIdOk);
  return result;
}

}  // namespace qv::panel::gtk
