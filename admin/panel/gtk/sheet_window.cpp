/*
 * Builds the property sheet's top-level window: one view per page kind that the Sheet lists, each
 * placed as a notebook tab, with OK, Cancel, Apply and Help below. Page changes pass through two
 * switch-page handlers. The one before the switch asks the current view to Leave and can stop the
 * change; the one after calls the new view's OnShown. OK and Apply both go through ApplySheet,
 * which checks the current page and then asks the Sheet to apply. Run must follow construction,
 * because building_ silences both switch handlers until Run has chosen the first page.
 */
#include "admin/panel/gtk/sheet_window.h"

#include "admin/panel/gtk/group_dialog.h"
#include "admin/panel/gtk/message_box.h"
#include "admin/panel/gtk/widgets.h"
#include "platform/ui/ui.h"

namespace qv::panel::gtk {
namespace {

// Each view gets the same context, so all of them share the sheet, the window and the two
// callbacks.
std::unique_ptr<PageView> MakeView(PageKind kind, const SheetContext& context) {
  switch (kind) {
    case PageKind::kMain: return MakeMainView(context);
    case PageKind::kLocal: return MakeLocalView(context);
    case PageKind::kRemote: return MakeRemoteView(context);
    case PageKind::kWeb: return MakeWebView(context);
    case PageKind::kNetwork: return MakeNetworkView(context);
    case PageKind::kAdvanced: return MakeAdvancedView(context);
  }
  return nullptr;
}

// The pages that ask their opening questions only the first time they show.
bool AsksOnce(PageKind kind) { return kind == PageKind::kLocal || kind == PageKind::kNetwork; }

}  // namespace

// The asker takes this window as its parent so its question boxes open over the sheet; the
// destructor sets the parent back to null.
SheetWindow::SheetWindow(Sheet& sheet, GtkAsker& asker) : sheet_(sheet), asker_(asker) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), Sheet::Caption());
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  asker_.SetParent(GTK_WINDOW(window_));

  GtkWidget* body = Column(8);
  gtk_container_set_border_width(GTK_CONTAINER(body), 8);
  notebook_ = gtk_notebook_new();
  Add(body, notebook_, true);

  SheetContext context;
  context.sheet = &sheet_;
  context.window = GTK_WINDOW(window_);
  // An edit on any page redraws every view, because RefreshAll also updates Apply's sensitivity
  // and Cancel's label.
  context.edited = [this] { RefreshAll(); };
  context.pickGroup = [this] { return PickGroup(GTK_WINDOW(window_), asker_, SystemGroupSource()); };
  // views_ and shown_ are filled in step with sheet_.pages(), so one index names the same page in
  // the notebook, views_, shown_ and pages().
  for (PageKind kind : sheet_.pages()) {
    views_.push_back(MakeView(kind, context));
    shown_.push_back(false);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook_), views_.back()->Widget(), gtk_label_new(PageCaption(kind)));
  }

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 6);
  ok_ = gtk_button_new_with_label("OK");
  cancel_ = gtk_button_new_with_label("Cancel");
  apply_ = gtk_button_new_with_mnemonic("_Apply");
  help_ = gtk_button_new_with_label("Help");
  for (GtkWidget* button : {ok_, cancel_, apply_, help_}) {
    Add(buttons, button);
    g_signal_connect(button, "clicked", G_CALLBACK(Clicked), this);
  }
  // OK is the window's default, so Return in an entry that activates the default presses OK.
  gtk_widget_set_can_default(ok_, TRUE);
  Add(body, buttons);
  gtk_container_add(GTK_CONTAINER(window_), body);
  gtk_window_set_default(GTK_WINDOW(window_), ok_);

  // SwitchPage runs before the notebook changes and may stop it; SwitchedPage, connected after,
  // runs once the new page is current.
  g_signal_connect(notebook_, "switch-page", G_CALLBACK(SwitchPage), this);
  g_signal_connect_after(notebook_, "switch-page", G_CALLBACK(SwitchedPage), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(Closing), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(KeyPressed), this);
  RefreshAll();
}

SheetWindow::~SheetWindow() {
  asker_.SetParent(nullptr);
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

int SheetWindow::IndexOf(PageKind kind) const {
  const std::vector<PageKind>& pages = sheet_.pages();
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i] == kind) return static_cast<int>(i);
  }
  return -1;
}

bool SheetWindow::Run() {
  gtk_widget_show_all(window_);
  RefreshAll();  // showing made hidden group rows visible again
  int first = IndexOf(sheet_.firstPage());
  // If the first page is not in the list, the first tab is used.
  gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook_), first < 0 ? 0 : first);
  // From here on, switching pages runs the Leave checks and OnShown; choosing the page just above
  // asked nothing.
  building_ = false;
  // The first page's opening questions come once the window is up.
  g_idle_add(FirstShown, this);
  running_ = true;
  // Blocks until OK or a confirmed Cancel calls gtk_main_quit; only OK sets accepted_.
  gtk_main();
  running_ = false;
  return accepted_;
}

