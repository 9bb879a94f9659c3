/*
 * Connects the page views' control signals to their handlers, and builds and shows the challenge
 * controls that three pages share. Each On() call allocates a Hook that pairs the view with its
 * handler; GTK passes the Hook to Fire on every emission and to Free when the connection goes.
 * Fire ignores signals raised while Refresh() writes the controls. Otherwise it runs the handler
 * and then the sheet's edited callback.
 */
#include "admin/panel/gtk/page_view.h"

#include "admin/panel/gtk/widgets.h"

namespace qv::panel::gtk {

struct PageView::Hook {
  PageView* view;
  std::function<void()> handler;
};

void PageView::Fire(GtkWidget*, gpointer data) {
  auto* hook = static_cast<Hook*>(data);
  if (hook->view->updating_) return;
  hook->handler();
  if (hook->view->context_.edited) hook->view->context_.edited();
}

void PageView::Free(gpointer data, GClosure*) { delete static_cast<Hook*>(data); }

void PageView::On(GtkWidget* widget, const char* signal, std::function<void()> handler) {
  g_signal_connect_data(widget, signal, G_CALLBACK(Fire), new Hook{this, std::move(handler)}, Free,
                        static_cast<GConnectFlags>(0));
}

void PageView::OnSpin(GtkWidget* spin, std::function<void(long)> handler) {
  On(spin, "changed", [spin, handler = std::move(handler)] { handler(SpinValue(spin)); });
}

ChallengeControls MakeChallengeControls() {
  ChallengeControls c;
  std::vector<std::string> names;
  // The names are added in type order, so a combo index equals its challenge type, which the pages
  // pass straight to ChooseChallenge.
  for (int type = kChallengeOff; type <= kChallengeAllExcept; ++type) names.push_back(ChallengeName(type));
  c.list = MakeCombo(names);
  c.group = MakeReadOnly();
  gtk_entry_set_width_chars(GTK_ENTRY(c.group), 28);
  c.select = MakeButton("Select...");
  GtkWidget* row = Row();
  Add(row, c.list);
  Add(row, c.group, true);
  Add(row, c.select);
  c.box = MakeFrame("Challenge", row);
  // Alt+C reaches the list.
  gtk_frame_set_label_widget(GTK_FRAME(c.box), MakeLabel("&Challenge", c.list));
  return c;
}

void ShowChallenge(const ChallengeControls& c, int type, const std::string& group, bool groupVisible) {
  // A stored type the list cannot show leaves it without a selection.
  SetComboIndex(c.list, type >= kChallengeOff && type <= kChallengeAllExcept ? type : -1);
  SetEntryText(c.group, group);
  SetVisible(c.group, groupVisible);
  SetVisible(c.select, groupVisible);
}

}  // namespace qv::panel::gtk