// Replays SwitchedPage for the page chosen while building_ was set. Returning G_SOURCE_REMOVE
// makes the idle call run once only.
gboolean SheetWindow::FirstShown(gpointer data) {
  auto* self = static_cast<SheetWindow*>(data);
  int current = gtk_notebook_get_current_page(GTK_NOTEBOOK(self->notebook_));
  SwitchedPage(GTK_NOTEBOOK(self->notebook_), nullptr, static_cast<guint>(current), self);
  return G_SOURCE_REMOVE;
}

// Apply can be clicked only while the sheet reports changes; Cancel reads "Close" when the sheet
// asks for it.
void SheetWindow::RefreshAll() {
  for (auto& view : views_) view->Refresh();
  gtk_widget_set_sensitive(apply_, sheet_.Changed());
  gtk_button_set_label(GTK_BUTTON(cancel_), sheet_.cancelIsClose() ? "Close" : "Cancel");
}

// With no valid current page (-1 or beyond views_) there is nothing to check, so leaving succeeds;
// otherwise the view's Leave decides and names the widget that takes focus on refusal.
bool SheetWindow::LeaveCurrent() {
  int current = gtk_notebook_get_current_page(GTK_NOTEBOOK(notebook_));
  if (current < 0 || current >= static_cast<int>(views_.size())) return true;
  LeaveResult result = views_[current]->Leave();
  RefreshAll();
  if (!result.ok) views_[current]->Focus(result.focus);
  return result.ok;
}

// Picking the tab that is already current is ignored. Stopping the emission before the notebook's
// own handler keeps the refusing page in front, and SwitchedPage does not run.
void SheetWindow::SwitchPage(GtkNotebook* notebook, GtkWidget*, guint number, gpointer data) {
  auto* self = static_cast<SheetWindow*>(data);
  if (self->building_) return;
  if (static_cast<int>(number) == gtk_notebook_get_current_page(notebook)) return;
  if (!self->LeaveCurrent()) g_signal_stop_emission_by_name(notebook, "switch-page");
}

// Local and Network get OnShown only the first time they show; every other page gets it each time.
void SheetWindow::SwitchedPage(GtkNotebook*, GtkWidget*, guint number, gpointer data) {
  auto* self = static_cast<SheetWindow*>(data);
  if (self->building_ || number >= self->views_.size()) return;
  PageKind kind = self->sheet_.pages()[number];
  if (AsksOnce(kind) && self->shown_[number]) return;
  self->shown_[number] = true;
  self->views_[number]->OnShown();
  self->RefreshAll();
}

// Sheet::Apply sets `refused` to the kind of the page that declined, and it stays kMain otherwise.
bool SheetWindow::ApplySheet() {
  if (!LeaveCurrent()) return false;
  PageKind refused = PageKind::kMain;
  bool applied = sheet_.Apply(&refused);
  if (!applied) {
    // The page that refused comes to the front without being asked again.
    int index = IndexOf(refused);
    int current = gtk_notebook_get_current_page(GTK_NOTEBOOK(notebook_));
    if (index >= 0 && index != current) {
      // building_ is raised so this switch neither runs the current page's Leave check nor the
      // refusing page's OnShown.
      building_ = true;
      gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook_), index);
      building_ = false;
    }
  }
  RefreshAll();
  return applied;
}

// QueryCancel returns false to keep the sheet open, for example when the user answers No to
// discarding changes.
void SheetWindow::Cancel() {
  if (!sheet_.QueryCancel()) return;
  if (running_) gtk_main_quit();
  gtk_widget_hide(window_);
}

// OK closes only when ApplySheet succeeds; Apply leaves the sheet open whatever the result.
void SheetWindow::Clicked(GtkButton* button, gpointer data) {
  auto* self = static_cast<SheetWindow*>(data);
  GtkWidget* w = GTK_WIDGET(button);
  if (w == self->ok_) {
    if (!self->ApplySheet()) return;
    self->accepted_ = true;
    gtk_widget_hide(self->window_);
    if (self->running_) gtk_main_quit();
  } else if (w == self->cancel_) {
    self->Cancel();
  } else if (w == self->apply_) {
    self->ApplySheet();
  } else if (w == self->help_) {
    ShowMessage(GTK_WINDOW(self->window_),
                "The settings of each page are described in the authpanel manual page (man authpanel).",
                qv::ui::kMbOk | qv::ui::kMbIconInformation);
  }
}

// Escape is the Cancel button, F1 the Help button.
gboolean SheetWindow::KeyPressed(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<SheetWindow*>(data);
  // Keys pressed with Ctrl, Alt or another default modifier go on unhandled, so ctrl+Next and Alt
  // mnemonics still reach the notebook and its widgets.
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != 0) return FALSE;
  if (event->keyval == GDK_KEY_Escape) {
    self->Cancel();
    return TRUE;
  }
  if (event->keyval == GDK_KEY_F1) {
    Clicked(GTK_BUTTON(self->help_), self);
    return TRUE;
  }
  return FALSE;
}

// Returning TRUE stops GTK from destroying the window. Cancel hides it once the sheet agrees, and
// the destructor destroys it.
gboolean SheetWindow::Closing(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<SheetWindow*>(data)->Cancel();
  return TRUE;
}

}  // namespace qv::panel::gtk
